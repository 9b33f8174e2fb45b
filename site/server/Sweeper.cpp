/*
 * Runs the sweep jobs on a one-second tick. The timer on the io_context fires, posts a round to
 * the worker pool unless the flag shows one still running, and re-arms itself. A round runs every
 * job in order and then lowers the flag.
 */
#include "server/Sweeper.h"

#include "common/Log.h"

#include <boost/asio/post.hpp>

#include <chrono>
#include <exception>

namespace net = boost::asio;

Sweeper::Sweeper(net::io_context& io, net::thread_pool& workers, std::vector<Job> jobs)
    : m_workers(workers), m_timer(io), m_jobs(std::move(jobs))
{
}

void Sweeper::start()
{
    schedule();
}

void Sweeper::schedule()
{
    m_timer.expires_after(std::chrono::seconds(1));
    m_timer.async_wait([this](const boost::system::error_code& ec) {
        if (ec)
            return;
        if (!m_sweeping.exchange(true))
            net::post(m_workers, [this] { round(); });
        schedule();
    });
}

void Sweeper::round()
{
    try {
        for (const Job& job : m_jobs)
            job();
    } catch (const std::exception& e) {
        SiteLog::error("sweep_failed", {{"error", e.what()}});
    }
    m_sweeping = false;
}
