#pragma once

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

// A named queue of blocking work with threads of its own and a bound on what may wait: one kind
// of work (hashing passwords, the database, the staff service's XML) that stalls fills its own
// queue and no other. What does not fit is refused at once, so that the caller can answer "busy"
// instead of waiting behind work that may never finish.
class Bulkhead
{
public:
    // threads: how many tasks run at once; limit: how many may be queued or running.
    Bulkhead(std::string name, unsigned threads, std::size_t limit);
    ~Bulkhead();
    Bulkhead(const Bulkhead&) = delete;
    Bulkhead& operator=(const Bulkhead&) = delete;

    const std::string& name() const { return m_name; }
    // The tasks queued or running now, and the most there may be.
    std::size_t depth() const { return m_depth.load(std::memory_order_relaxed); }
    std::size_t limit() const { return m_limit; }
    // Tasks refused for a full queue since the start.
    std::size_t refused() const { return m_refused.load(std::memory_order_relaxed); }

    // Queues the task, or returns false when the queue is full (the task is not run).
    bool post(std::function<void()> task);

    // The threads, for work that must keep an order of its own (a strand on them); such work is
    // not counted against the limit.
    boost::asio::thread_pool& pool() { return m_pool; }

    // Waits for the queued tasks to end.
    void join();

private:
    const std::string m_name;
    const std::size_t m_limit;
    boost::asio::thread_pool m_pool;
    std::atomic<std::size_t> m_depth{0};
    std::atomic<std::size_t> m_refused{0};
};
