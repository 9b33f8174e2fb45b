#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class Store;

// The answer of /healthz, kept ready by a thread of its own: every so often it writes the
// instance's row of the health table (Store::probeWrite), and the database counts as fit while
// the last write succeeded and none has been under way for longer than its bound. The check
// itself never waits for the database, however long the database makes the probe wait.
class HealthProbe
{
public:
    struct Settings
    {
        std::chrono::milliseconds every{2000};
        std::chrono::milliseconds bound{1000};
    };

    HealthProbe(Store& store, std::string instance, Settings settings);
    ~HealthProbe();
    HealthProbe(const HealthProbe&) = delete;
    HealthProbe& operator=(const HealthProbe&) = delete;

    // Probes once, then keeps probing on its thread until it goes.
    void start();

    // Whether the database could be written at the last probe; why not, when it could not.
    bool fit(std::string* why = nullptr) const;

private:
    void probe();
    void loop();

    using Steady = std::chrono::steady_clock;
    Store& m_store;
    const std::string m_instance;
    const Settings m_settings;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    bool m_probing = false;
    Steady::time_point m_started;
    bool m_fit = false;
    std::string m_why = "not probed yet";
    std::thread m_thread;
};
