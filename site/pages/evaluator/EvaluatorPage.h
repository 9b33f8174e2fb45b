#pragma once

#include "net/HttpMessage.h"

class Clock;
class LoginThrottle;
class SpeechCache;
class Store;

// The evaluator page over plain HTTP: its files, the pairing call and the rendered speech. The
// WebSocket is the hub's.
class EvaluatorPage
{
public:
    static constexpr const char* kPrefix = "/evaluator";
    static constexpr const char* kWebSocketPath = "/evaluator/ws";
    static constexpr const char* kPairPath = "/evaluator/pair";
    // A pairing over plain HTTP on a site that takes page tokens over TLS only.
    static constexpr const char* kPlainRefusedText = "评价器页面须通过 HTTPS 打开";

    // The throttle counts wrong pairing codes per client address.
    EvaluatorPage(Store& store, SpeechCache& speech, Clock& clock, LoginThrottle& pairing);

    // The pairing call also over plain HTTP (demos and tests): the token it hands out is a secret.
    void allowPlainPages(bool allow) { m_allowPlainPages = allow; }

    static bool isPath(const std::string& path);
    // Only the pairing call goes to the database; the files and the speech are in memory.
    static bool needsStore(const HttpRequest& request) { return request.path == kPairPath; }
    HttpReply handle(const HttpRequest& request);

private:
    HttpReply pair(const HttpRequest& request);
    HttpReply file(const HttpRequest& request);

    Store& m_store;
    SpeechCache& m_speech;
    Clock& m_clock;
    bool m_allowPlainPages = false;
    LoginThrottle& m_pairing;
};
