#pragma once

#include "staff/LoginThrottle.h"
#include "store/Store.h"

#include <optional>
#include <string>

// The one password check behind both doors: the staff web service's ClientLogin and the device
// protocol's Login.
class StaffLogin
{
public:
    enum class Outcome
    {
        Ok,
        Refused,   // unknown login, wrong password, or no password set
        Disabled,  // the password is right but the account is disabled
        Throttled, // too many failures for this login at this address: not tried
    };
    struct Result
    {
        Outcome outcome = Outcome::Refused;
        std::optional<StaffMember> member;
        bool knownLogin = false; // whether the name typed is an account's (else it is never logged)
        int64_t delayedMs = 0;   // Refused: this failure holds the next attempt back so long
    };

    StaffLogin(Store& store, LoginThrottle& throttle) : m_store(store), m_throttle(throttle) {}

    Result check(const std::string& login, const std::string& password, const std::string& address, int64_t now);

    // The name as a log or the audit log may show it: a name typed that is no account's may be
    // a password typed into the wrong field.
    static std::string shownLogin(const std::string& login, bool known) { return known ? login : kUnknownLogin; }

    static constexpr const char* kDisabledText = "账号已停用，请联系管理员";
    static constexpr const char* kThrottledText = "登录失败次数过多，请稍后再试";
    static constexpr const char* kUnknownLogin = "(unknown)";

private:
    Store& m_store;
    LoginThrottle& m_throttle;
};
