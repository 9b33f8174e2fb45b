#include "server/SiteRoutes.h"

#include "net/HttpRoutes.h"
#include "net/JsonReply.h"
#include "pages/evaluator/EvaluatorPage.h"
#include "pages/manager/LobbyPage.h"
#include "pages/manager/ManagerPages.h"
#include "server/SiteServer.h"
#include "staff/StaffService.h"

#include <algorithm>
#include <cctype>

namespace {

// The Host header's name without its port, or nothing when it is not a plain host name or
// address: what goes into the Location header is never more than that.
std::string hostName(const std::string& host)
{
    if (!host.empty() && host.front() == '[') {
        const size_t end = host.find(']');
        if (end == std::string::npos)
            return {};
        const std::string inside = host.substr(1, end - 1);
        const bool ok = !inside.empty() && std::all_of(inside.begin(), inside.end(), [](unsigned char c) {
            return std::isxdigit(c) || c == ':' || c == '.';
        });
        return ok ? host.substr(0, end + 1) : std::string();
    }
    const std::string name = host.substr(0, host.find(':'));
    const bool ok = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-';
    });
    return ok ? name : std::string();
}

// The same target on the TLS port of the host the browser asked for (or the one it reached);
// empty when neither names a host fit for an address.
std::string tlsAddress(const HttpRequest& request, int tlsPort, const std::string& target)
{
    std::string host = hostName(request.header("host"));
    if (host.empty()) // an HTTP/1.0 client without Host, or a Host not fit for an address
        host = hostName(request.localHost.substr(0, request.localHost.rfind(':')));
    if (host.empty())
        return {};
    return "https://" + host + ":" + std::to_string(tlsPort) + target;
}

bool isPairingVisit(const HttpRequest& request)
{
    const std::string page = EvaluatorPage::kPrefix;
    return (request.path == page || request.path == page + "/") && request.hasQueryKey("pair");
}

} // namespace

bool SiteRoutes::isAdminPath(const std::string& path)
{
    return HttpRoutes::isUnder(path, ManagerPages::kPrefix);
}

bool SiteRoutes::onTlsListener(const std::string& path)
{
    // The staff photos are the pages' too (the evaluator's card, the staff directory): a page over
    // TLS cannot show a picture from the plain port.
    return isAdminPath(path) || LobbyPage::isPath(path) || EvaluatorPage::isPath(path) ||
           path == SiteServer::kHealthPath || path == SiteServer::kLivePath ||
           path.rfind(StaffService::kPhotoPrefix, 0) == 0;
}

HttpDeferredHandler SiteRoutes::tlsOnly(HttpDeferredHandler inner)
{
    return [inner = std::move(inner)](const HttpRequest& request, HttpAnswer answer) {
        if (!onTlsListener(request.path))
            return answer(HttpReply::text(404, "Not Found"));
        inner(request, std::move(answer));
    };
}

HttpDeferredHandler SiteRoutes::redirectingPages(HttpDeferredHandler inner, int tlsPort)
{
    return [inner = std::move(inner), tlsPort](const HttpRequest& request, HttpAnswer answer) {
        if (isAdminPath(request.path) || LobbyPage::isPath(request.path) || isPairingVisit(request))
            return answer(redirectToTls(request, tlsPort));
        // A token handed out in the clear is one a listener on the branch network has too.
        if (request.path == EvaluatorPage::kPairPath)
            return answer(jsonReply({{"error", "本站已启用 HTTPS，请在 https 地址配对"}}, 403));
        if (request.path == kSecurePagePath) {
            const std::string address = tlsAddress(request, tlsPort, std::string(EvaluatorPage::kPrefix) + "/");
            if (address.empty())
                return answer(HttpReply::text(400, "Bad Request"));
            HttpReply reply = jsonReply({{"url", address}});
            reply.headers.emplace_back("Cache-Control", "no-store");
            return answer(std::move(reply));
        }
        inner(request, std::move(answer));
    };
}

HttpReply SiteRoutes::redirectToTls(const HttpRequest& request, int tlsPort)
{
    const std::string address = tlsAddress(request, tlsPort, request.target);
    if (address.empty())
        return HttpReply::text(400, "Bad Request");
    HttpReply reply = HttpReply::text(308, "Permanent Redirect");
    reply.headers.emplace_back("Location", address);
    return reply;
}

HttpReply SiteRoutes::caCertificate(const std::string& pem)
{
    HttpReply reply;
    // The type Android's and iOS's browsers offer to install as a CA.
    reply.contentType = "application/x-x509-ca-cert";
    reply.body = pem;
    reply.headers.emplace_back("Content-Disposition", "attachment; filename=\"vantrel-site-ca.crt\"");
    reply.headers.emplace_back("Cache-Control", "no-cache");
    reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return reply;
}
