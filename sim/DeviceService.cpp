/*
 * Simulates the devices' side of the protocol on an httplib server. registerRoutes installs the
 * method endpoint and loopback-only hooks for faults, ratings and state. handleMethod records each
 * call with passwords masked, applies a queued fault if one matches, then runs execute under
 * m_mutex and publishes the resulting Change to the observer after the lock is released.
 * m_sessions maps a session id to a device address and m_devices holds each address's DeviceState.
 * rate and ratingTimedOut change a device from outside a call, and stop cuts short any reply a
 * fault is delaying.
 */
#include "DeviceService.h"

#include "Recorder.h"
#include "device/netdriver/DeviceProtocol.h"

#include <httplib.h>

#include <algorithm>
#include <random>

using namespace DeviceProtocol;
using nlohmann::json;

namespace {

// Invalid UTF-8 in a dumped string is replaced instead of making dump throw.
constexpr auto kJsonErrors = json::error_handler_t::replace;
constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr size_t kMaxNoticeBytes = 4096;
constexpr size_t kMaxLoginBytes = 256;
// 600000 ms, the upper bound for a fault's delay_ms.
constexpr int kMaxDelayMs = 10 * 60 * 1000;
constexpr size_t kDefaultHugeBytes = 16 * 1024 * 1024;

// The methods answered normally. Any other name gets kNoSuchMethod with 404, but only after a
// fault for it has had its chance.
const char* const kMethods[] = {"Connect", "Login", "Logout", "Appraise", "Pause", "Resume", "Welcome", "Notice"};

// What the device says aloud.
const char* const kGreeting = "欢迎光临";
const char* const kRatingPrompt = "请您对本次服务做出评价";

void replyJson(httplib::Response& response, const json& body, int status = 200)
{
    response.status = status;
    response.set_content(body.dump(-1, ' ', false, kJsonErrors), kJsonType);
}

// The record shows what arrived, but never a password: every "password" member, at any depth,
// is replaced by the mark.
void maskPasswords(json& value)
{
    // Recurses through objects and arrays, so {"a":[{"password":"x"}]} is masked too.
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.key() == "password")
                *it = Recorder::kPasswordMark;
            else
                maskPasswords(*it);
        }
    } else if (value.is_array()) {
        for (json& item : value)
            maskPasswords(item);
    }
}

bool isLoopback(const std::string& address)
{
    // Matches only three textual forms: "::1", any "127." address and its IPv4-mapped
    // "::ffff:127." form.
    return address == "::1" || address.rfind("127.", 0) == 0 || address.rfind("::ffff:127.", 0) == 0;
}

// Accepts only JSON integers: 3.0 and "3" give nothing, and so does 4294967296, which is outside
// int32.
std::optional<int32_t> int32Member(const json& object, const char* name)
{
    const auto it = object.find(name);
    if (it == object.end() || !it->is_number_integer())
        return std::nullopt;
    const auto value = it->get<int64_t>();
    if (value < INT32_MIN || value > INT32_MAX)
        return std::nullopt;
    return static_cast<int32_t>(value);
}

} // namespace

DeviceService::DeviceService(Recorder& recorder) : m_recorder(recorder) {}

DeviceService::~DeviceService()
{
    // Wakes any handler still waiting in a fault's delay before the members go away.
    stop();
}

const char* DeviceService::ratingName(int rating)
{
    // Used both to check a rating and to map a name given to /sim/rate back to its number.
    switch (rating) {
    case 1:
        return "非常满意";
    case 2:
        return "满意";
    case 3:
        return "一般";
    case 4:
        return "不满意";
    default:
        return nullptr;
    }
}

void DeviceService::stop()
{
    {
        // The flag is set under the mutex so that waitOrStop's predicate cannot miss it between
        // its check and its sleep.
        std::lock_guard lock(m_stopMutex);
        m_stopping = true;
    }
    m_stopCondition.notify_all();
}

bool DeviceService::waitOrStop(int delayMs)
{
    std::unique_lock lock(m_stopMutex);
    // The predicate form returns m_stopping, so this is true when the whole delay passed and false
    // once stop was called, even before the wait began.
    return !m_stopCondition.wait_for(lock, std::chrono::milliseconds(delayMs), [this] { return m_stopping; });
}

