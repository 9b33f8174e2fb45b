// Device calls under load as paired terminals make them: CLIENTS calls at a time, each client with a
// session of its own (Connect proving the device key, when one is given), each call a new
// connection carrying its counter and MAC, and each reply's MAC checked. Without a key the sessions
// are keyless; with --no-connect the calls go as they are to a floor that answers a fixed reply
// (nginx). One thread drives every connection through epoll, as ab does, so that the client costs
// the machine what ab costs it and the figures stand beside ab's.
//
//   bench_device_load --port P --requests N [--clients 64] [--method Welcome]
//                     [--device DEV:KEYHEX]... [--no-connect]
//
// Prints one JSON line: {"calls_per_s":…, "failed":…, "calls":…}.

#include "protocol/DeviceAuth.h"
#include "protocol/DeviceProtocol.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Options
{
    int port = 0;
    long requests = 40000;
    int clients = 64;
    std::string method = "Welcome";
    // Each entry is a device number and its raw key bytes; a KEYHEX that does not unhex to
    // kKeyBytes becomes an empty key, so that device's sessions run keyless.
    std::vector<std::pair<int32_t, std::string>> devices; // dev, raw key ("" keyless)
    // False under --no-connect: no Connect is made, every Session keeps an empty id and key, and
    // calls carry neither session, counter nor MAC.
    bool connect = true;
};

// One call on a connection of its own; the reply's body and its MAC header, or false.
bool post(int port, const std::string& method, const std::string& body, const std::string& mac, std::string& replyBody,
          std::string& replyMac)
{
    // A blocking socket: this path serves only the Connect calls made before timing starts, so its
    // cost stays out of the figures.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    // With a 30 s limit on each send and recv, a stalled server ends the call as a failure instead
    // of hanging the setup.
    const timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    // Connection: close makes the server end the stream, which is what lets the recv loop below
    // stop on a zero read.
    std::string request = "POST " + std::string(DeviceProtocol::kPathPrefix) + method +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    if (!mac.empty())
        request += std::string(DeviceAuth::kMacHeader) + ": " + DeviceAuth::hex(mac) + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    // The whole request must go in one send; a short write counts as failure.
    bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
    std::string received;
    char buffer[16384];
    while (ok) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // A read error fails the call; a zero read is the server's close and ends the reply
        // normally.
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        received.append(buffer, size_t(n));
    }
    ::close(fd);
    const size_t end = received.find("\r\n\r\n");
    // The status test is a byte compare of the first 13 bytes, so anything but an HTTP/1.1 200
    // line fails.
    if (!ok || end == std::string::npos || received.compare(0, 13, "HTTP/1.1 200 ") != 0)
        return false;
    // The body is every byte after the blank line; the close, not Content-Length, marks its end.
    replyBody = received.substr(end + 4);
    replyMac.clear();
    // Searching with the leading CRLF matches the header name only at a line start, and at < end
    // keeps the match inside the headers.
    const std::string name = std::string("\r\n") + DeviceAuth::kMacHeader + ": ";
    if (const size_t at = received.find(name); at != std::string::npos && at < end) {
        const size_t from = at + name.size();
        // The value runs to the next CRLF; a missing header or one that does not unhex to
        // kMacBytes leaves replyMac empty.
        replyMac = DeviceAuth::unhex(received.substr(from, received.find("\r\n", from) - from), DeviceAuth::kMacBytes)
                       .value_or("");
    }
    return true;
}

// One per client. counter counts keyed calls: begin raises it before each call, so the first call
// carries 1, while the Connect reply is checked with 0.
struct Session
{
    std::string id;
    std::string key; // empty: keyless
    int64_t counter = 0;
};

