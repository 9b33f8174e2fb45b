/*
 * Runs one login through the throttle, the store lookup and the hash check, in that order. A
 * throttled attempt never reaches the store, and only a right password clears the throttle's
 * count, even for a disabled account.
 */
#include "staff/StaffLogin.h"

#include "staff/PasswordHash.h"

StaffLogin::Result StaffLogin::check(const std::string& login, const std::string& password, const std::string& address,
                                     int64_t now)
{
    const LoginThrottle::Attempt attempt = m_throttle.admit(login, address, now);
    if (!attempt.admitted)
        return {Outcome::Throttled, std::nullopt, false, 0};
    std::optional<StaffMember> member = m_store.findStaff(login);
    bool right = false;
    // A missing account or an empty hash still spends one verification's time.
    if (member && !member->passwordHash.empty())
        right = PasswordHash::verify(member->passwordHash, password);
    else
        PasswordHash::spendVerifyTime(password);
    if (!right)
        return {Outcome::Refused, std::nullopt, member.has_value(), attempt.delayIfFailedMs};
    m_throttle.succeeded(login, address);
    if (!member->enabled)
        return {Outcome::Disabled, std::nullopt, true, 0};
    return {Outcome::Ok, std::move(member), true, 0};
}
