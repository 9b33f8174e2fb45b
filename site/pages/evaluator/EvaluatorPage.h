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

    // The throttle counts wrong pairing codes per client address.
    EvaluatorPage(Store& store, SpeechCache& speech, Clock& clock, LoginThrottle& pairing);

    static bool isPath(const std::string& path);
    HttpReply handle(const HttpRequest& request);

private:
    HttpReply pair(const HttpRequest& request);
    HttpReply file(const HttpRequest& request);

    Store& m_store;
    SpeechCache& m_speech;
    Clock& m_clock;
    LoginThrottle& m_pairing;
};
