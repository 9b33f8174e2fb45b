/*
 * Writes each log line as one JSON object on standard error, holding the time in milliseconds, the
 * level, the event and the caller's fields. An atomic switch can silence all of it, and a mutex
 * keeps lines from different threads whole.
 */
#include "Log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

namespace {
std::atomic<bool> g_enabled{true};
std::mutex g_mutex;
} // namespace

void SiteLog::setEnabled(bool enabled)
{
    g_enabled = enabled;
}

void SiteLog::write(const char* level, const std::string& event, nlohmann::json fields)
{
    if (!g_enabled)
        return;
    using namespace std::chrono;
    nlohmann::json line = {{"time", duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count()},
                           {"level", level},
                           {"event", event}};
    if (fields.is_object()) {
        // A field named time, level or event replaces the line's own value. Fields that are not an
        // object are dropped.
        for (auto it = fields.begin(); it != fields.end(); ++it)
            line[it.key()] = it.key() == "password" ? nlohmann::json("***") : *it;
    }
    const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::lock_guard lock(g_mutex);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}
