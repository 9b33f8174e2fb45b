#include "staff/LoginThrottle.h"

#include "store/Store.h"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

namespace {

// A name and an address never run into each other, whatever they hold.
std::string memoryKey(const std::string& login, const std::string& address)
{
    return login + '\0' + address;
}

// What the store keeps: a typed name may be a password typed into the wrong field.
std::string storedKey(const std::string& login, const std::string& address)
{
    const std::string key = memoryKey(login, address);
    unsigned char hash[crypto_generichash_BYTES];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(key.data()), key.size(), nullptr, 0);
    char hex[sizeof hash * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
    return hex;
}

} // namespace

LoginThrottle::LoginThrottle(Settings settings, Store* shared, std::string scope)
    : m_settings(settings), m_shared(shared), m_scope(std::move(scope))
{
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium cannot start");
}

int64_t LoginThrottle::delayAfter(int failures) const
{
    if (failures <= m_settings.freeFailures)
        return 0;
    const int doublings = std::min(failures - m_settings.freeFailures - 1, 40);
    const int64_t delay = m_settings.firstDelayMs << doublings;
    return std::min(delay, m_settings.windowMs);
}

LoginThrottle::Attempt LoginThrottle::next(Entry& entry, int64_t now) const
{
    if (entry.count > 0 && now >= entry.notBefore + m_settings.windowMs)
        entry = {};
    if (now < entry.notBefore)
        return {false, entry.notBefore - now, 0};
    ++entry.count;
    const int64_t delay = delayAfter(entry.count);
    entry.notBefore = now + delay;
    return {true, 0, delay};
}

void LoginThrottle::sweep(int64_t now)
{
    if (m_entries.size() < kMaxEntries)
        return;
    std::erase_if(m_entries, [&](const auto& item) { return now >= item.second.notBefore + m_settings.windowMs; });
    // Still full of fresh failures: an attack on many names; the first go first.
    while (m_entries.size() >= kMaxEntries)
        m_entries.erase(m_entries.begin());
}

LoginThrottle::Attempt LoginThrottle::admit(const std::string& login, const std::string& address, int64_t now)
{
    if (m_shared) {
        const std::string key = storedKey(login, address);
        const std::optional<Store::LoginAttempts> stored = m_shared->loginAttempts(m_scope, key);
        Entry entry = stored ? Entry{stored->count, stored->notBefore} : Entry{};
        const Attempt attempt = next(entry, now);
        if (!attempt.admitted)
            return attempt;
        // Another attempt for the same name and address got in between: this one waits its turn.
        if (!m_shared->replaceLoginAttempts(m_scope, key, stored, {entry.count, entry.notBefore},
                                            now - m_settings.windowMs))
            return {false, m_settings.firstDelayMs, 0};
        return attempt;
    }
    std::lock_guard lock(m_mutex);
    sweep(now);
    return next(m_entries[memoryKey(login, address)], now);
}

void LoginThrottle::succeeded(const std::string& login, const std::string& address)
{
    if (m_shared)
        return m_shared->clearLoginAttempts(m_scope, storedKey(login, address));
    std::lock_guard lock(m_mutex);
    m_entries.erase(memoryKey(login, address));
}
