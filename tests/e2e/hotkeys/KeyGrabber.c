/* Another X client holding one key combination: grabs KEYSYM (hex) with MODIFIERS (an X
 * modifier mask) on the root window, says "grabbed" or "refused", and holds the grab until its
 * standard input closes. With a third argument "keep-trying" it is a rival that tries again and
 * again without pause: "trying" after the first refusal, then "grabbed" the moment it gets the
 * combination (and holds it), or "refused" once its standard input closes. With the single
 * argument "state" it prints the keyboard's modifier state (locks included) as a number and
 * ends. */
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

/* Grabs the combination on every keycode that carries the keysym; 1 when all of them were had. */
static int grab_all(xcb_connection_t* c, xcb_window_t root, xcb_keycode_t* codes, uint16_t modifiers)
{
    int had = codes != NULL;
    for (xcb_keycode_t* code = codes; code && *code != XCB_NO_SYMBOL; ++code) {
        xcb_void_cookie_t cookie =
            xcb_grab_key_checked(c, 1, root, modifiers, *code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        xcb_generic_error_t* error = xcb_request_check(c, cookie);
        if (error) {
            had = 0;
            free(error);
        }
    }
    return had;
}

static int input_closed(void)
{
    struct pollfd input = {STDIN_FILENO, POLLIN, 0};
    char buffer[64];
    return poll(&input, 1, 0) > 0 && read(STDIN_FILENO, buffer, sizeof buffer) <= 0;
}

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3 && !(argc == 4 && strcmp(argv[3], "keep-trying") == 0))
        return 2;
    xcb_connection_t* c = xcb_connect(NULL, NULL);
    if (xcb_connection_has_error(c))
        return 2;
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    if (argc == 2) {
        xcb_query_pointer_reply_t* pointer = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), NULL);
        if (!pointer)
            return 2;
        printf("%u\n", (unsigned)pointer->mask);
        free(pointer);
        xcb_disconnect(c);
        return 0;
    }
    xcb_key_symbols_t* syms = xcb_key_symbols_alloc(c);
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(syms, (xcb_keysym_t)strtoul(argv[1], NULL, 16));
    uint16_t modifiers = (uint16_t)strtoul(argv[2], NULL, 0);
    int had = grab_all(c, root, codes, modifiers);
    if (argc == 4 && !had) {
        puts("trying");
        fflush(stdout);
        while (!had && !input_closed())
            had = grab_all(c, root, codes, modifiers);
    }
    free(codes);
    puts(had ? "grabbed" : "refused");
    fflush(stdout);
    char buffer[64];
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    xcb_key_symbols_free(syms);
    xcb_disconnect(c);
    return 0;
}
