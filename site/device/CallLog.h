#pragma once

#include "store/Store.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

// Every device call is kept as an event. Events are group-committed: a writer thread stores what
// has gathered in one transaction, so that a call never waits for a commit of its own. (Ratings
// do not go this way; they are committed before they are acknowledged.)
class CallLog
{
public:
    explicit CallLog(Store& store);
    ~CallLog(); // stores what is still waiting
    CallLog(const CallLog&) = delete;
    CallLog& operator=(const CallLog&) = delete;

    void add(CallEvent event);
    // Waits until everything added so far is stored (tests, and the end of the program).
    void flush();

private:
    static constexpr size_t kMaxWaiting = 100000;
    // After a commit the writer lets events gather this long (or until a batch is full) before the
    // next one: under load each commit would otherwise carry a call or two, and every commit holds
    // the database that the calls themselves are waiting for.
    static constexpr std::chrono::milliseconds kGather{5};
    static constexpr size_t kBatch = 512;
    void run();

    Store& m_store;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_stored;
    std::vector<CallEvent> m_waiting;
    uint64_t m_added = 0;
    uint64_t m_done = 0;
    bool m_stopping = false;
    int m_flushing = 0; // callers of flush() waiting
    std::thread m_thread;
};
