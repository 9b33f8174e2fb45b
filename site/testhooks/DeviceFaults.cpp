/*
 * Holds test faults for the device protocol, at most one per method name; add parses them from
 * JSON and take consumes them. answer lets DeviceService receive every call first, then either
 * answers as usual or builds the reply the fault describes. That reply goes out through after, at
 * once or when a timer on the io_context fires. Every access to m_faults holds m_mutex.
 */
#include "testhooks/DeviceFaults.h"

#include "common/JsonInput.h"
#include "device/DeviceService.h"
#include "net/JsonReply.h"
#include "protocol/DeviceProtocol.h"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <memory>

using JsonInput::int32Member;
using nlohmann::json;

namespace {

// Ten minutes in milliseconds, the 600000 named in add's error text.
constexpr int kMaxDelayMs = 10 * 60 * 1000;
constexpr size_t kDefaultHugeBytes = 16 * 1024 * 1024;
// What a dropped reply promises and never sends.
constexpr size_t kDroppedBodyBytes = 64;

// After `delayMs` on the io_context, or at once: the timer lives in its own wait, so that a server
// that stops with replies held back leaves nothing behind but connections that close.
template <typename Then> void after(boost::asio::io_context& io, int delayMs, Then then)
{
    // A zero delay answers synchronously, on the caller's thread, with no timer.
    if (delayMs <= 0)
        return then();
    auto timer = std::make_shared<boost::asio::steady_timer>(io, std::chrono::milliseconds(delayMs));
    // The handler's copy of the shared pointer keeps the timer alive until it fires; a wait that
    // ends with an error, such as a cancelled timer, sends nothing.
    timer->async_wait([timer, then = std::move(then)](const boost::system::error_code& ec) mutable {
        if (!ec)
            then();
    });
}

} // namespace

DeviceFaults::DeviceFaults(DeviceService& devices, boost::asio::io_context& io) : m_devices(devices), m_io(io) {}

std::string DeviceFaults::add(const json& spec)
{
    if (!spec.is_object())
        return "fault must be a JSON object";
    Fault fault;
    const auto method = spec.find("method");
    // "*" is not special here; take treats it as the fallback for any method without its own
    // fault.
    if (method == spec.end() || !method->is_string() || method->get_ref<const std::string&>().empty())
        return "fault needs a method name (or \"*\")";
    fault.method = method->get<std::string>();
    if (spec.contains("code")) {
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
    // Each key sets the flag its pointer names; a missing key leaves the flag false.
    for (const auto& [name, flag] : {std::pair{"drop", &fault.drop}, std::pair{"garbage", &fault.garbage},
                                     std::pair{"unsealed", &fault.unsealed}}) {
        if (const auto it = spec.find(name); it != spec.end()) {
            if (!it->is_boolean())
                return std::string(name) + " must be true or false";
            *flag = it->get<bool>();
        }
    }
    // true means 16 MiB and false turns it off; a count may be up to 2^31 bytes. A negative number
    // is not unsigned and is refused.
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
    // Adding replaces: a second fault for the same method drops the first, so the list holds one
    // per name.
    std::erase_if(m_faults, [&](const Fault& f) { return f.method == fault.method; });
    m_faults.push_back(std::move(fault));
    return {};
}

void DeviceFaults::clear(const std::string& method)
{
    std::lock_guard lock(m_mutex);
    if (method.empty())
        m_faults.clear();
    else
        std::erase_if(m_faults, [&](const Fault& f) { return f.method == method; });
}

std::optional<DeviceFaults::Fault> DeviceFaults::take(const std::string& method)
{
    std::lock_guard lock(m_mutex);
    // An exact name wins over "*": with faults for "x" and "*", a call of "x" takes "x" and a call
    // of "y" takes "*".
    auto it = std::find_if(m_faults.begin(), m_faults.end(), [&](const Fault& f) { return f.method == method; });
    if (it == m_faults.end())
        it = std::find_if(m_faults.begin(), m_faults.end(), [](const Fault& f) { return f.method == "*"; });
    if (it == m_faults.end())
        return std::nullopt;
    Fault fault = *it;
    // The copy is taken before the count drops. With times 2, the first take leaves 1 in the list
    // and the second erases it; -1 never reaches zero.
    if (it->times > 0 && --it->times == 0)
        m_faults.erase(it);
    return fault;
}

void DeviceFaults::answer(const HttpRequest& request, const std::string& method, HttpAnswer answer)
{
    // Received before the fault is looked up, so a faulty call is recorded like any other.
    const DeviceService::Call call = m_devices.receive(request, method);
    const std::optional<Fault> fault = take(method);
    if (!fault)
        return answer(m_devices.answer(call, request));
    // A fault stands for a server that answers late, wrongly or never: the deadline does not
    // answer for it, so that the driver meets the fault itself.
    request.claimBeforeDeadline();

    // The garbage and huge cases keep this reply's status and content type and replace only its
    // body; the drop case uses only its content type.
    HttpReply reply = jsonReply({{"code", DeviceProtocol::kFailed}, {"text", nullptr}});
    if (fault->drop) {
        // A header that promises a body, and then the connection ends.
        const std::string header = std::string(request.version == 10 ? "HTTP/1.0" : "HTTP/1.1") +
                                   " 200 OK\r\nServer: vantrel-site\r\nContent-Type: " + reply.contentType +
                                   "\r\nConnection: close\r\nContent-Length: " + std::to_string(kDroppedBodyBytes) +
                                   "\r\n\r\n";
        // Only the raw header is sent, promising kDroppedBodyBytes that never follow;
        // request.version 10 selects the HTTP/1.0 status line.
        return after(m_io, fault->delayMs, [answer, header] { answer.raw(header); });
    }
    // Precedence when several are set: drop, then garbage, then huge, then code, and a delay alone
    // last.
    if (fault->garbage) {
        reply.body = "\x01\xff<html>garbage, not JSON {{{";
    } else if (fault->hugeBytes > 0) {
        std::string body = "{\"code\":0,\"text\":\"";
        // The 18-character prefix opens a string that is never closed, padded with 'x' up to
        // hugeBytes; a count below 18 leaves just the prefix.
        body.resize(std::max(fault->hugeBytes, body.size()), 'x');
        reply.body = std::move(body);
    } else if (fault->code) {
        // The refusal of a device is the site's answer, signed as the site signs its answers.
        reply = jsonReply({{"code", *fault->code}, {"text", fault->text ? json(*fault->text) : json()}});
        // unsealed leaves the site's seal off the refusal.
        if (!fault->unsealed)
            DeviceService::seal(reply, call);
    } else {
        // Only a delay: the call is carried out and its reply held back.
        reply = m_devices.answer(call, request);
    }
    // The lambda is mutable so the held reply can be moved out when it finally goes.
    after(m_io, fault->delayMs, [answer, reply = std::move(reply)]() mutable { answer(std::move(reply)); });
}
