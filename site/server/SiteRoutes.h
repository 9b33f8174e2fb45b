#pragma once

#include "net/HttpAnswer.h"

#include <string>

// Which of the two listeners answers what, once the pages have a TLS listener of their own: it
// serves the manager's pages, the evaluator page, the staff photos they show and the health
// check, and nothing else; the plain port keeps everything the terminals and the devices reach
// and sends the manager's pages over to TLS.
class SiteRoutes
{
public:
    static bool isAdminPath(const std::string& path);
    static bool onTlsListener(const std::string& path);

    // The TLS listener's handler: `inner` for its paths, 404 for every other.
    static HttpDeferredHandler tlsOnly(HttpDeferredHandler inner);
    static HttpDeferredHandler tlsOnly(HttpHandler inner) { return tlsOnly(deferredHandler(std::move(inner))); }
    // The plain port's handler: the manager's pages redirected to tlsPort, the rest to `inner`.
    static HttpDeferredHandler redirectingAdmin(HttpDeferredHandler inner, int tlsPort);
    static HttpDeferredHandler redirectingAdmin(HttpHandler inner, int tlsPort)
    {
        return redirectingAdmin(deferredHandler(std::move(inner)), tlsPort);
    }

    // A permanent redirect that keeps the method (308) to the same target on the TLS port of the
    // host the browser asked for.
    static HttpReply redirectToTls(const HttpRequest& request, int tlsPort);
};
