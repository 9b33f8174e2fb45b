#include "device/DeviceService.h"

#include "common/Clock.h"
#include "common/JsonInput.h"
#include "common/Log.h"
#include "common/Recorder.h"
#include "device/CallLog.h"
#include "device/DevicePages.h"
#include "net/JsonReply.h"
#include "protocol/DeviceAuth.h"
#include "protocol/DeviceProtocol.h"
#include "staff/StaffLogin.h"

#include <sodium.h>

#include <algorithm>

using namespace DeviceProtocol;
using JsonInput::int32Member;
using nlohmann::json;

namespace {

constexpr auto kJsonErrors = json::error_handler_t::replace;
constexpr size_t kMaxNoticeBytes = 4096;
constexpr size_t kMaxLoginBytes = 256;
constexpr size_t kMaxPasswordBytes = 1024;
constexpr int64_t kExpiryEveryMs = 60 * 1000;

// The pairing calls name their device and need no session.
bool isPairing(const std::string& method)
{
    return method == "PairBegin" || method == "PairTerminal";
}

const char* const kNotAuthorisedText = "设备未授权：请在本机配对评价器";
const char* const kBadPairCodeText = "配对码无效、已过期或已使用";
// What proves a call is no argument of it: the record and the call events leave it out.
const char* const kProofMembers[] = {"session", "counter", "nonce", "proof", "salt", "terminalKey"};

std::optional<std::string> hexMember(const json& args, const char* name, size_t bytes)
{
    const auto it = args.find(name);
    if (it == args.end() || !it->is_string())
        return std::nullopt;
    return DeviceAuth::unhex(it->get_ref<const std::string&>(), bytes);
}

// What the device says aloud.
const char* const kGreeting = "欢迎光临";
const char* const kRatingPrompt = "请您对本次服务做出评价";
const char* const kPageNotConnectedText = "评价器未连接";

// The record shows what arrived, but never a password: every "password" member, at any depth,
// is replaced by the mark.
void maskPasswords(json& value)
{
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

std::string randomHex(size_t bytes)
{
    std::string raw(bytes, '\0');
    randombytes_buf(raw.data(), raw.size());
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : raw) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

DutySnapshot snapshotOf(const StaffMember& m)
{
    return {m.login, m.workNo, m.name, m.deptCode, m.deptName, m.branch, m.star};
}

} // namespace

DeviceService::DeviceService(Store& store, StaffLogin& login, Recorder& recorder, Clock& clock, CallLog& calls,
                             Settings settings)
    : m_store(store), m_login(login), m_recorder(recorder), m_clock(clock), m_calls(calls), m_settings(settings)
{
    if (!DeviceAuth::init())
        throw std::runtime_error("libsodium cannot start");
}

HttpReply DeviceService::busyReply()
{
    return jsonReply({{"code", kFailed}, {"text", kBusyText}});
}

HttpReply DeviceService::handle(const HttpRequest& request, const std::string& method)
{
    try {
        return answer(receive(request, method), request);
    } catch (const StoreError& e) {
        // The session could not even be looked up: the database is away.
        SiteLog::error("device_call_failed", {{"method", method}, {"error", e.what()}});
        m_metrics.called(method, DeviceMetrics::kBusy);
        return busyReply();
    }
}

DeviceService::Call DeviceService::receive(const HttpRequest& request, const std::string& method)
{
    Call call;
    call.method = method;
    call.args = JsonInput::parseObject(request.body);
    call.wellFormed = call.args.is_object();
    if (!call.wellFormed)
        call.args = json();
    call.at = m_clock.nowMs();

    // The session is looked up once: its device goes into the record and into the call.
    if (call.wellFormed) {
        if (method == "Connect" || isPairing(method)) {
            call.dev = int32Member(call.args, "dev");
        } else if (const auto session = call.args.find("session"); session != call.args.end() && session->is_string()) {
            call.sessionId = session->get<std::string>();
            if (const auto found = m_store.useDeviceSession(call.sessionId, call.at, m_settings.sessionIdleMs)) {
                call.session = *found;
                call.dev = found->dev;
                call.sessionKnown = true;
            }
        }
    }
    call.recorded = call.args;
    if (call.recorded.is_object()) {
        for (const char* member : kProofMembers)
            call.recorded.erase(member);
    }
    maskPasswords(call.recorded);
    if (method == "Login" && call.recorded.is_object()) {
        // A name that is no account's may be a password typed into the wrong field: neither the
        // record nor the call events keep it.
        const auto login = call.recorded.find("login");
        bool known = false;
        try {
            known = login != call.recorded.end() && login->is_string() && m_store.findStaff(login->get<std::string>());
        } catch (const StoreError&) {
        }
        if (login != call.recorded.end() && !known)
            *login = StaffLogin::kUnknownLogin;
    }
    m_recorder.record({{"method", method}, {"dev", call.dev ? json(*call.dev) : json()}, {"args", call.recorded}});
    return call;
}

HttpReply DeviceService::answer(const Call& call, const HttpRequest& request)
{
    const std::string& method = call.method;
    const json& args = call.args;
    const std::optional<int32_t>& dev = call.dev;
    const json& recorded = call.recorded;
    const int64_t now = call.at;

    const auto refused = [&](int32_t code, std::string text, unsigned status = 200) {
        m_metrics.called(method, code);
        return jsonReply({{"code", code}, {"text", std::move(text)}}, status);
    };
    if (std::find(kDeviceMethods.begin(), kDeviceMethods.end(), method) == kDeviceMethods.end())
        return refused(kNoSuchMethod, "不支持的方法 " + method, 404);
    if (!call.wellFormed)
        return refused(kBadRequest, "请求格式错误");
    if (method != "Connect" && !isPairing(method) && !call.sessionKnown)
        return refused(kUnknownSession, "会话不存在，请重新连接");

    Result result;
    std::optional<std::string> dutyLogin;
    try {
        if (std::optional<Result> refusal = authenticate(call, request))
            result = std::move(*refusal);
        else
            result = execute(method, args, dev, request, dutyLogin);
    } catch (const StoreError& e) {
        SiteLog::error("device_call_failed", {{"method", method}, {"error", e.what()}});
        result = {kFailed, std::string("服务器数据库错误，请联系管理员"), json::object()};
    }
    json body = result.extra;
    body["code"] = result.code;
    body["text"] = result.text ? json(*result.text) : json();

    CallEvent event;
    event.at = now;
    event.dev = dev.value_or(0);
    event.method = method;
    event.args = recorded.dump(-1, ' ', false, kJsonErrors);
    event.code = result.code;
    event.text = result.text.value_or("");
    if (dutyLogin) {
        event.staffLogin = *dutyLogin;
    } else if (dev && method != "Connect") {
        // Refused before the device's state was read: read it for the record.
        try {
            const DeviceState state = m_store.deviceState(*dev);
            event.staffLogin = state.duty ? state.duty->login : "";
        } catch (const StoreError&) {
        }
    }
    m_calls.add(std::move(event));
    m_metrics.called(method, result.code);
    HttpReply reply = jsonReply(body);
    if (result.code != kNotAuthorised)
        seal(reply, call, result.replyKey);
    return reply;
}

void DeviceService::seal(HttpReply& reply, const Call& call, const std::string& sessionKey)
{
    // The terminal takes a reply only from the site that holds its key.
    const std::string& key = !sessionKey.empty() ? sessionKey : call.session.macKey;
    if (key.empty())
        return;
    int64_t counter = 0;
    if (call.method != "Connect" && call.args.is_object()) {
        const auto it = call.args.find("counter");
        if (it != call.args.end() && it->is_number_unsigned() && it->get<uint64_t>() <= uint64_t(INT64_MAX))
            counter = int64_t(it->get<uint64_t>());
    }
    reply.headers.emplace_back(DeviceAuth::kMacHeader,
                               DeviceAuth::hex(DeviceAuth::replyMac(key, call.method, counter, reply.body)));
}

std::optional<DeviceService::Result> DeviceService::authenticate(const Call& call, const HttpRequest& request)
{
    if (call.method == "Connect" || isPairing(call.method))
        return std::nullopt;
    const Result refused{kNotAuthorised, std::string(kNotAuthorisedText)};
    if (call.session.macKey.empty()) {
        // A keyless session of a registered device, left from before keys were required.
        if (m_settings.requireKeys && !m_settings.openDevices)
            return refused;
        return std::nullopt;
    }
    const std::optional<std::string> mac = DeviceAuth::unhex(request.header("x-vantrel-mac"), DeviceAuth::kMacBytes);
    const auto counter = call.args.find("counter");
    if (!mac || counter == call.args.end() || !counter->is_number_unsigned() ||
        !DeviceAuth::sameMac(DeviceAuth::callMac(call.session.macKey, call.method, request.body), *mac)) {
        SiteLog::warn("device_call_not_authentic", {{"dev", call.session.dev}, {"peer", request.peer}});
        return refused;
    }
    // The counter is taken only once the MAC holds: a stranger cannot use a session's counter up.
    const auto value = counter->get<uint64_t>();
    if (value > uint64_t(INT64_MAX) || int64_t(value) <= call.session.counter ||
        !m_store.advanceSession(call.sessionId, int64_t(value), call.at)) {
        SiteLog::warn("device_call_replayed", {{"dev", call.session.dev}, {"peer", request.peer}});
        return refused;
    }
    return std::nullopt;
}

DeviceService::Result DeviceService::execute(const std::string& method, const json& args, std::optional<int32_t> dev,
                                             const HttpRequest& request, std::optional<std::string>& dutyLogin)
{
    if (method == "Connect" || isPairing(method)) {
        if (!dev)
            return {kBadRequest, "设备地址无效"};
        if (method == "PairBegin")
            return pairBegin(*dev);
        if (method == "PairTerminal")
            return pairTerminal(*dev, args, request);
        return connect(*dev, args, request);
    }
    return change(*dev, method, args, request, dutyLogin);
}

DeviceService::Result DeviceService::connect(int32_t dev, const json& args, const HttpRequest& request)
{
    const std::optional<Device> device = m_store.findDevice(dev);
    if (!device && !m_settings.openDevices)
        return {kDeviceNotRegistered, "设备未登记：" + std::to_string(dev)};
    const bool proving = args.contains("proof");
    const Result refused{kNotAuthorised, std::string(kNotAuthorisedText)};
    Result result;
    const std::string session = randomHex(16);
    if (!device || device->terminalKey.empty()) {
        // A terminal that proves a key this site does not hold (revoked, or another site's) is not
        // let in keyless behind its back.
        if (proving || (device && m_settings.requireKeys && !m_settings.openDevices))
            return refused;
        if (!request.claimBeforeDeadline())
            return {kFailed, std::string(kBusyText)};
        m_store.createSession(session, dev, m_clock.nowMs());
    } else {
        const std::optional<std::string> nonce = hexMember(args, "nonce", DeviceAuth::kNonceBytes);
        const std::optional<std::string> proof = hexMember(args, "proof", DeviceAuth::kMacBytes);
        if (!nonce || !proof ||
            !DeviceAuth::sameMac(DeviceAuth::connectProof(device->terminalKey, dev, *nonce), *proof))
            return refused;
        const std::string siteNonce = DeviceAuth::randomBytes(DeviceAuth::kNonceBytes);
        result.replyKey = DeviceAuth::sessionKey(device->terminalKey, *nonce, siteNonce);
        if (!request.claimBeforeDeadline())
            return {kFailed, std::string(kBusyText)};
        m_store.createSession(session, dev, m_clock.nowMs(), result.replyKey);
        result.extra["nonce"] = DeviceAuth::hex(siteNonce);
    }
    result.extra["session"] = session;
    return result;
}

DeviceService::Result DeviceService::pairBegin(int32_t dev)
{
    const std::optional<TerminalPairCode> code = m_store.findTerminalPairCode(dev, m_clock.nowMs());
    if (!code)
        return {kNotAuthorised, std::string(kBadPairCodeText)};
    Result result;
    result.extra["salt"] = DeviceAuth::hex(code->salt);
    return result;
}

DeviceService::Result DeviceService::pairTerminal(int32_t dev, const json& args, const HttpRequest& request)
{
    const Result refused{kNotAuthorised, std::string(kBadPairCodeText)};
    const int64_t now = m_clock.nowMs();
    const std::optional<TerminalPairCode> code = m_store.findTerminalPairCode(dev, now);
    const std::optional<std::string> salt = hexMember(args, "salt", DeviceAuth::kSaltBytes);
    const std::optional<std::string> terminalPublic = hexMember(args, "terminalKey", DeviceAuth::kPublicBytes);
    const std::optional<std::string> proof = hexMember(args, "proof", DeviceAuth::kMacBytes);
    if (!code || !salt || *salt != code->salt)
        return refused;
    if (!terminalPublic || !proof ||
        !DeviceAuth::sameMac(DeviceAuth::pairProof(code->codeKey, dev, *salt, *terminalPublic), *proof)) {
        // One wrong proof spends the code: a guess costs the guesser the code, never a second try.
        m_store.redeemTerminalPairCode(dev, *salt, {}, now);
        SiteLog::warn("terminal_pairing_refused", {{"dev", dev}, {"peer", request.peer}});
        return refused;
    }
    const DeviceAuth::KeyPair site = DeviceAuth::newKeyPair();
    const std::optional<std::string> shared = DeviceAuth::siteSharedKey(site, *terminalPublic);
    if (!shared) {
        m_store.redeemTerminalPairCode(dev, *salt, {}, now);
        return refused;
    }
    std::string key = DeviceAuth::deviceKey(code->codeKey, *shared, *terminalPublic, site.publicKey);
    const bool paired = m_store.redeemTerminalPairCode(dev, *salt, key, now);
    Result result;
    if (paired) {
        result.extra["siteKey"] = DeviceAuth::hex(site.publicKey);
        result.extra["confirm"] = DeviceAuth::hex(DeviceAuth::pairConfirm(key, *terminalPublic, site.publicKey));
        SiteLog::info("terminal_paired", {{"dev", dev}, {"peer", request.peer}});
    }
    sodium_memzero(key.data(), key.size());
    return paired ? result : refused;
}

DeviceService::Result DeviceService::change(int32_t dev, const std::string& method, const json& args,
                                            const HttpRequest& request, std::optional<std::string>& dutyLogin)
{
    // The password is checked before the device is locked: hashing takes its time.
    std::optional<StaffMember> member;
    if (method == "Login") {
        const auto login = args.find("login");
        if (login == args.end() || !login->is_string() || login->get_ref<const std::string&>().empty())
            return {kBadRequest, "登录账号为空"};
        if (login->get_ref<const std::string&>().size() > kMaxLoginBytes)
            return {kBadRequest, "登录账号过长"};
        const auto password = args.find("password");
        if (password == args.end() || !password->is_string())
            return {kBadRequest, "缺少密码"};
        if (password->get_ref<const std::string&>().size() > kMaxPasswordBytes)
            return {kLoginRefused, "登录账号或密码错误"};
        const StaffLogin::Result checked =
            m_login.check(login->get<std::string>(), password->get<std::string>(), request.peer, m_clock.nowMs());
        switch (checked.outcome) {
        case StaffLogin::Outcome::Refused:
            return {kLoginRefused, "登录账号或密码错误"};
        case StaffLogin::Outcome::Disabled:
            return {kLoginRefused, "账号已停用"};
        case StaffLogin::Outcome::Throttled:
            return {kLoginRefused, StaffLogin::kThrottledText};
        case StaffLogin::Outcome::Ok:
            member = checked.member;
            break;
        }
    }

    // Staff may log on and off before the tablet is up; what the customer should see needs a page.
    const bool action = method != "Login" && method != "Logout";
    if (action && m_pages && !m_pages->connected(dev))
        return {kPageNotConnected, std::string(kPageNotConnectedText)};

    std::lock_guard lock(m_changeMutex);
    const int64_t now = m_clock.nowMs();
    std::vector<std::string> speech;
    Result refusal;
    // Decides the change from the state as stored, inside the store's transaction; a refusal
    // leaves the device as it was.
    // The store runs it again on a new connection when the database went away under the first run:
    // each run starts from nothing.
    auto edit = [&](DeviceChange& change) -> bool {
        DeviceState& device = change.state;
        speech.clear();
        refusal = {};
        dutyLogin = device.duty ? device.duty->login : "";
        auto refuse = [&](Result result) {
            refusal = std::move(result);
            return false;
        };
        // Inside the transaction, just before the change is decided: a caller that has been told
        // the call failed (it waited for the database past its deadline) finds nothing changed.
        if (!request.claimBeforeDeadline())
            return refuse({kFailed, std::string(kBusyText)});
        // Pause, Logout, Welcome, Login and another Appraise end the prompt that is open.
        auto supersede = [&] {
            if (device.promptId != 0) {
                change.endPrompt = {device.promptId, PromptEnd::Superseded};
                change.durable = true;
                device.promptId = 0;
                device.deadline = 0;
            }
        };

        // A notice belongs to the shift it was sent in: whoever comes on duty next starts without it.
        auto endNotice = [&] {
            device.notice.clear();
            device.noticeUntil = 0;
        };

        if (method == "Login") {
            supersede();
            endNotice();
            device.duty = snapshotOf(*member);
            device.paused = false;
            device.screen = "idle";
        } else if (method == "Logout") {
            // Going off duty twice is not an error: the device ends up where the terminal wants it.
            supersede();
            endNotice();
            device.duty.reset();
            device.paused = false;
            device.screen = "idle";
        } else {
            if (!device.duty)
                return refuse({kNotOnDuty, "尚未登录，请先登录"});
            if (method == "Appraise") {
                if (device.paused)
                    return refuse({kPaused, "暂停服务中，不能邀请评价"});
                int32_t wait = 30;
                if (args.contains("waitAppTimeOut")) {
                    const auto value = int32Member(args, "waitAppTimeOut");
                    if (!value || *value < 0)
                        return refuse({kBadRequest, "评价等待时间无效"});
                    wait = *value;
                }
                supersede();
                device.screen = "rating";
                device.waitSeconds = wait;
                device.deadline = wait > 0 ? now + int64_t(wait) * 1000 : 0;
                change.openPrompt = true;
                speech.push_back(kRatingPrompt);
            } else if (method == "Pause") {
                supersede();
                device.paused = true;
                device.screen = "paused";
            } else if (method == "Resume") {
                device.paused = false;
                device.screen = "idle";
            } else if (method == "Welcome") {
                if (device.paused)
                    return refuse({kPaused, "暂停服务中"});
                supersede();
                device.screen = "welcome";
                speech.push_back(kGreeting);
            } else if (method == "Notice") {
                const auto mode = int32Member(args, "mode");
                if (!mode || *mode < 0 || *mode > 2)
                    return refuse({kBadRequest, "播报方式无效"});
                const auto text = args.find("text");
                if (text == args.end() || !text->is_string())
                    return refuse({kBadRequest, "缺少公告内容"});
                if (text->get_ref<const std::string&>().size() > kMaxNoticeBytes)
                    return refuse({kBadRequest, "公告内容过长"});
                int32_t expire = 0;
                if (args.contains("expireSeconds")) {
                    const auto value = int32Member(args, "expireSeconds");
                    if (!value || *value < 0)
                        return refuse({kBadRequest, "公告有效时间无效"});
                    expire = *value;
                }
                // A notice that is only spoken leaves the banner as it is.
                if (*mode == 0 || *mode == 2) {
                    device.notice = text->get<std::string>();
                    device.noticeUntil = expire > 0 ? now + int64_t(expire) * 1000 : 0;
                }
                if (*mode == 1 || *mode == 2)
                    speech.push_back(text->get<std::string>());
            }
        }
        return true;
    };
    const std::optional<DeviceState> stored = m_store.changeDevice(dev, now, edit);
    if (!stored)
        return refusal;
    dutyLogin = stored->duty ? stored->duty->login : "";
    announce(*stored, speech);
    return {};
}

void DeviceService::announce(const DeviceState& state, const std::vector<std::string>& speech)
{
    // What the customer sees is the pages'; the call itself is in the call events.
    for (const std::string& text : speech)
        m_recorder.record({{"event", "Speak"}, {"dev", state.dev}, {"text", text}});
    if (m_pages)
        m_pages->show(state, speech);
}

DeviceState DeviceService::state(int32_t dev)
{
    return m_store.deviceState(dev);
}

const RatingScale& DeviceService::promptScale(int32_t dev)
{
    return RatingScale::stored(m_store.deviceState(dev).promptScale);
}

DeviceService::RateResult DeviceService::rate(int32_t dev, int rating, std::string ratingId, int64_t promptId)
{
    if (ratingId.empty())
        ratingId = randomHex(16);
    if (ratingId.size() > 128)
        return {"rating id too long"};

    // The prompt named is read before the device is held (edit must not call the store), and only
    // when it is not the device's open one: a prompt that has ended stays as it ended. One read
    // as open but found not to be the device's prompt any more has ended meanwhile: read again.
    std::optional<PromptRecord> prompt;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (const auto stored = m_store.findRating(ratingId)) {
            if (stored->dev != dev || stored->rating != rating)
                return {"the rating id is taken by another rating"};
            return {"", true, stored->late};
        }
        enum class Outcome
        {
            Stored,
            Refused,
            ReadPrompt,
        } outcome = Outcome::Stored;
        std::string refusal;
        RatingRow row;
        const RatingLevel* level = nullptr;
        auto edit = [&](DeviceChange& change) {
            DeviceState& device = change.state;
            const int64_t now = change.at;
            outcome = Outcome::Stored; // a run again on a new connection decides afresh
            auto refuse = [&](std::string text) {
                refusal = std::move(text);
                outcome = Outcome::Refused;
                return false;
            };
            const int64_t target = promptId != 0 ? promptId : device.promptId;
            if (target == 0)
                return refuse("device is not waiting for a rating");
            // A level of the prompt's own scale, whatever the device's branch has now.
            auto inScale = [&](int scale) {
                const RatingScale& levels = RatingScale::stored(scale);
                level = levels.level(rating);
                if (!level)
                    refuse("rating must be " + levels.choicesText());
                return level != nullptr;
            };
            change.durable = true;
            if (device.promptId == target) {
                if (!inScale(device.promptScale))
                    return false;
                row = {ratingId, target, dev, rating, false, now, device.promptScale};
                if (device.deadline == 0 || now <= device.deadline + m_settings.ratingGraceMs) {
                    change.endPrompt = {target, PromptEnd::Rated};
                    device.promptId = 0;
                    device.deadline = 0;
                    device.screen = "thanks";
                    device.lastRating = rating;
                    device.lastRatingScale = device.promptScale;
                    device.lastRatingAt = now;
                    change.rating = row;
                    return true;
                }
                if (promptId == 0)
                    return refuse("the rating prompt has timed out");
                // A rating for a prompt whose time is up (a page that was cut off while the
                // customer pressed): kept, but not counted.
                change.endPrompt = {target, PromptEnd::Timeout};
                device.promptId = 0;
                device.deadline = 0;
                device.screen = "idle";
            } else {
                if (!prompt || prompt->id != target || prompt->end.empty()) {
                    outcome = Outcome::ReadPrompt;
                    return false;
                }
                if (prompt->dev != dev)
                    return refuse("no such prompt on this device");
                if (prompt->end != promptEndName(PromptEnd::Timeout))
                    return refuse("the prompt is over");
                if (!inScale(prompt->scale))
                    return false;
                row = {ratingId, target, dev, rating, false, now, prompt->scale};
            }
            row.late = true;
            change.rating = row;
            return true;
        };
        const std::optional<DeviceState> stored = m_store.changeDevice(dev, m_clock.nowMs(), edit);
        if (outcome == Outcome::Refused)
            return {refusal};
        if (outcome == Outcome::Stored && !stored)
            return {"the prompt has its late rating already"};
        if (outcome == Outcome::ReadPrompt) {
            prompt = m_store.findPrompt(promptId);
            if (!prompt || prompt->dev != dev)
                return {"no such prompt on this device"};
            continue;
        }
        m_recorder.record({{"event", "Rating"},
                           {"dev", dev},
                           {"login", stored->duty ? stored->duty->login : ""},
                           {"rating", rating},
                           {"ratingText", level->name},
                           {"ratingId", ratingId},
                           {"late", row.late}});
        m_metrics.ratingStored(row.late);
        if (!row.late)
            announce(*stored, {});
        return {"", false, row.late};
    }
    return {"the device is changing too fast to rate, try again"};
}

