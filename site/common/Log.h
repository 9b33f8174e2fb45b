#pragma once

#include <nlohmann/json.hpp>

#include <string>

// Structured log lines on standard error: one JSON object per line with "time", "level" and
// "event". Callers never pass a password or a hash; a field named "password" is masked anyway.
namespace SiteLog {

void write(const char* level, const std::string& event, nlohmann::json fields = nlohmann::json::object());

inline void info(const std::string& event, nlohmann::json fields = nlohmann::json::object())
{
    write("info", event, std::move(fields));
}
inline void warn(const std::string& event, nlohmann::json fields = nlohmann::json::object())
{
    write("warn", event, std::move(fields));
}
inline void error(const std::string& event, nlohmann::json fields = nlohmann::json::object())
{
    write("error", event, std::move(fields));
}

// Turns logging off (the command line's subcommands print for people instead).
void setEnabled(bool enabled);

} // namespace SiteLog