std::string DeviceService::newSession()
{
    // One generator per handler thread, seeded once, so concurrent calls never share its state.
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    static const char hex[] = "0123456789abcdef";
    std::string id;
    // Two 64-bit draws, each written as 16 hex digits from the low nibble up, give a 32-character
    // id.
    for (int i = 0; i < 2; ++i) {
        uint64_t bits = generator();
        for (int k = 0; k < 16; ++k, bits >>= 4)
            id += hex[bits & 15];
    }
    return id;
}

// Checks each member in turn and returns the first error's text. The empty string means the fault
// was stored, with defaults for every member left out.
std::string DeviceService::addFault(const json& spec)
{
    if (!spec.is_object())
        return "fault must be a JSON object";
    Fault fault;
    const auto method = spec.find("method");
    // "*" is stored like any name; takeFault uses it for methods without a fault of their own.
    if (method == spec.end() || !method->is_string() || method->get_ref<const std::string&>().empty())
        return "fault needs a method name (or \"*\")";
    fault.method = method->get<std::string>();
    if (spec.contains("code")) {
        // A code that is present but null or non-integer is an error, not "no code".
        fault.code = int32Member(spec, "code");
        if (!fault.code)
            return "code must be a 32-bit integer";
    }
    if (const auto text = spec.find("text"); text != spec.end()) {
        if (text->is_string())
            fault.text = text->get<std::string>();
        else if (!text->is_null())
            return "text must be a string or null";
    }
    if (spec.contains("delay_ms")) {
        const auto delay = int32Member(spec, "delay_ms");
        if (!delay || *delay < 0 || *delay > kMaxDelayMs)
            return "delay_ms must be 0 to 600000";
        fault.delayMs = *delay;
    }
    // Both boolean flags share one check through a pointer to the member they set.
    for (const auto& [name, flag] : {std::pair{"drop", &fault.drop}, std::pair{"garbage", &fault.garbage}}) {
        if (const auto it = spec.find(name); it != spec.end()) {
            if (!it->is_boolean())
                return std::string(name) + " must be true or false";
            *flag = it->get<bool>();
        }
    }
    // true means 16 MiB and false means none. An unsigned count up to 2^31 is taken as is.
    if (const auto huge = spec.find("huge"); huge != spec.end()) {
        if (huge->is_boolean())
            fault.hugeBytes = huge->get<bool>() ? kDefaultHugeBytes : 0;
        else if (huge->is_number_unsigned() && huge->get<uint64_t>() <= (1ull << 31))
            fault.hugeBytes = huge->get<size_t>();
        else
            return "huge must be true, false or a byte count";
    }
    if (spec.contains("times")) {
        const auto times = int32Member(spec, "times");
        if (!times || *times < 1)
            return "times must be a positive integer";
        fault.times = *times;
    }
    std::lock_guard lock(m_mutex);
    // At most one fault per method name: a new one replaces the old.
    std::erase_if(m_faults, [&](const Fault& f) { return f.method == fault.method; });
    m_faults.push_back(std::move(fault));
    return {};
}

void DeviceService::clearFaults(const std::string& method)
{
    std::lock_guard lock(m_mutex);
    // An empty name clears every fault, "*" included.
    if (method.empty())
        m_faults.clear();
    else
        std::erase_if(m_faults, [&](const Fault& f) { return f.method == method; });
}

std::optional<DeviceService::Fault> DeviceService::takeFault(const std::string& method)
{
    std::lock_guard lock(m_mutex);
    // An exact name wins over "*".
    auto it = std::find_if(m_faults.begin(), m_faults.end(), [&](const Fault& f) { return f.method == method; });
    if (it == m_faults.end())
        it = std::find_if(m_faults.begin(), m_faults.end(), [](const Fault& f) { return f.method == "*"; });
    if (it == m_faults.end())
        return std::nullopt;
    // Copied before the countdown, so the caller sees the count as it was. With times 2, the first
    // call leaves 1 and the second removes the fault. A fault whose times is not positive stays
    // until cleared.
    Fault fault = *it;
    if (it->times > 0 && --it->times == 0)
        m_faults.erase(it);
    return fault;
}

