#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>
#include <mutex>
#include <string>

// One JSON line per request received (--record), to a file or to standard output, so that tests and
// benchmarks can see from outside what reached the server. Passwords never reach it: callers
// replace them with kPasswordMark before recording.
class Recorder
{
public:
    static constexpr const char* kPasswordMark = "***";

    // path empty: nothing is recorded; "-": standard output.
    explicit Recorder(const std::string& path);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Adds "time" (milliseconds since the epoch) and writes the line, flushed at once.
    void record(nlohmann::json line);

private:
    std::mutex m_mutex;
    std::FILE* m_file = nullptr;
    bool m_ownsFile = false;
};
