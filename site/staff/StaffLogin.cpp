#include "staff/StaffLogin.h"

#include "staff/PasswordHash.h"

StaffLogin::Result StaffLogin::check(const std::string& login, const std::string& password, const std::string& address,
                                     int64_t now)
{
    if (m_throttle.blocked(login, address, now))
        return {Outcome::Throttled, std::nullopt};
    std::optional<StaffMember> member = m_store.findStaff(login);
    bool right = false;
    if (member && !member->passwordHash.empty())
        right = PasswordHash::verify(member->passwordHash, password);
    else
        PasswordHash::spendVerifyTime(password);
    if (!right) {
        m_throttle.failed(login, address, now);
        return {Outcome::Refused, std::nullopt};
    }
    if (!member->enabled)
        return {Outcome::Disabled, std::nullopt};
    m_throttle.succeeded(login);
    return {Outcome::Ok, std::move(member)};
}
