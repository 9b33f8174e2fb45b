#pragma once

#include "net/HttpMessage.h"

#include <string>

class Reports;
class Store;
class Clock;

// A branch's public lobby page, /lobby/CODE, once `branch edit CODE --lobby on` opened it: today's
// and this month's satisfaction of the branch and of each of its counters with at least
// kMinRatings ratings, the staff on duty named only with --lobby-names on. No login, read-only,
// and nothing else of the site reachable from it: a branch without a lobby is not found, whether
// or not it exists.
class LobbyPage
{
public:
    static constexpr const char* kPrefix = "/lobby";
    static constexpr const char* kApiPrefix = "/lobby/api/";
    // Fewer ratings than this say nothing of a counter, and would name the few customers' views.
    static constexpr int kMinRatings = 5;
    static constexpr int kRefreshSeconds = 60;

    LobbyPage(Store& store, Reports& reports, Clock& clock);

    static bool isPath(const std::string& path);
    HttpReply handle(const HttpRequest& request);

private:
    HttpReply figures(const std::string& code);

    Store& m_store;
    Reports& m_reports;
    Clock& m_clock;
};
