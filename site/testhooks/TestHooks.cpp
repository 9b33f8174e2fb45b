#include "testhooks/TestHooks.h"

#include "common/Clock.h"
#include "common/JsonInput.h"
#include "device/CallLog.h"
#include "device/DeviceService.h"
#include "net/HttpRoutes.h"
#include "net/JsonReply.h"
#include "pages/evaluator/EvaluatorHub.h"
#include "pages/manager/ManagerPages.h"
#include "store/Store.h"

using JsonInput::int32Member;
using nlohmann::json;

namespace {

bool isLoopback(const std::string& address)
{
    return address == "::1" || address.rfind("127.", 0) == 0;
}

HttpReply outcome(const std::string& error)
{
    // An empty text means success; any other text is the 400 reply's error.
    return error.empty() ? jsonReply({{"ok", true}}) : jsonReply({{"error", error}}, 400);
}

} // namespace

TestHooks::TestHooks(Parts parts) : m_parts(parts), m_standIns(parts.hub), m_faults(parts.devices, parts.io) {}

void TestHooks::addTo(HttpRoutes& routes)
{
    routes.add(HttpRoutes::startingWith("/test/"), {}, [this](const HttpRequest& request) { return handle(request); });
}

HttpReply TestHooks::handle(const HttpRequest& request)
{
    // Only for tests on this machine: never from the network, never through a proxy.
    if (!request.direct || !isLoopback(request.peer))
        return jsonReply({{"error", "only from loopback"}}, 403);
    if (request.path == "/test/admin-routes") {
        // What the manager's pages serve behind the login, so that a test walks every route.
        json routes = json::array();
        for (const ManagerPages::RouteInfo& route : m_parts.manager.routes())
            routes.push_back({{"method", route.method},
                              {"path", route.path},
                              {"role", adminRoleName(route.minRole)},
                              {"api", route.api},
                              {"everyBranch", route.everyBranch}});
        return jsonReply({{"routes", routes}, {"webSocket", ManagerPages::kWebSocketPath}});
    }
    if (request.path == "/test/state")
        return jsonReply(state());

    // An empty body counts as {}, so paths whose fields are all optional need none; anything that
    // is not an object is refused.
    const json body = request.body.empty() ? json::object() : JsonInput::parseObject(request.body);
    if (!body.is_object())
        return jsonReply({{"error", "body must be a JSON object"}}, 400);
    if (request.path == "/test/fault") {
        // Without a method the empty name reaches clear, which removes every fault.
        if (body.value("clear", false)) {
            m_faults.clear(body.value("method", std::string()));
            return outcome("");
        }
        return outcome(m_faults.add(body));
    }
    if (request.path == "/test/rate")
        return rate(body);
    if (request.path == "/test/attach" || request.path == "/test/detach")
        return attach(body, request.path == "/test/attach");
    if (request.path == "/test/forget-sessions")
        return jsonReply({{"ok", true}, {"forgotten", m_parts.store.forgetSessions()}});
    if (request.path == "/test/clock") {
        // Only a JSON integer is taken: 1.5 or "100" is refused.
        if (!body.contains("advance_ms") || !body["advance_ms"].is_number_integer())
            return outcome("advance_ms must be an integer");
        m_parts.clock.advance(body["advance_ms"].get<int64_t>());
        // The clock moves first, so the sweep and the resync both see the new time.
        m_parts.devices.sweep();
        // The pages count down on their own clocks: they are told what the new time shows.
        m_parts.hub.resync();
        return outcome("");
    }
    if (request.path == "/test/flush") {
        m_parts.calls.flush();
        return outcome("");
    }
    return HttpReply::text(404, "Not Found");
}

json TestHooks::state()
{
    json devices = json::array();
    // Read once, so every device's waiting state and notice are judged at the same instant.
    const int64_t now = m_parts.clock.nowMs();
    for (const DeviceState& d : m_parts.store.deviceStates()) {
        // waitingForRating: a prompt is out and its deadline is either 0 (none) or not yet passed;
        // with deadline 5000, now 5000 still waits and now 5001 does not.
        devices.push_back({{"dev", d.dev},
                           {"staff", d.duty ? json(d.duty->login) : json()},
                           {"paused", d.paused},
                           {"screen", d.screen},
                           {"promptId", d.promptId},
                           {"waitingForRating", d.promptId != 0 && (d.deadline == 0 || now <= d.deadline)},
                           {"waitSeconds", d.waitSeconds},
                           {"deadline", d.deadline},
                           {"notice", d.noticeAt(now)},
                           {"noticeUntil", d.noticeUntil},
                           {"lastRating", d.lastRating}});
    }
    json pages = m_parts.hub.stateJson();
    pages.update(m_standIns.stateJson());
    return {{"devices", devices}, {"pages", pages}};
}

HttpReply TestHooks::rate(const json& body)
{
    const auto dev = int32Member(body, "dev");
    if (!dev)
        return outcome("dev must be an integer");
    int rating = 0;
    // An integer is used as it stands; a string is mapped through the device's prompt scale; an
    // unknown string or no rating at all gives 0.
    if (const auto value = int32Member(body, "rating"))
        rating = *value;
    else if (body.contains("rating") && body["rating"].is_string())
        rating = m_parts.devices.promptScale(*dev).valueOf(body["rating"].get<std::string>()).value_or(0);
    // Both optional: a missing or mistyped id is "", and a missing prompt is 0.
    const std::string id = body.contains("id") && body["id"].is_string() ? body["id"].get<std::string>() : "";
    const int64_t prompt =
        body.contains("prompt") && body["prompt"].is_number_integer() ? body["prompt"].get<int64_t>() : 0;
    const DeviceService::RateResult result = m_parts.devices.rate(*dev, rating, id, prompt);
    if (!result.error.empty())
        return outcome(result.error);
    return jsonReply({{"ok", true}, {"duplicate", result.duplicate}, {"late", result.late}});
}

HttpReply TestHooks::attach(const json& body, bool on)
{
    if (body.value("all", false)) {
        m_standIns.attachAll(on);
        return outcome("");
    }
    const auto dev = int32Member(body, "dev");
    if (!dev)
        return outcome("dev must be an integer, or all true");
    on ? m_standIns.attach(*dev) : m_standIns.detach(*dev);
    return outcome("");
}
