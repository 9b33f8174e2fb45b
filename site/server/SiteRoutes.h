#pragma once

#include "net/HttpAnswer.h"

#include <string>

// Which of the two listeners answers what, once the pages have a TLS listener of their own: it
// serves the manager's pages, the evaluator page, the staff photos they show and the health
// check, and nothing else; the plain port keeps everything the terminals and the devices reach
// and sends the pages over to TLS.
class SiteRoutes
{
public:
    // The site's CA certificate for tablets to install: on both ports, since a tablet fetches it
    // before it can trust the TLS one.
    static constexpr const char* kCaCertificatePath = "/evaluator/ca.crt";
    // On the plain port of a site with TLS: the evaluator page's https address, which the page
    // opened over http goes to (unpaired) or names on screen (paired over http before).
    static constexpr const char* kSecurePagePath = "/evaluator/https";

    static bool isAdminPath(const std::string& path);
    static bool onTlsListener(const std::string& path);

    // The TLS listener's handler: `inner` for its paths, 404 for every other.
    static HttpDeferredHandler tlsOnly(HttpDeferredHandler inner);
    static HttpDeferredHandler tlsOnly(HttpHandler inner) { return tlsOnly(deferredHandler(std::move(inner))); }
    // The plain port's handler: the manager's pages and a visit with a pairing code redirected to
    // tlsPort, a pairing over plain HTTP refused, the page's https address told, and the rest to
    // `inner`. The evaluator page itself and its WebSocket stay, for the tablets paired over http
    // before the site had TLS: their token is in the http origin's storage, which https cannot read.
    static HttpDeferredHandler redirectingPages(HttpDeferredHandler inner, int tlsPort);
    static HttpDeferredHandler redirectingPages(HttpHandler inner, int tlsPort)
    {
        return redirectingPages(deferredHandler(std::move(inner)), tlsPort);
    }

    // A permanent redirect that keeps the method (308) to the same target on the TLS port of the
    // host the browser asked for.
    static HttpReply redirectToTls(const HttpRequest& request, int tlsPort);

    // The CA certificate as a tablet's browser offers it for installing.
    static HttpReply caCertificate(const std::string& pem);
};
