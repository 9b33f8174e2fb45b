#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <functional>
#include <vector>

// Once a second, the jobs that keep the site in step with the time: prompts end on time, idle
// sessions go, pages that never said hello are closed, old call events are purged. A round runs
// its jobs in order on the worker pool, since they go to the database. A round still running
// when the next is due means that one is left out, and a job that fails ends its round with a
// line in the log.
class Sweeper
{
public:
    using Job = std::function<void()>;

    Sweeper(boost::asio::io_context& io, boost::asio::thread_pool& workers, std::vector<Job> jobs);
    Sweeper(const Sweeper&) = delete;
    Sweeper& operator=(const Sweeper&) = delete;

    // Until the io_context stops; the pool is joined before the sweeper goes.
    void start();

private:
    void schedule();
    void round();

    boost::asio::thread_pool& m_workers;
    boost::asio::steady_timer m_timer;
    std::vector<Job> m_jobs;
    std::atomic<bool> m_sweeping{false};
};
