/* Another X client holding one key combination: grabs KEYSYM (hex) with MODIFIERS (an X
 * modifier mask) on the root window, says "grabbed" or "refused", and holds the grab until its
 * standard input closes. With the single argument "state" it prints the keyboard's modifier
 * state (locks included) as a number and ends. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3)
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
    int refused = codes == NULL;
    for (xcb_keycode_t* code = codes; code && *code != XCB_NO_SYMBOL; ++code) {
        xcb_void_cookie_t cookie =
            xcb_grab_key_checked(c, 1, root, modifiers, *code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        xcb_generic_error_t* error = xcb_request_check(c, cookie);
        if (error) {
            refused = 1;
            free(error);
        }
    }
    free(codes);
    puts(refused ? "refused" : "grabbed");
    fflush(stdout);
    char buffer[64];
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    xcb_key_symbols_free(syms);
    xcb_disconnect(c);
    return 0;
}
