#include "EvaluatorClient.h"

#include "VantrelEvaluator.h"
#include "protocol/DeviceProtocol.h"

#include <curl/curl.h>

#include <cstring>
#include <mutex>
#include <new>

using namespace DeviceProtocol;

namespace {

constexpr auto kJsonErrors = nlohmann::json::error_handler_t::replace;

struct ReplyBuffer
{
    std::string data;
    bool tooLarge = false;
};

size_t collectReply(char* data, size_t size, size_t count, void* user)
{
    auto* reply = static_cast<ReplyBuffer*>(user);
    const size_t length = size * count;
    // Returning short makes curl abort the transfer: a server that streams without end cannot
    // make the terminal hold more than the limit.
    if (reply->data.size() + length > kMaxReplyBytes) {
        reply->tooLarge = true;
        return 0;
    }
    reply->data.append(data, length);
    return length;
}

void appendJsonString(std::string& out, std::string_view text)
{
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            out += "\\u00";
            out += hex[u >> 4];
            out += hex[u & 15];
        } else {
            out += c;
        }
    }
    out += '"';
}

bool validHost(const std::string& host)
{
    if (host.empty() || host.size() > 253)
        return false;
    for (const char c : host) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (!ok)
            return false;
    }
    return host.front() != '-' && host.front() != '.';
}

void curlGlobalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

EvaluatorClient::EvaluatorClient()
{
    curlGlobalInit();
    m_curl = curl_easy_init();
    if (!m_curl)
        throw std::bad_alloc();
    for (const char* header :
         {"Content-Type: application/json; charset=utf-8", "Accept: application/json", "Expect:"}) {
        curl_slist* next = curl_slist_append(m_headers, header);
        if (!next) {
            curl_slist_free_all(m_headers);
            curl_easy_cleanup(m_curl);
            throw std::bad_alloc();
        }
        m_headers = next;
    }
}

EvaluatorClient::~EvaluatorClient()
{
    leaveDuty();
    curl_easy_cleanup(m_curl);
    curl_slist_free_all(m_headers);
}

std::string EvaluatorClient::endpoint() const
{
    return m_host + ":" + std::to_string(m_port);
}

void EvaluatorClient::leaveDuty()
{
    m_password.clear();
    m_loginName.clear();
}

int32_t EvaluatorClient::failWithText(int32_t result, std::string text)
{
    m_lastError.kind = VE_VALUE_TEXT;
    m_lastError.integer = 0;
    m_lastError.text = std::move(text);
    return result;
}

int32_t EvaluatorClient::finish(const Outcome& outcome)
{
    switch (outcome.transport) {
    case Transport::Reply:
        if (outcome.code == kOk)
            return kOk;
        if (outcome.text)
            return failWithText(outcome.code, *outcome.text);
        m_lastError = LastErrorValue{};
        return outcome.code;
    case Transport::Timeout:
        // The protocol's rule: no answer in time is a failure without a reason.
        m_lastError = LastErrorValue{};
        return kResultTimeout;
    case Transport::Unreachable:
        return failWithText(kResultUnreachable, outcome.detail);
    case Transport::Lost:
        return failWithText(kResultConnectionLost, outcome.detail);
    case Transport::BadReply:
        return failWithText(kResultBadReply, outcome.detail);
    }
    return failWithText(kResultBadReply, outcome.detail);
}

EvaluatorClient::Outcome EvaluatorClient::post(const char* method, const std::string& body, Clock::time_point deadline)
{
    Outcome outcome;
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (remaining <= 0) {
        outcome.transport = Transport::Timeout;
        return outcome;
    }
    const std::string url = "http://" + endpoint() + kPathPrefix + method;
    ReplyBuffer reply;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    curl_easy_reset(m_curl);
    // One connection per call. A reused connection that the server has dropped makes curl send
    // the request again on its own, which would hide a server that died mid-call and could
    // repeat a call the server had carried out; a counter terminal makes too few calls for the
    // extra connect to matter.
    curl_easy_setopt(m_curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(m_curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(m_curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(m_curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(m_curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(m_curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(m_curl, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining));
    curl_easy_setopt(m_curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(remaining));
    curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, m_headers);
    curl_easy_setopt(m_curl, CURLOPT_POST, 1L);
    curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, collectReply);
    curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(m_curl, CURLOPT_ERRORBUFFER, errorBuffer);
    const CURLcode rc = curl_easy_perform(m_curl);
    // The request body may hold the password; curl must not keep a pointer to it.
    curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(m_curl, CURLOPT_ERRORBUFFER, nullptr);

    if (rc != CURLE_OK) {
        switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
            outcome.transport = Transport::Timeout;
            break;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
            outcome.transport = Transport::Unreachable;
            outcome.detail = "无法连接通讯服务器 " + endpoint();
            break;
        case CURLE_WRITE_ERROR:
            if (reply.tooLarge) {
                outcome.transport = Transport::BadReply;
                outcome.detail = "通讯服务器的回复过大 " + endpoint();
                break;
            }
            [[fallthrough]];
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
            outcome.transport = Transport::Lost;
            outcome.detail = "与通讯服务器的连接中断 " + endpoint();
            break;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
            outcome.transport = Transport::BadReply;
            outcome.detail = "通讯服务器的回复无法识别 " + endpoint();
            break;
        default:
            outcome.transport = Transport::Lost;
            outcome.detail = "与通讯服务器通讯失败 " + endpoint() + "（" +
                             (errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc)) + "）";
            break;
        }
        return outcome;
    }

    long status = 0;
    curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
        outcome.transport = Transport::BadReply;
        outcome.detail = "通讯服务器无法处理 " + std::string(method) + "（HTTP " + std::to_string(status) + "）";
        return outcome;
    }
    nlohmann::json parsed = nlohmann::json::parse(reply.data, nullptr, false);
    const auto badShape = [&] {
        outcome.transport = Transport::BadReply;
        outcome.detail = "通讯服务器的回复无法识别 " + endpoint();
        return outcome;
    };
    if (parsed.is_discarded() || !parsed.is_object())
        return badShape();
    const auto code = parsed.find("code");
    if (code == parsed.end() || !code->is_number_integer())
        return badShape();
    const auto value = code->get<int64_t>();
    if (value < INT32_MIN || value > INT32_MAX)
        return badShape();
    outcome.code = static_cast<int32_t>(value);
    if (const auto text = parsed.find("text"); text != parsed.end()) {
        if (text->is_string())
            outcome.text = text->get<std::string>();
        else if (!text->is_null())
            return badShape();
    }
    outcome.body = std::move(parsed);
    return outcome;
}

