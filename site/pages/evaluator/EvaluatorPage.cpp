/*
 * Serves everything under /evaluator over plain HTTP. handle dispatches on path and method to one
 * of three things: the pairing call, the rendered speech from SpeechCache, or the page's embedded
 * files. Every reply then passes through secure for its headers. Pairing trades a one-time code,
 * made by DirectoryPages::pairDevice, for a page token. The call is refused without TLS unless
 * plain pages are allowed, then throttled per client address, and only hashes of the code and of
 * the new token reach the Store.
 */
#include "pages/evaluator/EvaluatorPage.h"

#include "common/Clock.h"
#include "common/JsonInput.h"
#include "common/Log.h"
#include "net/HttpRoutes.h"
#include "net/JsonReply.h"
#include "pages/WebFiles.h"
#include "pages/evaluator/SpeechCache.h"
#include "pairing/Pairing.h"
#include "staff/LoginThrottle.h"
#include "staff/StaffLogin.h"
#include "store/Store.h"

using nlohmann::json;

namespace {

// Speech URLs end with the cache id. Whatever follows this prefix is looked up exactly as given,
// and an unknown id is answered with 404.
constexpr const char* kSpeechPrefix = "/evaluator/speech/";
// Longer codes are refused before they are normalized or hashed.
constexpr size_t kMaxCodeBytes = 64;

// The address may carry a pairing code: it goes nowhere else. Everything the page loads is the
// site's own.
void secure(HttpReply& reply)
{
    reply.headers.emplace_back("Cache-Control", "no-cache");
    reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
    reply.headers.emplace_back("Referrer-Policy", "no-referrer");
    // frame-ancestors 'none' keeps other sites from showing the page inside a frame.
    reply.headers.emplace_back("Content-Security-Policy",
                               "default-src 'self'; img-src 'self' data:; media-src 'self' blob:; "
                               "connect-src 'self'; frame-ancestors 'none'");
}

} // namespace

EvaluatorPage::EvaluatorPage(Store& store, SpeechCache& speech, Clock& clock, LoginThrottle& pairing)
    : m_store(store), m_speech(speech), m_clock(clock), m_pairing(pairing)
{
}

bool EvaluatorPage::isPath(const std::string& path)
{
    return HttpRoutes::isUnder(path, kPrefix);
}

HttpReply EvaluatorPage::handle(const HttpRequest& request)
{
    HttpReply reply;
    // This path is tested before the GET/HEAD rule below, which would otherwise answer the pairing
    // POST with 405. Any other method on this path is also a 405.
    if (request.path == kPairPath) {
        reply = request.method == "POST" ? pair(request) : HttpReply::text(405, "Method Not Allowed");
    } else if (request.method != "GET" && request.method != "HEAD") {
        reply = HttpReply::text(405, "Method Not Allowed");
    } else if (request.path == kPrefix) {
        // The bare prefix is redirected to the directory with its query kept, so a pairing link
        // such as /evaluator?pair=X arrives as /evaluator/?pair=X.
        reply = HttpReply::text(301, "Moved Permanently");
        reply.headers.emplace_back("Location",
                                   std::string(kPrefix) + "/" + (request.query.empty() ? "" : "?" + request.query));
    } else if (request.path.rfind(kSpeechPrefix, 0) == 0) {
        // The id is the rest of the path after /evaluator/speech/. On the first request for an id
        // the cache renders the audio, which can take up to its render deadline before this reply
        // is sent.
        const std::optional<std::string> wav = m_speech.audio(request.path.substr(std::string(kSpeechPrefix).size()));
        if (!wav) {
            reply = HttpReply::text(404, "Not Found");
        } else {
            reply.contentType = "audio/wav";
            reply.body = *wav;
        }
    } else {
        reply = file(request);
    }
    // Applied to the reply of every branch, redirects and errors included.
    secure(reply);
    return reply;
}

HttpReply EvaluatorPage::file(const HttpRequest& request)
{
    // The directory itself serves index.html. Every other path must match an embedded file
    // exactly, or the answer is 404.
    const std::string path = request.path == "/evaluator/" ? "/evaluator/index.html" : request.path;
    const WebFile* found = findWebFile(path);
    if (!found)
        return HttpReply::text(404, "Not Found");
    HttpReply reply;
    reply.contentType = found->contentType;
    reply.body.assign(found->data, found->size);
    // Only HTML files get their @VERSION@ marks replaced with kWebVersion, each occurrence in
    // turn. The size test keeps the suffix comparison inside the string.
    if (path.size() > 5 && path.compare(path.size() - 5, 5, ".html") == 0) {
        const std::string mark = "@VERSION@";
        for (size_t at = reply.body.find(mark); at != std::string::npos; at = reply.body.find(mark, at))
            reply.body.replace(at, mark.size(), kWebVersion);
    }
    return reply;
}

HttpReply EvaluatorPage::pair(const HttpRequest& request)
{
    // Refused before the code is looked at: a page on the wrong address keeps its code for the right one.
    if (!request.tls && !m_allowPlainPages)
        return jsonReply({{"error", std::string(kPlainRefusedText)}}, 403);
    const json body = JsonInput::parseObject(request.body);
    // Any of these is a 400 that is sent before the throttle is consulted: a body that is not an
    // object, no string code, or a code over kMaxCodeBytes. Malformed calls are therefore never
    // passed to admit.
    const auto code = body.is_object() ? body.find("code") : body.end();
    if (!body.is_object() || code == body.end() || !code->is_string() ||
        code->get_ref<const std::string&>().size() > kMaxCodeBytes)
        return jsonReply({{"error", "请求格式错误"}}, 400);
    // Codes are guessed from one address at a time: the address alone is the key. A refusal is
    // answered at once and not logged (the failure that began the delay was).
    const int64_t now = m_clock.nowMs();
    // admit is asked with an empty login and the peer address, so every code tried from one
    // address shares one count. A refused attempt gets a 429 and never reaches the Store.
    const LoginThrottle::Attempt attempt = m_pairing.admit({}, request.peer, now);
    if (!attempt.admitted)
        return jsonReply({{"error", StaffLogin::kThrottledText}}, 429);
    // The token is made before redemption so that its hash can be stored together with the code's
    // in one call. The plain token leaves only in the reply below.
    const std::string token = Pairing::newToken();
    const std::optional<int32_t> dev = m_store.redeemPairCode(
        Pairing::secretHash(Pairing::normalizeCode(code->get<std::string>())), Pairing::secretHash(token), now);
    // A wrong or expired code logs the delay the throttle reported for a failure. succeeded is not
    // called on this path.
    if (!dev) {
        SiteLog::warn("pairing_refused", {{"peer", request.peer}, {"delayMs", attempt.delayIfFailedMs}});
        return jsonReply({{"error", "配对码无效或已过期"}}, 403);
    }
    m_pairing.succeeded({}, request.peer);
    const std::optional<Device> device = m_store.findDevice(*dev);
    SiteLog::info("page_paired", {{"dev", *dev}, {"peer", request.peer}});
    // If the device record cannot be found, the token is still handed out with an empty name.
    return jsonReply({{"token", token}, {"dev", *dev}, {"name", device ? device->name : ""}});
}