void DeviceService::registerRoutes(httplib::Server& server)
{
    // Letters only after the prefix. The capture becomes request.matches[1] in handleMethod.
    server.Post(R"(/API/Evaluator/([A-Za-z]+))", [this](const httplib::Request& request, httplib::Response& response) {
        handleMethod(request, response);
    });

    // Test hooks: only from this machine, whatever address the server listens on.
    const auto hook = [](auto body) {
        // Every hook answers 403 to non-loopback peers and 400 to a body that is not an object. An
        // empty error from body gives {"ok":true}.
        return [body](const httplib::Request& request, httplib::Response& response) {
            if (!isLoopback(request.remote_addr)) {
                replyJson(response, {{"error", "only from loopback"}}, 403);
                return;
            }
            // With exceptions off, bad JSON gives a discarded value, which fails is_object.
            json parsed = json::parse(request.body, nullptr, false);
            if (!parsed.is_object()) {
                replyJson(response, {{"error", "body must be a JSON object"}}, 400);
                return;
            }
            const std::string error = body(parsed);
            if (error.empty())
                replyJson(response, {{"ok", true}});
            else
                replyJson(response, {{"error", error}}, 400);
        };
    };
    server.Post("/sim/fault", hook([this](const json& body) -> std::string {
                    // {"clear":true} without a method clears every fault.
                    if (body.value("clear", false)) {
                        clearFaults(body.value("method", std::string()));
                        return {};
                    }
                    return addFault(body);
                }));
    server.Post("/sim/rate", hook([this](const json& body) -> std::string {
                    const auto dev = int32Member(body, "dev");
                    if (!dev)
                        return "dev must be an integer";
                    int rating = 0;
                    // An integer is passed through for rate to check. A name is matched against
                    // the four rating names, and an unknown name leaves 0, which rate rejects.
                    if (const auto value = int32Member(body, "rating"))
                        rating = *value;
                    else if (body.contains("rating") && body["rating"].is_string())
                        for (int r = 1; r <= 4; ++r)
                            if (body["rating"].get<std::string>() == ratingName(r))
                                rating = r;
                    return rate(*dev, rating);
                }));
    server.Get("/sim/state", [this](const httplib::Request& request, httplib::Response& response) {
        if (!isLoopback(request.remote_addr))
            return replyJson(response, {{"error", "only from loopback"}}, 403);
        replyJson(response, stateJson());
    });
}

void DeviceService::handleMethod(const httplib::Request& request, httplib::Response& response)
{
    const std::string method = request.matches[1];
    json args = json::parse(request.body, nullptr, false);
    const bool wellFormed = args.is_object();
    // A body that is not an object is recorded as null args.
    if (!wellFormed)
        args = json();

    // Record first, so that a test sees the call arrive even when a fault holds the reply back.
    std::optional<int32_t> dev;
    // For the record only: Connect's dev comes from its args, other methods look theirs up by
    // session, and an unknown session is recorded with a null dev.
    if (wellFormed) {
        if (method == "Connect") {
            dev = int32Member(args, "dev");
        } else if (const auto session = args.find("session"); session != args.end() && session->is_string()) {
            std::lock_guard lock(m_mutex);
            if (const auto it = m_sessions.find(session->get<std::string>()); it != m_sessions.end())
                dev = it->second;
        }
    }
    json recorded = args;
    if (recorded.is_object())
        recorded.erase("session");
    maskPasswords(recorded);
    m_recorder.record({{"method", method}, {"dev", dev ? json(*dev) : json()}, {"args", recorded}});

    if (std::optional<Fault> fault = takeFault(method)) {
        // The delay holds this handler thread. A stop during it answers kFailed at once.
        if (fault->delayMs > 0 && !waitOrStop(fault->delayMs))
            return replyJson(response, {{"code", kFailed}, {"text", "服务器正在停止"}});
        if (fault->drop) {
            // The header goes out, then the connection closes before the promised body.
            response.set_content_provider(64, kJsonType, [](size_t, size_t, httplib::DataSink&) { return false; });
            return;
        }
        if (fault->garbage) {
            response.set_content("\x01\xff<html>garbage, not JSON {{{", kJsonType);
            return;
        }
        if (fault->hugeBytes > 0) {
            // Sends the opening of a JSON reply and then x's up to hugeBytes, never closing the
            // string or the object. An offset inside the prefix sends the rest of it, and every
            // later call sends up to 64 KiB of x.
            response.set_content_provider(
                fault->hugeBytes, kJsonType, [](size_t offset, size_t length, httplib::DataSink& sink) {
                    static const std::string prefix = "{\"code\":0,\"text\":\"";
                    static const std::string filler(65536, 'x');
                    if (offset < prefix.size())
                        return sink.write(prefix.data() + offset, std::min(length, prefix.size() - offset));
                    return sink.write(filler.data(), std::min(length, filler.size()));
                });
            return;
        }
        // A fault with only a delay, or with nothing set, falls through to the normal handling
        // below.
        if (fault->code) {
            return replyJson(response, {{"code", *fault->code}, {"text", fault->text ? json(*fault->text) : json()}});
        }
    }

    // Checked after faults, so a fault can stand in for a method the simulator does not have.
    if (std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods))
        return replyJson(response, {{"code", kNoSuchMethod}, {"text", "不支持的方法 " + method}}, 404);
    if (!wellFormed)
        return replyJson(response, {{"code", kBadRequest}, {"text", "请求格式错误"}});

    Change change;
    Result result = execute(method, args, change);
    // Only a successful call changes what observers see, and publish runs after execute has
    // released the lock.
    if (result.code == kOk)
        publish(change);
    // extra carries Connect's session id; code and text are always set after it.
    json body = result.extra;
    body["code"] = result.code;
    body["text"] = result.text ? json(*result.text) : json();
    replyJson(response, body);
}

