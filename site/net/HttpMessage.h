#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// A request as the site's handlers see it: already read to the end and within the limits.
struct HttpRequest
{
    std::string method;
    std::string target;                         // as sent: path and query
    std::string path;                           // the target up to '?', not decoded
    std::string query;                          // after '?', not decoded
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
    std::string peer;      // the client's address: the socket's, or a trusted proxy's report
    bool direct = true;    // the peer is the socket itself, not a proxy's report or a forwarded request
    std::string localHost; // the local address and port, "a.b.c.d:port" or "[v6]:port"
    unsigned version = 11; // 10 or 11
    // Came over the TLS listener (or from a trusted proxy that ended TLS): the manager's cookie is
    // sent back Secure.
    bool tls = false;
    // The time by which the caller is owed an answer (its lane's deadline). max(): none.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    // Who answers a request that has a deadline: its work or the deadline, whichever claims it
    // first. 0 nobody yet, 1 the work, 2 the deadline.
    std::shared_ptr<std::atomic<int>> answeredBy;

    // The deadline has answered: the caller has been told the request failed.
    bool answeredByDeadline() const { return answeredBy && answeredBy->load() == 2; }
    // Work that is about to take effect calls this first, inside the transaction that makes the
    // effect: false when the deadline has passed (the effect must not be made, the caller is told
    // it failed); true when it has not, and from then on only the work's own answer goes out,
    // however late it comes.
    bool claimBeforeDeadline() const
    {
        if (!answeredBy)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return answeredBy->load() == 1;
        int nobody = 0;
        return answeredBy->compare_exchange_strong(nobody, 1) || nobody == 1;
    }
    // The deadline's side: true when it is the one to answer.
    bool claimForDeadline() const
    {
        int nobody = 0;
        return answeredBy && (answeredBy->compare_exchange_strong(nobody, 2) || nobody == 2);
    }

    const std::string& header(const std::string& lowerName) const
    {
        static const std::string none;
        const auto it = headers.find(lowerName);
        return it == headers.end() ? none : it->second;
    }
    // The query's parameter names, without regard to case.
    bool hasQueryKey(const std::string& lowerName) const;
};

// What a handler answers.
struct HttpReply
{
    unsigned status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool close = false; // the connection ends after this reply

    static HttpReply text(unsigned status, std::string body)
    {
        HttpReply reply;
        reply.status = status;
        reply.body = std::move(body);
        return reply;
    }
};
