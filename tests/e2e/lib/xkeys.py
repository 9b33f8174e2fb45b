"""Real key events through the XTEST extension, from this process: the send time of a key is
known to the microsecond, and a typed text never appears on any command line."""

import ctypes
import ctypes.util
import time


class KeyInput:
    def __init__(self, display):
        self.x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        self.xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XStringToKeysym.restype = ctypes.c_ulong
        self.x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.dpy = self.x11.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError("cannot open display " + display)

    def keycode(self, name):
        code = self.x11.XKeysymToKeycode(self.dpy, self.x11.XStringToKeysym(name.encode()))
        if not code:
            raise ValueError("no key for " + name)
        return code

    def combo(self, *names):
        """Presses the keys in order and releases them in reverse; returns the time of the last press."""
        codes = [self.keycode(n) for n in names]
        for code in codes[:-1]:
            self.xtst.XTestFakeKeyEvent(self.dpy, code, 1, 0)
        self.x11.XSync(self.dpy, 0)
        sent = time.time()
        self.xtst.XTestFakeKeyEvent(self.dpy, codes[-1], 1, 0)
        self.x11.XFlush(self.dpy)
        for code in reversed(codes):
            self.xtst.XTestFakeKeyEvent(self.dpy, code, 0, 0)
        self.x11.XSync(self.dpy, 0)
        return sent

    def type(self, text):
        """Types letters and digits (what a login name and the demo password hold)."""
        for ch in text:
            if ch.isupper():
                self.combo("Shift_L", ch)
            else:
                self.combo(ch)
            time.sleep(0.02)

    def close(self):
        self.x11.XCloseDisplay(self.dpy)
