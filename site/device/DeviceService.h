#pragma once

#include "common/ServerBusy.h"
#include "device/DeviceMetrics.h"
#include "net/HttpMessage.h"
#include "scale/RatingScale.h"
#include "store/Store.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class CallLog;
class Clock;
class DevicePages;
class Recorder;
class StaffLogin;

// The communication server's device side (POST /API/Evaluator/<Method>): sessions, the devices'
// state and their prompts, all kept in the store so that a restart or another instance carries
// on.
class DeviceService
{
public:
    struct Settings
    {
        bool openDevices = false;                 // Connect admits any address without a key
        bool requireKeys = false;                 // a registered device without a key is refused
        int64_t sessionIdleMs = 12 * 3600 * 1000; // an idle session is forgotten after this
        int64_t ratingGraceMs = 5000;             // a rating arriving this late still counts
    };

    DeviceService(Store& store, StaffLogin& login, Recorder& recorder, Clock& clock, CallLog& calls, Settings settings);

    // The answer to a call that cannot be served within its deadline, or while the database is
    // away: code 1 with this text, well before the driver stops waiting. Such a call takes no
    // effect.
    static constexpr const char* kBusyText = kServerBusyText;
    static HttpReply busyReply();

    // The pages that show the devices; without them every device counts as connected and its
    // screens go to the log only.
    void setPages(DevicePages* pages) { m_pages = pages; }

    // A call as it arrived: its arguments, and the device its session names.
    struct Call
    {
        std::string method;
        nlohmann::json args; // null when the body is not a JSON object
        bool wellFormed = false;
        std::optional<int32_t> dev;
        bool sessionKnown = false;
        std::string sessionId;
        DeviceSession session;
        nlohmann::json recorded; // the arguments as the record and the call events show them
        int64_t at = 0;
    };

    // A call from its arrival to its answer: receive(), then answer().
    HttpReply handle(const HttpRequest& request, const std::string& method);
    // Reads the call, looks its session up (which counts as the session's use) and records it:
    // every call that arrives is in the record, whatever its answer.
    Call receive(const HttpRequest& request, const std::string& method);
    // Carries the call out and answers it.
    HttpReply answer(const Call& call, const HttpRequest& request);
    // Adds the site's MAC to a reply of a keyed session's call, as answer() does: for a reply made
    // elsewhere in the site's name (the test hooks' faults).
    static void seal(HttpReply& reply, const Call& call, const std::string& sessionKey = {});

    struct RateResult
    {
        std::string error; // empty: stored
        bool duplicate = false;
        bool late = false;
    };
    // The customer pressing a level of the scale. ratingId empty: one is made.
    RateResult rate(int32_t dev, int rating, std::string ratingId, int64_t promptId = 0);
    // The device's state, for a page that has just connected.
    DeviceState state(int32_t dev);
    // The scale of the device's open prompt (or of the one it had last).
    const RatingScale& promptScale(int32_t dev);
    // The calls answered and the ratings stored, for /metrics; the server's busy answers to calls
    // that never reach the service are counted here too.
    DeviceMetrics& metrics() { return m_metrics; }

    // Ends prompts whose time is up and forgets idle sessions; the server calls it every second.
    void sweep();
    // Takes the member off duty at every device, each page shown the change (a disabled account,
    // a new password).
    void endDuty(const std::string& login);

private:
    struct Result
    {
        int32_t code = 0;
        std::optional<std::string> text;
        nlohmann::json extra = nlohmann::json::object();
        std::string replyKey = {}; // a Connect's new session key, which MACs its reply
    };

    // The call's proof that it comes from the terminal paired with the session's device, and
    // that it was not taken before; a refusal when it is not.
    std::optional<Result> authenticate(const Call& call, const HttpRequest& request);
    Result connect(int32_t dev, const nlohmann::json& args, const HttpRequest& request);
    Result pairBegin(int32_t dev);
    Result pairTerminal(int32_t dev, const nlohmann::json& args, const HttpRequest& request);

    // dutyLogin: who is on duty after the call, once the device's state has been read.
    Result execute(const std::string& method, const nlohmann::json& args, std::optional<int32_t> dev,
                   const HttpRequest& request, std::optional<std::string>& dutyLogin);
    Result change(int32_t dev, const std::string& method, const nlohmann::json& args, const HttpRequest& request,
                  std::optional<std::string>& dutyLogin);
    void announce(const DeviceState& state, const std::vector<std::string>& speech);

    Store& m_store;
    StaffLogin& m_login;
    Recorder& m_recorder;
    Clock& m_clock;
    CallLog& m_calls;
    Settings m_settings;
    DevicePages* m_pages = nullptr;
    int64_t m_lastExpiry = 0;
    DeviceMetrics m_metrics;

    // One change of a device at a time: each reads the state, decides and writes it back.
    std::mutex m_changeMutex;
};
