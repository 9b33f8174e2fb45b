/*
 * Runs Store::probeWrite once in start and then every settings.every on a thread of its own. Under
 * the mutex it records whether the last write failed or overran its bound, and fit reads only that
 * record. The mutex is released while writing, so fit and the destructor do not wait on the
 * database.
 */
#include "server/HealthProbe.h"

#include "common/Log.h"
#include "store/Store.h"

HealthProbe::HealthProbe(Store& store, std::string instance, Settings settings)
    : m_store(store), m_instance(std::move(instance)), m_settings(settings)
{
}

HealthProbe::~HealthProbe()
{
    {
        std::lock_guard lock(m_mutex);
        // Set under the lock so loop's predicate cannot miss it between checking and waiting.
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void HealthProbe::start()
{
    probe();
    m_thread = std::thread([this] { loop(); });
}

void HealthProbe::loop()
{
    std::unique_lock lock(m_mutex);
    // wait_for returns true once stopping is set; a timeout returns false and runs another probe.
    while (!m_wake.wait_for(lock, m_settings.every, [this] { return m_stopping; })) {
        lock.unlock();
        probe();
        lock.lock();
    }
}

void HealthProbe::probe()
{
    {
        std::lock_guard lock(m_mutex);
        m_probing = true;
        m_started = Steady::now();
    }
    std::string why;
    try {
        m_store.probeWrite(m_instance, m_settings.bound);
    } catch (const StoreError& e) {
        why = e.what();
    }
    std::lock_guard lock(m_mutex);
    m_probing = false;
    // A write that succeeded only after its bound still says the database is too slow to serve.
    if (why.empty() && Steady::now() - m_started > m_settings.bound)
        why = "the database took longer than " + std::to_string(m_settings.bound.count()) + " ms to write";
    const bool fit = why.empty();
    // Logs only on a change, so the first success logs database_fit, because m_fit starts false.
    if (fit != m_fit)
        fit ? SiteLog::info("database_fit") : SiteLog::error("database_unfit", {{"error", why}});
    m_fit = fit;
    m_why = why;
}

bool HealthProbe::fit(std::string* why) const
{
    std::lock_guard lock(m_mutex);
    // With a bound of 1000 ms, a write begun 1500 ms ago and still running reports unfit, even if
    // the last finished write succeeded.
    if (m_probing && Steady::now() - m_started > m_settings.bound) {
        if (why)
            *why = "the database has not answered a write for " + std::to_string(m_settings.bound.count()) + " ms";
        return false;
    }
    if (why)
        *why = m_why;
    return m_fit;
}
