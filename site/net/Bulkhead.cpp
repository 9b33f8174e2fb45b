/*
 * Runs tasks on its own pool, counting each from post until it ends and refusing any beyond the
 * limit.
 */
#include "net/Bulkhead.h"

#include "common/Log.h"

#include <boost/asio/post.hpp>

Bulkhead::Bulkhead(std::string name, unsigned threads, std::size_t limit)
    : m_name(std::move(name)), m_limit(limit), m_pool(threads)
{
}

Bulkhead::~Bulkhead()
{
    join();
}

bool Bulkhead::post(std::function<void()> task)
{
    std::size_t depth = m_depth.load(std::memory_order_relaxed);
    // Takes a place only while the count is below the limit; a lost race reloads depth and checks
    // again.
    do {
        if (depth >= m_limit) {
            m_refused.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
    } while (!m_depth.compare_exchange_weak(depth, depth + 1, std::memory_order_relaxed));
    boost::asio::post(m_pool, [this, task = std::move(task)] {
        try {
            task();
        } catch (const std::exception& e) {
            SiteLog::error("task_failed", {{"queue", m_name}, {"error", e.what()}});
        }
        // Frees the place after the task ends, including one that threw a std::exception.
        m_depth.fetch_sub(1, std::memory_order_relaxed);
    });
    return true;
}

void Bulkhead::join()
{
    m_pool.join();
}
