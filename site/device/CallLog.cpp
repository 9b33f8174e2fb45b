/*
 * Queues device call events under a mutex and stores them in batches on one writer thread. add()
 * appends an event, run() gathers events, then stores them outside the lock, and flush() waits on
 * the count of events handled. The destructor sets m_stopping, and the writer drains the queue
 * before it returns.
 */
#include "device/CallLog.h"

#include "common/Log.h"

#include <chrono>

// m_thread is declared last, so the writer starts only after every other member exists.
CallLog::CallLog(Store& store) : m_store(store), m_thread([this] { run(); }) {}

CallLog::~CallLog()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void CallLog::add(CallEvent event)
{
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        // A database that cannot keep up (or is gone) must not take the memory with it.
        if (m_waiting.size() >= kMaxWaiting) {
            SiteLog::error("call_events_dropped", {{"count", 1}});
            return;
        }
        m_waiting.push_back(std::move(event));
        ++m_added;
        // The writer sleeps until the first event, and then gathers until a batch is full.
        wake = m_waiting.size() == 1 || m_waiting.size() == kBatch;
    }
    if (wake)
        m_wake.notify_one();
}

void CallLog::flush()
{
    std::unique_lock lock(m_mutex);
    // Waits only for events added before this call, and for at most 10 seconds.
    const uint64_t target = m_added;
    ++m_flushing;
    m_wake.notify_one();
    // m_done also counts batches whose store failed, so flush() returns after a failure too.
    m_stored.wait_for(lock, std::chrono::seconds(10), [&] { return m_done >= target; });
    --m_flushing;
}

void CallLog::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || !m_waiting.empty(); });
        if (m_waiting.empty() && m_stopping)
            return;
        m_wake.wait_for(lock, kGather, [this] { return m_stopping || m_flushing > 0 || m_waiting.size() >= kBatch; });
        std::vector<CallEvent> batch;
        // Swapping leaves the queue empty for add() while the batch is stored outside the lock.
        batch.swap(m_waiting);
        lock.unlock();
        try {
            m_store.appendCallEvents(batch);
        } catch (const std::exception& e) {
            SiteLog::error("call_events_not_stored", {{"count", batch.size()}, {"error", e.what()}});
        }
        lock.lock();
        m_done += batch.size();
        m_stored.notify_all();
    }
}
