/*
 * Speaks the device protocol as JSON over plain HTTP POST with libcurl, using a fresh connection
 * for every call. Each device method goes through invoke. It opens a session with Connect when
 * none exists, logging in again with the kept password where asked, then sends the call through
 * exchange and post, and retries once after kUnknownSession, all within one deadline. When a
 * device key file written by pairDevice is present, Connect carries a proof and the reply must
 * prove the site. A derived session key then MACs each call and each reply against a rising
 * counter. finish turns every outcome into a result code and the LastError value.
 */
#include "EvaluatorClient.h"

#include "VantrelEvaluator.h"
#include "protocol/DeviceAuth.h"
#include "protocol/DeviceProtocol.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>

using namespace DeviceProtocol;

namespace {

// Invalid UTF-8 in a text is replaced when dumped instead of making dump throw.
constexpr auto kJsonErrors = nlohmann::json::error_handler_t::replace;

// Filled by both curl callbacks during one post. tooLarge tells an abort by collectReply apart
// from other write errors.
struct ReplyBuffer
{
    std::string data;
    bool tooLarge = false;
    std::string mac; // the MAC header's value as sent
};

// Picks the reply's MAC header out of the header lines curl hands over one by one.
size_t collectHeader(char* data, size_t size, size_t count, void* user)
{
    auto* reply = static_cast<ReplyBuffer*>(user);
    const size_t length = size * count;
    const std::string_view line(data, length);
    const std::string_view name = DeviceAuth::kMacHeader;
    // Matched case-insensitively, with the name followed directly by a colon. A line such as
    // "Name:  ab12 \r\n" yields "ab12".
    if (line.size() > name.size() && line[name.size()] == ':' &&
        strncasecmp(line.data(), name.data(), name.size()) == 0) {
        std::string_view value = line.substr(name.size() + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
            value.remove_suffix(1);
        reply->mac.assign(value);
    }
    // Returning anything but the full length would make curl abort the transfer.
    return length;
}

// The key file's texts name the file, never what is in it.
const std::string kKeyFile = DeviceAuth::kKeyFileName;
// loadKey reads one byte beyond this limit to tell a file that is too large from one that just
// fits.
constexpr size_t kMaxKeyFileBytes = 4096;

std::string keyFileError(const std::string& what)
{
    return "设备密钥文件" + what + "：" + kKeyFile;
}

// Writes the key file whole or not at all: a temporary file of mode 0600, synced, renamed over.
std::string writeKeyFile(const std::string& contents)
{
    const std::string temporary = kKeyFile + ".tmp";
    // O_NOFOLLOW makes a symlink at the temporary name fail the open instead of being written
    // through.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::strerror(errno);
    // errno is read at the call site, before close and unlink can change it.
    auto fail = [&](int error) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return std::string(std::strerror(error));
    };
    // A file left there before with another mode gets this one.
    if (::fchmod(fd, 0600) != 0)
        return fail(errno);
    size_t written = 0;
    while (written < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of zero bytes is reported as EIO rather than retried, so the loop cannot spin
        // forever.
        if (n <= 0)
            return fail(n < 0 ? errno : EIO);
        written += size_t(n);
    }
    // Synced before the rename, so the name never points at a file whose contents are not yet on
    // disk.
    if (::fsync(fd) != 0)
        return fail(errno);
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return std::strerror(error);
    }
    if (::rename(temporary.c_str(), kKeyFile.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return std::strerror(error);
    }
    // Syncs the directory so the rename itself persists; a failure here is ignored, as the file is
    // already in place.
    if (const int dir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    // An empty text means success; pairDevice tests error.empty().
    return {};
}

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
    // Letters, digits, dots and hyphens only, 253 at most, so nothing beyond a host name can reach
    // the URL built in post. IPv6 literals are refused too.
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
    // curl_global_init must run once per process before any handle is made; call_once does this
    // even when several instances are created.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

// keys decides whether loadKey reads the key file at all. Each failure frees what was built so far
// before throwing, since the destructor does not run for a constructor that throws.
EvaluatorClient::EvaluatorClient(bool keys) : m_keys(keys)
{
    if (!DeviceAuth::init())
        throw std::runtime_error("libsodium cannot start");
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

// With the password empty, openSession does not log in again after a reconnect.
void EvaluatorClient::leaveDuty()
{
    m_password.clear();
    m_loginName.clear();
}

// Returns result unchanged, so a caller can fail in a single return statement.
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
        // A success returns without touching LastError. A failing server code is passed through as
        // the result, with the server's text as LastError, or Null when it gave none.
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
    // Reached only for a transport value outside the cases above.
    return failWithText(kResultBadReply, outcome.detail);
}

EvaluatorClient::Outcome EvaluatorClient::post(const char* method, const std::string& body, Clock::time_point deadline,
                                               int64_t counter)
{
    Outcome outcome;
    // For example, a deadline 1200 ms away sets both the total and the connect timeout to 1200 ms.
    // A deadline already past ends as Timeout without sending.
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (remaining <= 0) {
        outcome.transport = Transport::Timeout;
        return outcome;
    }
    const std::string url = "http://" + endpoint() + kPathPrefix + method;
    ReplyBuffer reply;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    // A keyed session's call carries its MAC in a header of its own: the body stays as the
    // protocol's JSON.
    const bool keyed = !m_sessionKey.view().empty();
    curl_slist* headers = m_headers;
    curl_slist* macHeader = nullptr;
    if (keyed) {
        const std::string line = std::string(DeviceAuth::kMacHeader) + ": " +
                                 DeviceAuth::hex(DeviceAuth::callMac(m_sessionKey.view(), method, body));
        // A copy of the shared headers plus the MAC line, so m_headers is never changed; the copy
        // is freed after the transfer.
        for (curl_slist* h = m_headers; h; h = h->next) {
            curl_slist* next = curl_slist_append(macHeader, h->data);
            if (!next) {
                curl_slist_free_all(macHeader);
                throw std::bad_alloc();
            }
            macHeader = next;
        }
        curl_slist* next = curl_slist_append(macHeader, line.c_str());
        if (!next) {
            curl_slist_free_all(macHeader);
            throw std::bad_alloc();
        }
        headers = macHeader = next;
    }

    // Clears every option of the previous call, which is why all of them, callbacks included, are
    // set again below.
    curl_easy_reset(m_curl);
    // One connection per call. A reused connection that the server has dropped makes curl send
    // the request again on its own, which would hide a server that died mid-call and could
    // repeat a call the server had carried out; a counter terminal makes too few calls for the
    // extra connect to matter.
    curl_easy_setopt(m_curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(m_curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str());
    // Plain HTTP only, no proxy and no redirects: the request can only go to the validated host
    // and port.
    curl_easy_setopt(m_curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(m_curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(m_curl, CURLOPT_NOPROXY, "*");
    // Without NOSIGNAL, curl may use signals to time out name lookups, which is not usable in a
    // multithreaded process.
    curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(m_curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(m_curl, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining));
    curl_easy_setopt(m_curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(remaining));
    curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(m_curl, CURLOPT_POST, 1L);
    curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // A reply that says in its header it is larger than the limit is refused there, before its
    // body is waited for; one without a length is cut off at the limit by collectReply.
    curl_easy_setopt(m_curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxReplyBytes));
    curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, collectReply);
    curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(m_curl, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(m_curl, CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(m_curl, CURLOPT_ERRORBUFFER, errorBuffer);
    const CURLcode rc = curl_easy_perform(m_curl);
    // The request body may hold the password; curl must not keep a pointer to it.
    curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, nullptr);
    // errorBuffer and the copied header list die when this call returns, so the handle must not
    // keep pointers to them.
    curl_easy_setopt(m_curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(macHeader);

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
        // The MAXFILESIZE refusal shares the tooLarge branch. A WRITE_ERROR without tooLarge falls
        // through and counts as a lost connection.
        case CURLE_FILESIZE_EXCEEDED:
            reply.tooLarge = true;
            [[fallthrough]];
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
    // Any status but 200 is a bad reply; a 404 gives a detail ending in "(HTTP 404)".
    if (status != 200) {
        outcome.transport = Transport::BadReply;
        outcome.detail = "通讯服务器无法处理 " + std::string(method) + "（HTTP " + std::to_string(status) + "）";
        return outcome;
    }
    // Parsed without exceptions: text that is not JSON becomes a discarded value.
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
    // Out of range is refused, not truncated; 4294967296 would otherwise wrap to 0, which reads as
    // success.
    if (value < INT32_MIN || value > INT32_MAX)
        return badShape();
    outcome.code = static_cast<int32_t>(value);
    // text may be absent or null; any type other than a string makes the whole reply bad.
    if (const auto text = parsed.find("text"); text != parsed.end()) {
        if (text->is_string())
            outcome.text = text->get<std::string>();
        else if (!text->is_null())
            return badShape();
    }
    // A missing or malformed MAC header leaves replyMac empty, which fails the comparison in a
    // keyed session.
    outcome.replyMac = DeviceAuth::unhex(reply.mac, DeviceAuth::kMacBytes).value_or(std::string());
    // In a keyed session only the site that holds the key answers. It cannot MAC a refusal of the
    // session itself (unknown, or not authentic), which then ends the call as it is.
    if (keyed && outcome.code != kUnknownSession && outcome.code != kNotAuthorised &&
        !DeviceAuth::sameMac(DeviceAuth::replyMac(m_sessionKey.view(), method, counter, reply.data),
                             outcome.replyMac)) {
        if (outcome.code == kFailed) {
            // The site's deadline answers a call it could not serve in time before the session
            // is looked up, so without a MAC. Such an answer changes nothing; its text is the
            // protocol's own rather than one taken from an unproven peer.
            outcome.text = kServerBusyText;
            return outcome;
        }
        outcome.transport = Transport::BadReply;
        outcome.detail = "通讯服务器的回复未通过验证 " + endpoint();
        return outcome;
    }
    // rawBody is kept because openSession checks Connect's MAC over the exact bytes received.
    outcome.rawBody = std::move(reply.data);
    outcome.body = std::move(parsed);
    return outcome;
}

EvaluatorClient::Outcome EvaluatorClient::exchange(const char* method, nlohmann::json args, const SecretText* password,
                                                   Clock::time_point deadline)
{
    // Counter 0 goes with unkeyed calls. A keyed session counts from 1 after Connect, and a
    // retried call gets a new number.
    int64_t counter = 0;
    if (!m_session.empty())
        args["session"] = m_session;
    if (!m_sessionKey.view().empty())
        args["counter"] = counter = ++m_counter;
    std::string body = args.dump(-1, ' ', false, kJsonErrors);
    if (!password)
        return post(method, body, deadline, counter);

    // The password is spliced in by hand into a buffer reserved up front: no reallocation
    // leaves a stray copy in freed memory, and the one copy is wiped after the call.
    std::string withSecret;
    withSecret.reserve(body.size() + 16 + 6 * password->view().size());
    // Drops the closing brace. "{}" takes no comma and gives {"password":"..."}, while
    // {"login":"a"} gives {"login":"a","password":"..."}. The MAC in post is taken over this full
    // body.
    withSecret.append(body, 0, body.size() - 1);
    if (body.size() > 2)
        withSecret += ',';
    withSecret += "\"password\":";
    appendJsonString(withSecret, password->view());
    withSecret += '}';
    Outcome outcome = post(method, withSecret, deadline, counter);
    explicit_bzero(withSecret.data(), withSecret.size());
    return outcome;
}

int32_t EvaluatorClient::loadKey()
{
    m_deviceKey.clear();
    // With keys off, the terminal always speaks keyless, whatever file is there.
    if (!m_keys)
        return kOk;
    const int fd = ::open(kKeyFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Not paired: the terminal speaks keyless, and a site that wants a key says so.
        if (errno == ENOENT)
            return kOk;
        return failWithText(kResultKeyFile, keyFileError("无法读取") + "（" + std::strerror(errno) + "）");
    }
    // One byte over the limit: a file that fills the buffer is too large and is rejected as
    // damaged below.
    std::string contents(kMaxKeyFileBytes + 1, '\0');
    size_t size = 0;
    struct stat info;
    const bool opened = ::fstat(fd, &info) == 0;
    // Saved at once, since close can change errno before the message is built.
    const int statError = errno;
    // Mode and owner are checked before reading, so a key file others may read is never loaded.
    // Mode 0640 gives 040 and is refused; 0600 passes.
    if (opened && S_ISREG(info.st_mode) && (info.st_mode & 077) == 0 && info.st_uid == ::geteuid()) {
        while (size < contents.size()) {
            const ssize_t n = ::read(fd, contents.data() + size, contents.size() - size);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            size += size_t(n);
        }
    }
    ::close(fd);
    const auto wipe = [&] { explicit_bzero(contents.data(), contents.size()); };
    if (!opened) {
        wipe();
        return failWithText(kResultKeyFile, keyFileError("无法读取") + "（" + std::strerror(statError) + "）");
    }
    if (!S_ISREG(info.st_mode)) {
        wipe();
        return failWithText(kResultKeyFile, keyFileError("不是普通文件"));
    }
    // A key that others on the machine may read is no proof of this terminal any more.
    if ((info.st_mode & 077) != 0 || info.st_uid != ::geteuid()) {
        wipe();
        return failWithText(kResultKeyFile, keyFileError("的权限不对（应属本用户，权限 0600）"));
    }
    // Parses only the bytes actually read, not the zero padding.
    nlohmann::json parsed = nlohmann::json::parse(std::string_view(contents.data(), size), nullptr, false);
    wipe();
    const auto dev = parsed.is_object() ? parsed.find("dev") : parsed.end();
    const auto key = parsed.is_object() ? parsed.find("key") : parsed.end();
    std::optional<std::string> raw;
    if (size <= kMaxKeyFileBytes && dev != parsed.end() && dev->is_number_integer() && key != parsed.end() &&
        key->is_string())
        raw = DeviceAuth::unhex(key->get_ref<const std::string&>(), DeviceAuth::kKeyBytes);
    // Also wipes the hex key held inside the parsed JSON, not just the file buffer.
    if (key != parsed.end() && key->is_string())
        explicit_bzero(key->get_ref<std::string&>().data(), key->get_ref<std::string&>().size());
    if (!raw)
        return failWithText(kResultKeyFile, keyFileError("已损坏") + "，请重新配对");
    // Reached only when raw was set, which required dev to be an integer.
    if (dev->get<int64_t>() != m_dev) {
        explicit_bzero(raw->data(), raw->size());
        return failWithText(kResultKeyFile, keyFileError("属于设备 " + std::to_string(dev->get<int64_t>()) +
                                                         "，本机设备号为 " + std::to_string(m_dev)) +
                                                "，请重新配对");
    }
    m_deviceKey.assign(*raw);
    explicit_bzero(raw->data(), raw->size());
    return kOk;
}

int32_t EvaluatorClient::openSession(Clock::time_point deadline, bool relogin)
{
    // Cleared first, so a failed Connect leaves no stale session and the next invoke opens a new
    // one.
    m_session.clear();
    m_sessionKey.clear();
    m_counter = 0;
    // Read again at every Connect, so a key written by pairDevice takes effect at the next
    // session.
    if (const int32_t result = loadKey())
        return result;
    nlohmann::json args = {{"dev", m_dev}};
    std::string nonce;
    if (!m_deviceKey.view().empty()) {
        // A fresh nonce at every Connect, so one proof cannot be replayed for another session.
        nonce = DeviceAuth::randomBytes(DeviceAuth::kNonceBytes);
        args["nonce"] = DeviceAuth::hex(nonce);
        args["proof"] = DeviceAuth::hex(DeviceAuth::connectProof(m_deviceKey.view(), m_dev, nonce));
    }
    Outcome opened = exchange("Connect", std::move(args), nullptr, deadline);
    if (opened.transport != Transport::Reply || opened.code != kOk)
        return finish(opened);
    const auto session = opened.body.find("session");
    // The session must be a non-empty string of at most 256 characters; anything else is a bad
    // reply.
    if (session == opened.body.end() || !session->is_string() || session->get_ref<const std::string&>().empty() ||
        session->get_ref<const std::string&>().size() > 256)
        return failWithText(kResultBadReply, "通讯服务器的回复无法识别 " + endpoint());
    if (!m_deviceKey.view().empty()) {
        // The site proves the key in turn: a stranger answering in its place gets no call of ours.
        const auto siteNonce = opened.body.find("nonce");
        const std::optional<std::string> raw =
            siteNonce != opened.body.end() && siteNonce->is_string()
                ? DeviceAuth::unhex(siteNonce->get_ref<const std::string&>(), DeviceAuth::kNonceBytes)
                : std::nullopt;
        // The session key is derived from the device key and both nonces. The Connect reply is
        // checked with counter 0, below every later call's counter.
        std::string key = raw ? DeviceAuth::sessionKey(m_deviceKey.view(), nonce, *raw) : std::string();
        const bool proven =
            raw && DeviceAuth::sameMac(DeviceAuth::replyMac(key, "Connect", 0, opened.rawBody), opened.replyMac);
        if (proven)
            m_sessionKey.assign(key);
        explicit_bzero(key.data(), key.size());
        // The key is wiped either way. A failed proof leaves m_session empty, so no call is made
        // on that session.
        if (!proven)
            return failWithText(kResultBadReply, "通讯服务器未能证明持有本设备的密钥 " + endpoint());
    }
    m_session = session->get<std::string>();

    // Runs on the new session and key, since exchange adds both. A failed login fails the whole
    // call with the login's outcome.
    if (relogin && !m_password.empty()) {
        Outcome again = exchange("Login", {{"login", m_loginName}}, &m_password, deadline);
        if (again.transport != Transport::Reply || again.code != kOk)
            return finish(again);
    }
    return kOk;
}

int32_t EvaluatorClient::invoke(const char* method, nlohmann::json args, const SecretText* password, bool relogin)
{
    // Empty before connect, or after setAddress refused an address.
    if (m_host.empty())
        return failWithText(kResultNotConnected, "尚未连接通讯服务器");
    // One deadline for the whole call, reconnection included: Timeout bounds what the operator waits.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(m_timeoutMs);
    if (m_session.empty()) {
        if (const int32_t result = openSession(deadline, relogin))
            return result;
    }
    // args is copied here so the retry below can still send it.
    Outcome outcome = exchange(method, args, password, deadline);
    // Retried only once; a second kUnknownSession goes to finish as it is.
    if (outcome.transport == Transport::Reply && outcome.code == kUnknownSession) {
        // The server was restarted (or dropped us): the call was not carried out, so it is safe
        // to open a new session and make it once more.
        if (const int32_t result = openSession(deadline, relogin))
            return result;
        outcome = exchange(method, std::move(args), password, deadline);
    }
    return finish(outcome);
}

bool EvaluatorClient::setAddress(const std::string& address, int32_t port)
{
    // The old session and host are dropped first, so a refused address leaves the client
    // unconnected.
    m_session.clear();
    m_sessionKey.clear();
    m_host.clear();
    if (!validHost(address)) {
        failWithText(kResultBadAddress, "通讯服务器地址无效：" + address);
        return false;
    }
    // Port 0 and 70000 are both refused.
    if (port <= 0 || port > 65535) {
        failWithText(kResultBadAddress, "通讯服务器端口无效：" + std::to_string(port));
        return false;
    }
    m_host = address;
    m_port = port;
    return true;
}

int32_t EvaluatorClient::connect(const std::string& address, int32_t port, int32_t dev)
{
    if (!setAddress(address, port))
        return kResultBadAddress;
    // The kept login is not dropped, so when one is kept the new session logs in again.
    m_dev = dev;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(m_timeoutMs);
    return openSession(deadline, true);
}

int32_t EvaluatorClient::login(const std::string& loginName, const char* password)
{
    // The password is sent from this copy. relogin is false so the old kept password is not sent
    // first on a new session.
    SecretText secret;
    secret.assign(password);
    const int32_t result = invoke("Login", {{"login", loginName}}, &secret, false);
    // Credentials are dropped after every attempt and kept again only on success, so a failed
    // login leaves none.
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
    // An empty case id sends no caseId member, the same request as version 1's Appraise.
    return appraiseCase(arg, {});
}

int32_t EvaluatorClient::appraiseCase(int32_t arg, const std::string& caseId)
{
    // The rating wait set through VE_PROP_WAIT_APP_TIMEOUT goes with each Appraise.
    nlohmann::json args = {{"arg", arg}, {"waitAppTimeOut", m_waitAppSeconds}};
    if (!caseId.empty())
        args["caseId"] = caseId;
    return invoke("Appraise", std::move(args), nullptr, true);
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

int32_t EvaluatorClient::notice(int32_t mode, const std::string& text, int32_t expireSeconds)
{
    nlohmann::json args = {{"mode", mode}, {"text", text}};
    // Sent only for a positive value; 0 or below gives a notice without an end of its own.
    if (expireSeconds > 0)
        args["expireSeconds"] = expireSeconds;
    return invoke("Notice", std::move(args), nullptr, true);
}

// Uses exchange directly rather than invoke. setAddress has cleared the session, so no session or
// counter is sent, and each step gets a full Timeout of its own.
int32_t EvaluatorClient::pairDevice(const std::string& address, int32_t port, int32_t dev, const std::string& typed)
{
    if (!setAddress(address, port))
        return kResultBadAddress;
    m_dev = dev;
    leaveDuty();
    // A code typed wrong is caught here: sent, it would spend the site's code.
    SecretText code;
    code.assign(DeviceAuth::normalizeCode(typed));
    // A code that normalizes to nothing is refused here without any exchange.
    if (code.view().empty())
        return failWithText(kResultBadCode, "配对码为空");
    const auto badReply = [&] { return failWithText(kResultBadReply, "通讯服务器的回复无法识别 " + endpoint()); };
    const auto member = [](const Outcome& outcome, const char* name, size_t bytes) -> std::optional<std::string> {
        const auto it = outcome.body.find(name);
        if (it == outcome.body.end() || !it->is_string())
            return std::nullopt;
        return DeviceAuth::unhex(it->get_ref<const std::string&>(), bytes);
    };

    Outcome begun =
        exchange("PairBegin", {{"dev", dev}}, nullptr, Clock::now() + std::chrono::milliseconds(m_timeoutMs));
    if (begun.transport != Transport::Reply || begun.code != kOk)
        return finish(begun);
    const std::optional<std::string> salt = member(begun, "salt", DeviceAuth::kSaltBytes);
    if (!salt)
        return badReply();
    // A missing result is treated as a failed allocation and thrown.
    std::optional<std::string> codeKey = DeviceAuth::codeKey(code.view(), *salt);
    if (!codeKey)
        throw std::bad_alloc();
    SecretText keyOfCode;
    keyOfCode.assign(*codeKey);
    explicit_bzero(codeKey->data(), codeKey->size());

    // A new key pair for every pairing attempt.
    const DeviceAuth::KeyPair terminal = DeviceAuth::newKeyPair();
    const nlohmann::json proof = {
        {"dev", dev},
        {"salt", DeviceAuth::hex(*salt)},
        {"terminalKey", DeviceAuth::hex(terminal.publicKey)},
        {"proof", DeviceAuth::hex(DeviceAuth::pairProof(keyOfCode.view(), dev, *salt, terminal.publicKey))}};
    Outcome done = exchange("PairTerminal", proof, nullptr, Clock::now() + std::chrono::milliseconds(m_timeoutMs));
    if (done.transport != Transport::Reply || done.code != kOk)
        return finish(done);
    const std::optional<std::string> sitePublic = member(done, "siteKey", DeviceAuth::kPublicBytes);
    const std::optional<std::string> confirm = member(done, "confirm", DeviceAuth::kMacBytes);
    if (!sitePublic || !confirm)
        return badReply();
    std::optional<std::string> shared = DeviceAuth::terminalSharedKey(terminal, *sitePublic);
    if (!shared)
        return badReply();
    std::string key = DeviceAuth::deviceKey(keyOfCode.view(), *shared, terminal.publicKey, *sitePublic);
    explicit_bzero(shared->data(), shared->size());
    // The confirmation shows the site derived the same key, which needs the code; the key is wiped
    // before failing.
    if (!DeviceAuth::sameMac(DeviceAuth::pairConfirm(key, terminal.publicKey, *sitePublic), *confirm)) {
        explicit_bzero(key.data(), key.size());
        return failWithText(kResultBadReply, "通讯服务器未能证明其知道配对码 " + endpoint());
    }
    // The format loadKey reads back: dev must later equal the connecting device number.
    std::string contents = "{\"dev\":" + std::to_string(dev) + ",\"key\":\"" + DeviceAuth::hex(key) + "\"}\n";
    explicit_bzero(key.data(), key.size());
    const std::string error = writeKeyFile(contents);
    explicit_bzero(contents.data(), contents.size());
    if (!error.empty())
        return failWithText(kResultKeyFile, keyFileError("无法写入") + "（" + error + "）");
    // Success clears LastError to Null. The instance holds no session afterwards, so the next call
    // opens one with the new key.
    m_lastError = LastErrorValue{};
    return kOk;
}
