#pragma once

#include "SecretText.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

typedef void CURL;
struct curl_slist;

// The device protocol client behind one driver instance: a session on the communication
// server for one device address, reopened by itself when the server has forgotten it.
// Every public call returns the method's result (0 success) and never throws for anything the
// network or the server does; only out of memory escapes as std::bad_alloc.
class EvaluatorClient
{
public:
    struct LastErrorValue
    {
        int32_t kind = 0; // VeValueKind
        int32_t integer = 0;
        std::string text;
    };

    // keys: the driver holds a device key in kKeyFileName when it has been paired (ABI v2); a v1
    // build knows of none and speaks as before keys existed.
    explicit EvaluatorClient(bool keys = true);
    ~EvaluatorClient();
    EvaluatorClient(const EvaluatorClient&) = delete;
    EvaluatorClient& operator=(const EvaluatorClient&) = delete;

    static constexpr int32_t kDefaultTimeoutMs = 5000;
    static constexpr int32_t kDefaultWaitAppSeconds = 30;

    void setTimeoutMs(int32_t ms) { m_timeoutMs = ms; }
    void setWaitAppSeconds(int32_t seconds) { m_waitAppSeconds = seconds; }
    const LastErrorValue& lastError() const { return m_lastError; }

    int32_t connect(const std::string& address, int32_t port, int32_t dev);
    int32_t login(const std::string& loginName, const char* password);
    int32_t logout();
    int32_t appraise(int32_t arg);
    int32_t pause(int32_t arg);
    int32_t resume();
    int32_t welcome(int32_t arg);
    int32_t notice(int32_t mode, const std::string& text, int32_t expireSeconds = 0);
    // Appraise for a case of the counter's own (empty: none).
    int32_t appraiseCase(int32_t arg, const std::string& caseId);
    // Pairs this terminal with its device by the site's one-time code, and keeps the device key
    // in the key file of the working directory (replacing one that was there).
    int32_t pairDevice(const std::string& address, int32_t port, int32_t dev, const std::string& code);

private:
    using Clock = std::chrono::steady_clock;
    enum class Transport
    {
        Reply,
        Timeout,
        Unreachable,
        Lost,
        BadReply
    };
    struct Outcome
    {
        Transport transport = Transport::Reply;
        int32_t code = 0;
        std::optional<std::string> text; // the reply's text; nullopt when Null
        nlohmann::json body;
        std::string detail;   // what went wrong below the protocol, for the operator
        std::string replyMac; // the reply's MAC header, raw; empty when it had none
        std::string rawBody;
    };

    int32_t invoke(const char* method, nlohmann::json args, const SecretText* password, bool relogin);
    int32_t openSession(Clock::time_point deadline, bool relogin);
    Outcome exchange(const char* method, nlohmann::json args, const SecretText* password, Clock::time_point deadline);
    Outcome post(const char* method, const std::string& body, Clock::time_point deadline, int64_t counter);
    // The device key from the key file, when there is one; a failure (with its text) for a file
    // that cannot be used. Read at every new session, so that a pairing made meanwhile counts.
    int32_t loadKey();
    bool setAddress(const std::string& address, int32_t port);
    int32_t finish(const Outcome& outcome);
    int32_t failWithText(int32_t result, std::string text);
    void leaveDuty();
    std::string endpoint() const;

    CURL* m_curl = nullptr;
    curl_slist* m_headers = nullptr;
    int32_t m_timeoutMs = kDefaultTimeoutMs;
    int32_t m_waitAppSeconds = kDefaultWaitAppSeconds;

    std::string m_host;
    int32_t m_port = 0;
    int32_t m_dev = 0;
    std::string m_session;

    bool m_keys;
    SecretText m_deviceKey;  // raw bytes; empty: keyless
    SecretText m_sessionKey; // raw bytes, while a keyed session is open
    int64_t m_counter = 0;   // the last call's counter in the keyed session

    // Kept only while a staff member is on duty, so that a server restart can be healed by
    // logging in again without asking the operator.
    std::string m_loginName;
    SecretText m_password;

    LastErrorValue m_lastError;
};
