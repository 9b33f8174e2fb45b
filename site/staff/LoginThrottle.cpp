#include "staff/LoginThrottle.h"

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
    std::lock_guard lock(m_mutex);
    return over(m_byLogin, login, m_settings.perLogin, now) || over(m_byAddress, address, m_settings.perAddress, now);
}

void LoginThrottle::failed(const std::string& login, const std::string& address, int64_t now)
{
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
    std::lock_guard lock(m_mutex);
    m_byLogin.erase(login);
}
