// Reports when a window of a given title is mapped, on CLOCK_MONOTONIC, so that the start-up
// benchmark times both programs the same way and without the half-second steps of
// `xdotool search --sync`. Connects first and prints "ready"; then polls every millisecond and
// prints the monotonic time in seconds when a viewable window has the title.
//   bench_wait_window TITLE TIMEOUT_MS
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

double monotonicSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

xcb_atom_t atom(xcb_connection_t* c, const char* name)
{
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return a;
}

std::string title(xcb_connection_t* c, xcb_window_t w, xcb_atom_t netWmName, xcb_atom_t utf8)
{
    for (const auto& [property, type] :
         {std::pair{netWmName, utf8}, std::pair{xcb_atom_t(XCB_ATOM_WM_NAME), xcb_atom_t(XCB_ATOM_ANY)}}) {
        xcb_get_property_reply_t* reply =
            xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, type, 0, 256), nullptr);
        std::string text;
        if (reply && reply->value_len > 0)
            text.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                        std::size_t(xcb_get_property_value_length(reply)));
        std::free(reply);
        if (!text.empty())
            return text;
    }
    return {};
}

bool viewable(xcb_connection_t* c, xcb_window_t w)
{
    xcb_get_window_attributes_reply_t* reply =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
    const bool yes = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(reply);
    return yes;
}

// Top-level windows and their children: the window manager's frames hold the clients.
bool findMapped(xcb_connection_t* c, xcb_window_t parent, int depth, const std::string& wanted, xcb_atom_t netWmName,
                xcb_atom_t utf8)
{
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, parent), nullptr);
    if (!tree)
        return false;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    const std::vector<xcb_window_t> list(children, children + xcb_query_tree_children_length(tree));
    std::free(tree);
    for (const xcb_window_t w : list) {
        if (title(c, w, netWmName, utf8) == wanted && viewable(c, w))
            return true;
        if (depth < 2 && findMapped(c, w, depth + 1, wanted, netWmName, utf8))
            return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s TITLE TIMEOUT_MS\n", argv[0]);
        return 2;
    }
    const std::string wanted = argv[1];
    const double deadline = monotonicSeconds() + std::atof(argv[2]) / 1000.0;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "bench_wait_window: no display\n");
        return 1;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const xcb_atom_t netWmName = atom(c, "_NET_WM_NAME");
    const xcb_atom_t utf8 = atom(c, "UTF8_STRING");
    std::printf("ready\n");
    std::fflush(stdout);
    while (monotonicSeconds() < deadline) {
        if (findMapped(c, root, 0, wanted, netWmName, utf8)) {
            std::printf("%.6f\n", monotonicSeconds());
            xcb_disconnect(c);
            return 0;
        }
        const timespec pause{0, 1'000'000};
        nanosleep(&pause, nullptr);
    }
    xcb_disconnect(c);
    std::fprintf(stderr, "bench_wait_window: no window \"%s\" in time\n", wanted.c_str());
    return 1;
}