DeviceService::Result DeviceService::execute(const std::string& method, const json& args, Change& change)
{
    // One lock for the whole method, so the session lookup and the device change happen together.
    std::lock_guard lock(m_mutex);
    if (method == "Connect") {
        const auto dev = int32Member(args, "dev");
        if (!dev)
            return {kBadRequest, "设备地址无效"};
        // Each Connect opens a new session. Sessions from earlier Connects are kept and still
        // resolve to their device.
        const std::string session = newSession();
        m_sessions[session] = *dev;
        // The first Connect for an address creates its state. Every other method reaches a device
        // only through a session made here.
        DeviceState& device = m_devices[*dev];
        device.dev = *dev;
        device.connected = true;
        change = {device, method, {}};
        Result result;
        result.extra["session"] = session;
        return result;
    }

    const auto session = args.find("session");
    const auto known =
        session != args.end() && session->is_string() ? m_sessions.find(session->get<std::string>()) : m_sessions.end();
    if (known == m_sessions.end())
        return {kUnknownSession, "会话不存在，请重新连接"};
    DeviceState& device = m_devices[known->second];

    if (method == "Login") {
        const auto login = args.find("login");
        if (login == args.end() || !login->is_string() || login->get_ref<const std::string&>().empty())
            return {kBadRequest, "登录账号为空"};
        if (login->get_ref<const std::string&>().size() > kMaxLoginBytes)
            return {kBadRequest, "登录账号过长"};
        // The password must be a string, but its value is neither checked nor stored.
        if (!args.contains("password") || !args["password"].is_string())
            return {kBadRequest, "缺少密码"};
        device.staff = login->get<std::string>();
        device.paused = false;
        device.screen = DeviceState::Screen::Idle;
    } else if (method == "Logout") {
        // Going off duty twice is not an error: the device ends up where the terminal wants it.
        device.staff.clear();
        device.paused = false;
        device.screen = DeviceState::Screen::Idle;
    } else {
        if (device.staff.empty())
            return {kNotOnDuty, "尚未登录，请先登录"};
        if (method == "Appraise") {
            if (device.paused)
                return {kPaused, "暂停服务中，不能邀请评价"};
            // 30 seconds unless waitAppTimeOut is given; 0 means the prompt never times out.
            int32_t wait = 30;
            if (args.contains("waitAppTimeOut")) {
                const auto value = int32Member(args, "waitAppTimeOut");
                if (!value || *value < 0)
                    return {kBadRequest, "评价等待时间无效"};
                wait = *value;
            }
            device.screen = DeviceState::Screen::Rating;
            device.waitSeconds = wait;
            // waitAppTimeOut 45 gives now + 45 s; 0 gives time_point::max, which no now can pass.
            device.waitUntil = wait > 0 ? std::chrono::steady_clock::now() + std::chrono::seconds(wait)
                                        : std::chrono::steady_clock::time_point::max();
            change.speech.push_back(kRatingPrompt);
        } else if (method == "Pause") {
            device.paused = true;
            device.screen = DeviceState::Screen::Paused;
        } else if (method == "Resume") {
            device.paused = false;
            device.screen = DeviceState::Screen::Idle;
        } else if (method == "Welcome") {
            if (device.paused)
                return {kPaused, "暂停服务中"};
            device.screen = DeviceState::Screen::Welcome;
            change.speech.push_back(kGreeting);
        } else if (method == "Notice") {
            const auto mode = int32Member(args, "mode");
            // Mode 0 shows the notice, 1 only speaks it and 2 does both.
            if (!mode || *mode < 0 || *mode > 2)
                return {kBadRequest, "播报方式无效"};
            const auto text = args.find("text");
            if (text == args.end() || !text->is_string())
                return {kBadRequest, "缺少公告内容"};
            if (text->get_ref<const std::string&>().size() > kMaxNoticeBytes)
                return {kBadRequest, "公告内容过长"};
            if (*mode == 0 || *mode == 2)
                device.notice = text->get<std::string>();
            if (*mode == 1 || *mode == 2)
                change.speech.push_back(text->get<std::string>());
        }
    }
    // The copy is taken after every change above, so observers see the new state.
    change.state = device;
    change.what = method;
    return {};
}

