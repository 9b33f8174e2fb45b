#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class Store;

// Counts failed logins per login name and per client address within a sliding window; once
// either reaches its cap, further attempts are refused until the window has passed. Bounded:
// entries older than the window are dropped, and the tables never hold more than kMaxEntries.
// With a store, the counts are kept in it under the scope's name instead, so that several
// instances behind one balancer count together.
class LoginThrottle
{
public:
    struct Settings
    {
        int64_t windowMs = 10 * 60 * 1000;
        int perLogin = 5;
        int perAddress = 20;
    };

    explicit LoginThrottle(Settings settings, Store* shared = nullptr, std::string scope = {})
        : m_settings(settings), m_shared(shared), m_scope(std::move(scope))
    {
    }

    bool blocked(const std::string& login, const std::string& address, int64_t now);
    void failed(const std::string& login, const std::string& address, int64_t now);
    void succeeded(const std::string& login);

private:
    struct Entry
    {
        int64_t since = 0;
        int count = 0;
    };
    static constexpr size_t kMaxEntries = 100000;
    void sweep(std::map<std::string, Entry>& table, int64_t now);
    bool over(std::map<std::string, Entry>& table, const std::string& key, int cap, int64_t now);

    Settings m_settings;
    Store* m_shared;
    const std::string m_scope;
    std::mutex m_mutex;
    std::map<std::string, Entry> m_byLogin;
    std::map<std::string, Entry> m_byAddress;
};
