#pragma once

#include <chrono>

// The time by which the work that this thread does now is owed an answer (a device call's
// deadline), for the layers below that would otherwise wait on their own bounds: the store stops
// retrying a database that is away once the caller can no longer use the answer. A Scope sets it
// for as long as it lives and puts the one before it back.
class CallDeadline
{
public:
    using Steady = std::chrono::steady_clock;

    // max(): the work has no deadline.
    static Steady::time_point current() { return s_current; }

    class Scope
    {
    public:
        explicit Scope(Steady::time_point deadline) : m_outer(s_current) { s_current = deadline; }
        ~Scope() { s_current = m_outer; }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        const Steady::time_point m_outer;
    };

private:
    static inline thread_local Steady::time_point s_current = Steady::time_point::max();
};