void DeviceService::publish(const Change& change)
{
    if (!m_observer)
        return;
    m_observer->deviceChanged(change.state, change.what);
    // Speech is passed after the state change, in the order execute queued it.
    for (const std::string& text : change.speech)
        m_observer->speak(change.state.dev, text);
}

std::string DeviceService::rate(int32_t dev, int rating)
{
    // The rating is checked before taking the lock; a bad one changes nothing.
    const char* name = ratingName(rating);
    if (!name)
        return "rating must be 1 to 4 or one of 非常满意, 满意, 一般, 不满意";
    Change change;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_devices.find(dev);
        if (it == m_devices.end() || it->second.screen != DeviceState::Screen::Rating)
            return "device is not waiting for a rating";
        DeviceState& device = it->second;
        // An expired prompt goes back to Idle here without a record or a publish.
        if (std::chrono::steady_clock::now() > device.waitUntil) {
            device.screen = DeviceState::Screen::Idle;
            return "the rating prompt has timed out";
        }
        device.screen = DeviceState::Screen::Thanks;
        device.lastRating = rating;
        m_recorder.record(
            {{"event", "Rating"}, {"dev", dev}, {"login", device.staff}, {"rating", rating}, {"ratingText", name}});
        change = {device, "Rating", {}};
    }
    publish(change);
    return {};
}

void DeviceService::ratingTimedOut(int32_t dev)
{
    Change change;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_devices.find(dev);
        // Does nothing once the device has left the rating screen, so a rating that came first
        // wins.
        if (it == m_devices.end() || it->second.screen != DeviceState::Screen::Rating)
            return;
        it->second.screen = DeviceState::Screen::Idle;
        m_recorder.record({{"event", "RatingTimeout"}, {"dev", dev}, {"login", it->second.staff}});
        change = {it->second, "RatingTimeout", {}};
    }
    publish(change);
}

json DeviceService::stateJson() const
{
    // Indexed by the enum's value, so this order must follow DeviceState::Screen's.
    static const char* const screens[] = {"idle", "welcome", "rating", "paused", "thanks"};
    std::lock_guard lock(m_mutex);
    json devices = json::array();
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [dev, device] : m_devices) {
        // False for a prompt that has expired but was not yet closed by rate or ratingTimedOut,
        // even though the screen still says rating.
        const bool waiting = device.screen == DeviceState::Screen::Rating && now <= device.waitUntil;
        devices.push_back({{"dev", dev},
                           {"connected", device.connected},
                           {"staff", device.staff.empty() ? json() : json(device.staff)},
                           {"paused", device.paused},
                           {"screen", screens[static_cast<int>(device.screen)]},
                           {"waitingForRating", waiting},
                           {"waitSeconds", device.waitSeconds},
                           {"notice", device.notice},
                           {"lastRating", device.lastRating}});
    }
    return {{"devices", devices}};
}
