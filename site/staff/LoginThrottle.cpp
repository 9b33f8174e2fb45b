#include "staff/LoginThrottle.h"

#include "store/Store.h"

namespace {

// A login name and an address never meet in the store's keys, whatever they hold.
std::string loginKey(const std::string& login)
{
    return "login:" + login;
}

std::string addressKey(const std::string& address)
{
    return "address:" + address;
}

} // namespace

void LoginThrottle::sweep(std::map<std::string, Entry>& table, int64_t now)
{
    if (table.size() < kMaxEntries)
        return;
    std::erase_if(table, [&](const auto& item) { return now - item.second.since >= m_settings.windowMs; });
    // Still full of fresh failures: an attack on many names; the oldest go first.
    while (table.size() >= kMaxEntries)
        table.erase(table.begin());
}

bool LoginThrottle::over(std::map<std::string, Entry>& table, const std::string& key, int cap, int64_t now)
{
    const auto it = table.find(key);
    if (it == table.end())
        return false;
    if (now - it->second.since >= m_settings.windowMs) {
        table.erase(it);
        return false;
    }
    return it->second.count >= cap;
}

bool LoginThrottle::blocked(const std::string& login, const std::string& address, int64_t now)
{
    if (m_shared) {
        for (const auto& [key, cap] :
             {std::pair{loginKey(login), m_settings.perLogin}, std::pair{addressKey(address), m_settings.perAddress}}) {
            const Store::LoginFailures f = m_shared->loginFailures(m_scope, key);
            if (f.count >= cap && now - f.since < m_settings.windowMs)
                return true;
        }
        return false;
    }
    std::lock_guard lock(m_mutex);
    return over(m_byLogin, login, m_settings.perLogin, now) || over(m_byAddress, address, m_settings.perAddress, now);
}

void LoginThrottle::failed(const std::string& login, const std::string& address, int64_t now)
{
    if (m_shared)
        return m_shared->addLoginFailure(m_scope, {loginKey(login), addressKey(address)}, now, m_settings.windowMs);
    std::lock_guard lock(m_mutex);
    for (auto* table : {&m_byLogin, &m_byAddress}) {
        sweep(*table, now);
        Entry& entry = (*table)[table == &m_byLogin ? login : address];
        if (entry.count == 0 || now - entry.since >= m_settings.windowMs)
            entry = {now, 0};
        ++entry.count;
    }
}

void LoginThrottle::succeeded(const std::string& login)
{
    if (m_shared)
        return m_shared->clearLoginFailures(m_scope, loginKey(login));
    std::lock_guard lock(m_mutex);
    m_byLogin.erase(login);
}
