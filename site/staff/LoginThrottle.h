#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class Store;

// Slows a guesser down without locking anyone out: attempts are counted per login name at one
// client address, and once a few have failed each further failure makes the next attempt from
// that address for that name wait longer (doubling, up to the window). The right password typed
// at another address, and other names behind the same address, are never held up by a guesser.
// A refused attempt is answered at once; nothing sleeps on a thread. An attempt counts as failed
// from the moment it is admitted until succeeded() says otherwise, so that many attempts at the
// same moment cannot all pass as the first. A quiet window after the last delay forgets the
// count. With a store, the counts are kept in it under the scope's name, so that several
// instances behind one balancer count together; its keys are hashes, never a typed name.
class LoginThrottle
{
public:
    struct Settings
    {
        int64_t windowMs = 10 * 60 * 1000; // the longest delay, and the quiet time that forgets
        int freeFailures = 5;              // failures before the delays begin
        int64_t firstDelayMs = 30 * 1000;
    };
    struct Attempt
    {
        bool admitted = false;
        int64_t waitMs = 0; // refused: how long until the next attempt is taken
        // admitted: the delay that a failure of this attempt imposes on the next one (0: none)
        int64_t delayIfFailedMs = 0;
    };

    explicit LoginThrottle(Settings settings, Store* shared = nullptr, std::string scope = {});

    Attempt admit(const std::string& login, const std::string& address, int64_t now);
    void succeeded(const std::string& login, const std::string& address);

    // The delay after that many failures in a row.
    int64_t delayAfter(int failures) const;

private:
    struct Entry
    {
        int count = 0;
        int64_t notBefore = 0;
    };
    static constexpr size_t kMaxEntries = 100000;
    Attempt next(Entry& entry, int64_t now) const;
    void sweep(int64_t now);

    Settings m_settings;
    Store* m_shared;
    const std::string m_scope;
    std::mutex m_mutex;
    std::map<std::string, Entry> m_entries;
};