EvaluatorClient::Outcome EvaluatorClient::exchange(const char* method, nlohmann::json args, const SecretText* password,
                                                   Clock::time_point deadline)
{
    if (!m_session.empty())
        args["session"] = m_session;
    std::string body = args.dump(-1, ' ', false, kJsonErrors);
    if (!password)
        return post(method, body, deadline);

    // The password is spliced in by hand into a buffer reserved up front: no reallocation
    // leaves a stray copy in freed memory, and the one copy is wiped after the call.
    std::string withSecret;
    withSecret.reserve(body.size() + 16 + 6 * password->view().size());
    withSecret.append(body, 0, body.size() - 1);
    if (body.size() > 2)
        withSecret += ',';
    withSecret += "\"password\":";
    appendJsonString(withSecret, password->view());
    withSecret += '}';
    Outcome outcome = post(method, withSecret, deadline);
    explicit_bzero(withSecret.data(), withSecret.size());
    return outcome;
}

int32_t EvaluatorClient::openSession(Clock::time_point deadline, bool relogin)
{
    m_session.clear();
    Outcome opened = exchange("Connect", {{"dev", m_dev}}, nullptr, deadline);
    if (opened.transport != Transport::Reply || opened.code != kOk)
        return finish(opened);
    const auto session = opened.body.find("session");
    if (session == opened.body.end() || !session->is_string() || session->get_ref<const std::string&>().empty() ||
        session->get_ref<const std::string&>().size() > 256)
        return failWithText(kResultBadReply, "通讯服务器的回复无法识别 " + endpoint());
    m_session = session->get<std::string>();

    if (relogin && !m_password.empty()) {
        Outcome again = exchange("Login", {{"login", m_loginName}}, &m_password, deadline);
        if (again.transport != Transport::Reply || again.code != kOk)
            return finish(again);
    }
    return kOk;
}

int32_t EvaluatorClient::invoke(const char* method, nlohmann::json args, const SecretText* password, bool relogin)
{
    if (m_host.empty())
        return failWithText(kResultNotConnected, "尚未连接通讯服务器");
    // One deadline for the whole call, reconnection included: Timeout bounds what the operator waits.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(m_timeoutMs);
    if (m_session.empty()) {
        if (const int32_t result = openSession(deadline, relogin))
            return result;
    }
    Outcome outcome = exchange(method, args, password, deadline);
    if (outcome.transport == Transport::Reply && outcome.code == kUnknownSession) {
        // The server was restarted (or dropped us): the call was not carried out, so it is safe
        // to open a new session and make it once more.
        if (const int32_t result = openSession(deadline, relogin))
            return result;
        outcome = exchange(method, std::move(args), password, deadline);
    }
    return finish(outcome);
}

int32_t EvaluatorClient::connect(const std::string& address, int32_t port, int32_t dev)
{
    m_session.clear();
    m_host.clear();
    if (!validHost(address))
        return failWithText(kResultBadAddress, "通讯服务器地址无效：" + address);
    if (port <= 0 || port > 65535)
        return failWithText(kResultBadAddress, "通讯服务器端口无效：" + std::to_string(port));
    m_host = address;
    m_port = port;
    m_dev = dev;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(m_timeoutMs);
    return openSession(deadline, true);
}

int32_t EvaluatorClient::login(const std::string& loginName, const char* password)
{
    SecretText secret;
    secret.assign(password);
    const int32_t result = invoke("Login", {{"login", loginName}}, &secret, false);
    leaveDuty();
    if (result == kOk) {
        m_loginName = loginName;
        m_password.assign(password);
    }
    return result;
}

int32_t EvaluatorClient::logout()
{
    // Off duty as far as this terminal is concerned, whatever the server answers: the password
    // is not kept a moment longer.
    leaveDuty();
    return invoke("Logout", nlohmann::json::object(), nullptr, false);
}

int32_t EvaluatorClient::appraise(int32_t arg)
{
    return invoke("Appraise", {{"arg", arg}, {"waitAppTimeOut", m_waitAppSeconds}}, nullptr, true);
}

int32_t EvaluatorClient::pause(int32_t arg)
{
    return invoke("Pause", {{"arg", arg}}, nullptr, true);
}

int32_t EvaluatorClient::resume()
{
    return invoke("Resume", nlohmann::json::object(), nullptr, true);
}

int32_t EvaluatorClient::welcome(int32_t arg)
{
    return invoke("Welcome", {{"arg", arg}}, nullptr, true);
}

int32_t EvaluatorClient::notice(int32_t mode, const std::string& text)
{
    return invoke("Notice", {{"mode", mode}, {"text", text}}, nullptr, true);
}
