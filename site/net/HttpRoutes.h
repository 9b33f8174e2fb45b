#pragma once

#include "net/HttpAnswer.h"
#include "net/HttpMessage.h"

#include <functional>
#include <string>
#include <vector>

// The paths a listener serves and what answers each. Routes are tried in the order they were
// added: the first whose path matches and that takes the request's method answers. A path that
// some route matches, but none with that method, is answered 405; a path that none matches, 404.
// Routes are added before the listener starts and never changed, so answering takes no lock.
class HttpRoutes
{
public:
    using PathMatch = std::function<bool(const std::string& path)>;

    // The path itself and every path below it: "/admin" is "/admin" and "/admin/...", not
    // "/administrator".
    static bool isUnder(const std::string& path, const std::string& base);

    static PathMatch exactly(std::string path);
    static PathMatch under(std::string base);
    static PathMatch startingWith(std::string prefix);

    // methods empty: every method.
    void add(PathMatch path, std::vector<std::string> methods, HttpHandler handler);
    void add(PathMatch path, std::vector<std::string> methods, HttpDeferredHandler handler);

    void answer(const HttpRequest& request, HttpAnswer answer) const;
    // The table as a listener's handler; the table outlives the listener.
    HttpDeferredHandler handler() const;

private:
    struct Route
    {
        PathMatch path;
        std::vector<std::string> methods;
        HttpDeferredHandler handler;
    };
    std::vector<Route> m_routes;
};