void DeviceService::endDuty(const std::string& login)
{
    for (const DeviceState& state : m_store.endDuty(login, m_clock.nowMs())) {
        m_recorder.record({{"event", "OffDuty"}, {"dev", state.dev}, {"login", login}});
        announce(state, {});
    }
}

void DeviceService::sweep()
{
    const int64_t now = m_clock.nowMs();
    for (const auto& [dev, promptId] : m_store.promptsDueBefore(now - m_settings.ratingGraceMs)) {
        // Every instance sweeps: the one that holds the device first ends the prompt, the others
        // find it ended and change nothing.
        const std::optional<DeviceState> stored = m_store.changeDevice(dev, now, [&](DeviceChange& change) {
            if (change.state.promptId != promptId)
                return false;
            change.durable = true;
            change.endPrompt = {promptId, PromptEnd::Timeout};
            change.state.promptId = 0;
            change.state.deadline = 0;
            change.state.screen = "idle";
            return true;
        });
        if (!stored) {
            // Open in the prompts but not the device's prompt: nothing shows it, it only ends.
            if (const auto prompt = m_store.findPrompt(promptId); prompt && prompt->end.empty()) {
                m_store.changeDevice(dev, now, [&](DeviceChange& change) {
                    change.durable = true;
                    change.endPrompt = {promptId, PromptEnd::Timeout};
                    return true;
                });
            }
            continue;
        }
        m_recorder.record(
            {{"event", "RatingTimeout"}, {"dev", dev}, {"login", stored->duty ? stored->duty->login : ""}});
        announce(*stored, {});
    }
    if (now - m_lastExpiry >= kExpiryEveryMs) {
        m_lastExpiry = now;
        const int expired = m_store.expireSessions(now - m_settings.sessionIdleMs);
        if (expired > 0)
            SiteLog::info("sessions_expired", {{"count", expired}});
    }
}
