/*
 * Matches each request against the routes in the order they were added and hands it to the first
 * route whose path matches and that takes its method; plain handlers are wrapped so they answer
 * through an HttpAnswer.
 */
#include "net/HttpRoutes.h"

#include <algorithm>

bool HttpRoutes::isUnder(const std::string& path, const std::string& base)
{
    // rfind from position 0 only tests for a prefix and never searches further in.
    return path == base || path.rfind(base + "/", 0) == 0;
}

HttpRoutes::PathMatch HttpRoutes::exactly(std::string path)
{
    return [path = std::move(path)](const std::string& p) { return p == path; };
}

HttpRoutes::PathMatch HttpRoutes::under(std::string base)
{
    return [base = std::move(base)](const std::string& p) { return isUnder(p, base); };
}

HttpRoutes::PathMatch HttpRoutes::startingWith(std::string prefix)
{
    return [prefix = std::move(prefix)](const std::string& p) { return p.rfind(prefix, 0) == 0; };
}

void HttpRoutes::add(PathMatch path, std::vector<std::string> methods, HttpHandler handler)
{
    // Wraps the returning handler so that both kinds share one route list.
    add(std::move(path), std::move(methods), deferredHandler(std::move(handler)));
}

void HttpRoutes::add(PathMatch path, std::vector<std::string> methods, HttpDeferredHandler handler)
{
    m_routes.push_back({std::move(path), std::move(methods), std::move(handler)});
}

void HttpRoutes::answer(const HttpRequest& request, HttpAnswer answer) const
{
    bool pathKnown = false;
    for (const Route& route : m_routes) {
        if (!route.path(request.path))
            continue;
        // Set so that a path served only under other methods gets 405, not 404.
        pathKnown = true;
        if (route.methods.empty() ||
            std::find(route.methods.begin(), route.methods.end(), request.method) != route.methods.end())
            return route.handler(request, std::move(answer));
    }
    answer(pathKnown ? HttpReply::text(405, "Method Not Allowed") : HttpReply::text(404, "Not Found"));
}

HttpDeferredHandler HttpRoutes::handler() const
{
    // Captures this, so it holds no copy of the routes.
    return [this](const HttpRequest& request, HttpAnswer answer) { this->answer(request, std::move(answer)); };
}
