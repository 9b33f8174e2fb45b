// The floor of the hotkey latency: the least a program can do between a global key and the
// device call. It grabs Ctrl+F5 on the root window with plain xcb and, on every press, sends the
// Welcome call over a fresh loopback TCP connection with a hand-written request, as the driver
// does (new connection per call), and reads the reply. No Qt, no libcurl, no JSON library.
//   bench_hotkey_floor PORT
// Prints "ready" once the grab and the session stand; ends when its standard input closes.
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kTimeoutMs = 5000;

// One POST on a new connection; the reply's body, or an empty string on any failure.
std::string post(int port, const std::string& path, const std::string& body)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const timeval timeout{kTimeoutMs / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request =
            "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
            char buffer[4096];
            ssize_t n;
            while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
                reply.append(buffer, size_t(n));
        }
    }
    close(fd);
    const size_t split = reply.find("\r\n\r\n");
    return split == std::string::npos ? std::string() : reply.substr(split + 4);
}

// The value of "session" in a Connect reply; the reference server's ids need no unescaping.
std::string sessionOf(const std::string& json)
{
    const std::string key = "\"session\":\"";
    const size_t start = json.find(key);
    if (start == std::string::npos)
        return {};
    const size_t end = json.find('"', start + key.size());
    return end == std::string::npos ? std::string() : json.substr(start + key.size(), end - start - key.size());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    const int port = std::atoi(argv[1]);
    const std::string session = sessionOf(post(port, "/API/Evaluator/Connect", "{\"dev\":7}"));
    if (session.empty()) {
        std::fprintf(stderr, "bench_hotkey_floor: no session from the server\n");
        return 1;
    }
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c))
        return 1;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_key_symbols_t* syms = xcb_key_symbols_alloc(c);
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(syms, 0xffc2 /* F5 */);
    for (xcb_keycode_t* code = codes; code && *code != XCB_NO_SYMBOL; ++code)
        xcb_grab_key(c, 1, root, XCB_MOD_MASK_CONTROL, *code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    std::free(codes);
    xcb_flush(c);
    std::puts("ready");
    std::fflush(stdout);

    const std::string welcome = "{\"session\":\"" + session + "\",\"arg\":0}";
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    for (;;) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            if ((event->response_type & 0x7f) == XCB_KEY_PRESS)
                post(port, "/API/Evaluator/Welcome", welcome);
            std::free(event);
        }
        if (xcb_connection_has_error(c) || poll(fds, 2, -1) < 0 || (fds[1].revents & (POLLIN | POLLHUP)))
            break;
    }
    xcb_key_symbols_free(syms);
    xcb_disconnect(c);
    return 0;
}