// Sends Connect for dev, adding a hex nonce and a proof over key, dev and nonce when keyed; on
// success fills session.id and, when keyed, a session key derived from both nonces, accepted only
// if the reply's MAC matches.
bool open(const Options& o, int32_t dev, const std::string& deviceKey, Session& session)
{
    nlohmann::json args = {{"dev", dev}};
    // A nonce is drawn even for a keyless device, but only a keyed Connect sends it.
    const std::string nonce = DeviceAuth::randomBytes(DeviceAuth::kNonceBytes);
    if (!deviceKey.empty()) {
        args["nonce"] = DeviceAuth::hex(nonce);
        args["proof"] = DeviceAuth::hex(DeviceAuth::connectProof(deviceKey, dev, nonce));
    }
    std::string body, mac;
    if (!post(o.port, "Connect", args.dump(), {}, body, mac))
        return false;
    const nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
    // value("code", -1) makes a reply with no code count as a refusal.
    if (!reply.is_object() || reply.value("code", -1) != 0 || !reply.contains("session"))
        return false;
    session.id = reply["session"].get<std::string>();
    if (!deviceKey.empty()) {
        // A keyed reply must carry the site's nonce in hex of kNonceBytes, or the session is
        // refused.
        const auto siteNonce = DeviceAuth::unhex(reply.value("nonce", ""), DeviceAuth::kNonceBytes);
        if (!siteNonce)
            return false;
        session.key = DeviceAuth::sessionKey(deviceKey, nonce, *siteNonce);
        if (!DeviceAuth::sameMac(DeviceAuth::replyMac(session.key, "Connect", 0, body), mac))
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Each call consumes the next argument by advancing i, so a flag's value is never read
        // again as a flag.
        const auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (arg == "--port")
            o.port = std::stoi(value());
        else if (arg == "--requests")
            o.requests = std::stol(value());
        else if (arg == "--clients")
            o.clients = std::stoi(value());
        else if (arg == "--method")
            o.method = value();
        else if (arg == "--no-connect")
            o.connect = false;
        else if (arg == "--device") {
            const std::string spec = value();
            const size_t colon = spec.find(':');
            // The text after the first colon is the key; "7" and "7:" both give device 7 with no
            // key.
            const std::string hex = colon == std::string::npos ? "" : spec.substr(colon + 1);
            o.devices.emplace_back(std::stoi(spec.substr(0, colon)),
                                   hex.empty() ? "" : DeviceAuth::unhex(hex, DeviceAuth::kKeyBytes).value_or(""));
        } else {
            std::fprintf(stderr, "bench_device_load: unknown argument %s\n", arg.c_str());
            return 2;
        }
    }
    // Without --no-connect at least one --device is needed, since each client takes its session
    // from one.
    if (!DeviceAuth::init() || o.port <= 0 || (o.connect && o.devices.empty()))
        return 2;

    // One Session per client even under --no-connect, where they stay empty.
    std::vector<Session> sessions(size_t(o.clients));
    for (int c = 0; c < o.clients && o.connect; ++c) {
        // Devices are dealt round robin: with 64 clients and 2 devices, even clients use the first
        // device and odd ones the second.
        const auto& [dev, key] = o.devices[size_t(c) % o.devices.size()];
        if (!open(o, dev, key, sessions[size_t(c)])) {
            std::fprintf(stderr, "bench_device_load: Connect for device %d refused\n", dev);
            return 1;
        }
    }

    // One call in flight per client; a client's next call starts when its last reply has ended.
    struct Flight
    {
        // -1 while the client has no call open; the event loop skips such clients.
        int fd = -1;
        std::string out;
        // Bytes of out already written; until it reaches out.size() the client is in its writing
        // phase.
        size_t sent = 0;
        std::string in;
    };
    std::vector<Flight> flights(size_t(o.clients));
    // started never exceeds requests; the loop runs until every started call is done, and failed
    // counts the done calls that did not pass.
    long started = 0;
    long done = 0;
    long failed = 0;
    const int poll = ::epoll_create1(EPOLL_CLOEXEC);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(o.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    // Builds the client's next request and opens a non-blocking socket; connect returns at once,
    // so the socket waits for EPOLLOUT, whose first event means the connection stands, and the
    // event carries the client index.
    const auto begin = [&](int c) {
        Session& session = sessions[size_t(c)];
        Flight& flight = flights[size_t(c)];
        nlohmann::json args = {{"arg", 0}};
        if (o.connect)
            args["session"] = session.id;
        // Raised before the MAC is made, so finish checks the reply against the same counter value
        // the call carried.
        if (!session.key.empty())
            args["counter"] = ++session.counter;
        const std::string body = args.dump();
        flight.out = "POST " + std::string(DeviceProtocol::kPathPrefix) + o.method +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
        if (!session.key.empty())
            flight.out += std::string(DeviceAuth::kMacHeader) + ": " +
                          DeviceAuth::hex(DeviceAuth::callMac(session.key, o.method, body)) + "\r\n";
        // Connection: close again: the reply's end is the server's close, seen as a zero read.
        flight.out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        flight.sent = 0;
        flight.in.clear();
        flight.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(flight.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::connect(flight.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        epoll_event event{};
        event.events = EPOLLOUT;
        event.data.u32 = uint32_t(c);
        ::epoll_ctl(poll, EPOLL_CTL_ADD, flight.fd, &event);
        ++started;
    };
    // Closes the call and judges it: a 200 status line, a body holding "code":0 and, when keyed, a
    // reply MAC over method, counter and body; then it reuses the client's slot for the next call
    // while the request budget lasts.
    const auto finish = [&](int c, bool ok) {
        Session& session = sessions[size_t(c)];
        Flight& flight = flights[size_t(c)];
        ::epoll_ctl(poll, EPOLL_CTL_DEL, flight.fd, nullptr);
        ::close(flight.fd);
        flight.fd = -1;
        const size_t end = flight.in.find("\r\n\r\n");
        ok = ok && end != std::string::npos && flight.in.compare(0, 13, "HTTP/1.1 200 ") == 0;
        const std::string body = ok ? flight.in.substr(end + 4) : std::string();
        // A plain substring test, so the body is never parsed as JSON.
        ok = ok && body.find("\"code\":0") != std::string::npos;
        if (ok && !session.key.empty()) {
            const std::string name = std::string("\r\n") + DeviceAuth::kMacHeader + ": ";
            const size_t at = flight.in.find(name);
            const size_t from = at + name.size();
            const std::string mac = at == std::string::npos || at > end
                                        ? std::string()
                                        : DeviceAuth::unhex(flight.in.substr(from, flight.in.find("\r\n", from) - from),
                                                            DeviceAuth::kMacBytes)
                                              .value_or("");
            ok = DeviceAuth::sameMac(DeviceAuth::replyMac(session.key, o.method, session.counter, body), mac);
        }
        if (!ok)
            ++failed;
        ++done;
        // Keeps the client count of calls in flight until all requests have started; after that
        // the clients drain one by one.
        if (started < o.requests)
            begin(c);
    };

    const auto start = std::chrono::steady_clock::now();
    // With fewer requests than clients, only that many clients start, e.g. 10 requests with 64
    // clients start 10.
    for (int c = 0; c < o.clients && started < o.requests; ++c)
        begin(c);
    // Sized to the client count, since each client has at most one socket registered.
    std::vector<epoll_event> ready(size_t(o.clients));
    char buffer[16384];
    while (done < started) {
        const int n = ::epoll_wait(poll, ready.data(), int(ready.size()), 30000);
        if (n <= 0) {
            // Nothing moved for 30 s: whatever is in flight has failed.
            for (int c = 0; c < o.clients; ++c)
                if (flights[size_t(c)].fd >= 0)
                    finish(c, false);
            // finish has already begun replacement calls, so the loop goes on while requests
            // remain.
            continue;
        }
        for (int i = 0; i < n; ++i) {
            const int c = int(ready[size_t(i)].data.u32);
            Flight& flight = flights[size_t(c)];
            if (flight.fd < 0)
                continue;
            // A refused connect shows up here as a send error other than EAGAIN or EINPROGRESS,
            // and fails the call.
            if (flight.sent < flight.out.size()) {
                const ssize_t w =
                    ::send(flight.fd, flight.out.data() + flight.sent, flight.out.size() - flight.sent, MSG_NOSIGNAL);
                if (w < 0 && errno != EAGAIN && errno != EINPROGRESS) {
                    finish(c, false);
                    continue;
                }
                if (w > 0)
                    flight.sent += size_t(w);
                // Once the whole request is out, the socket watches for input only.
                if (flight.sent == flight.out.size()) {
                    epoll_event event{};
                    event.events = EPOLLIN;
                    event.data.u32 = uint32_t(c);
                    ::epoll_ctl(poll, EPOLL_CTL_MOD, flight.fd, &event);
                }
                continue;
            }
            // Reads until EAGAIN; a zero read is the server's close, which completes the reply,
            // and any other error fails it.
            while (true) {
                const ssize_t r = ::recv(flight.fd, buffer, sizeof buffer, 0);
                if (r > 0) {
                    flight.in.append(buffer, size_t(r));
                    continue;
                }
                if (r < 0 && errno == EAGAIN)
                    break;
                finish(c, r == 0);
                break;
            }
        }
    }
    ::close(poll);
    // Timed from the first call begun to the last one done, so the Connect phase is left out, and
    // failed calls count in the rate as well.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("{\"calls_per_s\":%.1f,\"failed\":%ld,\"calls\":%ld}\n", double(done) / seconds, failed, done);
    return 0;
}
