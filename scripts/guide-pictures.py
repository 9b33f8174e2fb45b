#!/usr/bin/python3
"""The pictures of the Chinese guides (docs/zh/), made from the real programs: vantrel and its
driver under a virtual X server with a window manager and a tray, vantrel-site with its test
hooks (the faults a guide explains are injected there, as the end-to-end tests do), and the
evaluator page and the manager's pages in headless Chromium. Everything runs on loopback and in
temporary folders; each picture is written to OUTDIR as NAME.png and optimised with pngquant.

It always starts a virtual screen of its own, also where a display is open: the pictures are
then the same on every machine, and nothing appears on someone's desktop. The passwords it
needs are the demo staff's (site/demo/staff.csv) and one made at random for the manager's
account; neither is printed or put on a command line."""

import argparse
import ctypes
import ctypes.util
import os
import secrets
import shutil
import subprocess
import sys
import threading
import time

# The end-to-end tests' harness (tests/e2e/lib), on the path that scripts/screenshots gives.
import harness
import manager
from deviceclient import on_duty

SCREEN = (1024, 768)
DEV = 65
DEV_NAME = "65号窗口"
# Ctrl+F1 invite evaluation, Ctrl+F2 welcome, Ctrl+F3 notice, Ctrl+F4 pause/resume, as run-demo has them.
HOTKEYS = {"Appraise": 0x4070, "Welcom": 0x4071, "Notice": 0x4072, "Pause": 0x4073}
KEY = {"welcome": "ctrl+F2", "appraise": "ctrl+F1", "pause": "ctrl+F4"}
# The notice hotkey is held by another program at the log-on, so that its balloon can be shown.
TAKEN_KEYSYM = "F3"
HEARTBEAT_MS = 1000
ZONE = "Asia/Shanghai"
# The other counters of the branch, driven through the device protocol for the manager's pages.
COUNTERS = {66: ("66号窗口", "wangfang", "wang123"), 67: ("67号窗口", "zhaolei", None), 68: ("68号窗口", "chenjing", None)}
EXTRA_STAFF = {"zhaolei": ("A1031", "赵磊", "公司业务部", "D02", "4"), "chenjing": ("A1032", "陈静", "个人业务部", "D01", "5")}
MANAGER = "wangli"
NOTICE_TEXT = "请稍候，马上为您办理"


class Pictures:
    """Where the pictures go, and the list of those made."""

    def __init__(self, out):
        self.out = out
        self.made = []
        os.makedirs(out, exist_ok=True)
        self.pngquant = shutil.which("pngquant")

    def path(self, name):
        return os.path.join(self.out, name + ".png")

    def done(self, name):
        path = self.path(name)
        if not os.path.getsize(path):
            raise AssertionError("empty picture " + name)
        if self.pngquant:
            # Screens have few colours: a palette keeps the text sharp at a third of the size.
            subprocess.run([self.pngquant, "--force", "--skip-if-larger", "--strip", "--speed", "1",
                            "--quality", "80-98", "--output", path, path], timeout=60)
        self.made.append(name)
        print("picture: %s (%d KB)" % (name, (os.path.getsize(path) + 512) // 1024), flush=True)


class Screen:
    """Pictures of the virtual screen: whole, a window with its frame, or a balloon at the tray."""

    def __init__(self, desktop, pictures):
        self.desktop = desktop
        self.pictures = pictures

    def grab(self, name, region=None):
        argv = ["import", "-window", "root"]
        if region:
            x, y, w, h = clip(region)
            argv += ["-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage"]
        self.desktop.run(argv + [self.pictures.path(name)], check=True, timeout=20)
        self.pictures.done(name)

    def window(self, name, window, margin=0):
        """A window as the operator sees it: with the title bar and border the window manager drew."""
        time.sleep(0.4)
        self.grab(name, grow(framed(self.desktop, window), margin))

    def around(self, name, windows, margin=10):
        """The smallest part of the screen that holds these windows (a balloon and the tray, say)."""
        boxes = [self.desktop.geometry(w) for w in windows]
        left = min(b[0] for b in boxes)
        top = min(b[1] for b in boxes)
        right = max(b[0] + b[2] for b in boxes)
        bottom = max(b[1] + b[3] for b in boxes)
        time.sleep(0.4)
        self.grab(name, grow((left, top, right - left, bottom - top), margin))


def clip(region):
    x, y, w, h = region
    x, y = max(0, x), max(0, y)
    return x, y, min(w, SCREEN[0] - x), min(h, SCREEN[1] - y)


def grow(region, margin):
    x, y, w, h = region
    return x - margin, y - margin, w + 2 * margin, h + 2 * margin


def framed(desktop, window):
    """The window's client area and the frame around it (_NET_FRAME_EXTENTS: left, right, top, bottom)."""
    x, y, w, h = desktop.geometry(window)
    out = desktop.run(["xprop", "-id", window, "_NET_FRAME_EXTENTS"])
    if "=" not in out:
        return x, y, w, h
    left, right, top, bottom = (int(v) for v in out.split("=", 1)[1].split(","))
    return x - left, y - top, w + left + right, h + top + bottom


class Later:
    """Something slow to start (a browser: Chromium takes seconds) started in a thread of its own
    while other pictures are made."""

    def __init__(self, make):
        self.value = self.error = None
        self.thread = threading.Thread(target=self._run, args=(make,), daemon=True)
        self.thread.start()

    def _run(self, make):
        try:
            self.value = make()
        except BaseException as e:
            self.error = e

    def get(self, timeout=90):
        self.thread.join(timeout)
        if self.thread.is_alive():
            raise AssertionError("not started within %d s" % timeout)
        if self.error:
            raise self.error
        return self.value

    def close(self):
        self.thread.join(90)
        if self.value:
            self.value.close()


class Typist:
    """Types text as a person would, also the characters this keyboard lacks (Chinese).

    xdotool types such a character by binding it to a spare key just before the key's press and
    taking it back right after the release; a program that has not read the new keymap by then
    (the terminal fetches it anew on each change, and a machine under load delays it) sees a key
    without a character and loses it. Here every such character of a text is bound to a key of
    its own before the text is typed, and stays bound until the next text: xdotool then finds it
    on the keyboard, and the program reads the keymap while it still holds every character."""

    def __init__(self, desktop):
        self.desktop = desktop
        # The keys the server's keymap leaves without a symbol.
        table = [line.split() for line in desktop.run(["xmodmap", "-pke"]).splitlines()]
        self.spare = [words[1] for words in table if len(words) == 3]

    def type(self, text):
        lacking = sorted({c for c in text if ord(c) > 0x7e})
        if len(lacking) > len(self.spare):
            raise AssertionError("%d characters to bind, %d spare keys" % (len(lacking), len(self.spare)))
        if lacking:
            bindings = []
            for key, character in zip(self.spare, lacking):
                bindings += ["-e", "keycode %s = U%04X" % (key, ord(character))]
            self.desktop.run(["xmodmap"] + bindings, check=True)
        self.desktop.run(["xdotool", "type", "--delay", "150", text], check=True, timeout=30)


class KeyHolder:
    """Another program that holds one key combination on the root window, as a business
    application may: the terminal's hotkey for it is then refused with a balloon."""

    CONTROL_MASK = 1 << 2
    LOCKS = (0, 1 << 1, 1 << 4, (1 << 1) | (1 << 4))  # none, CapsLock, NumLock, both

    def __init__(self, display, keysym):
        self.x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XStringToKeysym.restype = ctypes.c_ulong
        self.x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int,
                                      ctypes.c_int, ctypes.c_int]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.dpy = self.x11.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError("cannot open display " + display)
        root = self.x11.XDefaultRootWindow(self.dpy)
        code = self.x11.XKeysymToKeycode(self.dpy, self.x11.XStringToKeysym(keysym.encode()))
        for lock in self.LOCKS:
            self.x11.XGrabKey(self.dpy, code, self.CONTROL_MASK | lock, root, 1, 1, 1)
        self.x11.XSync(self.dpy, 0)

    def close(self):
        if self.dpy:
            self.x11.XCloseDisplay(self.dpy)
            self.dpy = None


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


def close_box(display, window):
    """What the window manager sends a window whose close box is clicked (WM_DELETE_WINDOW), sent
    to it straight: no key that could be lost while xdotool changes the keymap, and no place of a
    button in the window manager's theme."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(_XEvent)]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        raise RuntimeError("cannot open display " + display)
    try:
        event = _XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = int(window)
        event.xclient.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        event.xclient.data[1] = 0  # CurrentTime
        if not x11.XSendEvent(dpy, int(window), 0, 0, ctypes.byref(event)):
            raise RuntimeError("the close request did not reach window %s" % window)
        x11.XSync(dpy, 0)
    finally:
        x11.XCloseDisplay(dpy)


def the_port():
    """The site's usual port when it is free here (the pictures then show what a counter has),
    otherwise any free one."""
    import socket
    with socket.socket() as probe:
        try:
            probe.bind(("127.0.0.1", 60002))
            return 60002
        except OSError:
            return harness.free_port()


def no_server(args, desktop, pictures, workdir, port):
    """A terminal whose settings name a port nobody serves yet: the balloon at its start."""
    folder = os.path.join(workdir, "no-server")
    os.makedirs(folder)
    terminal = harness.start_terminal(args.vantrel, desktop, folder, port=port, dev_id=DEV, hotkeys=HOTKEYS,
                                      trace=True)
    try:
        desktop.wait_window(name="用户登录", timeout=20)
        terminal.wait_tip("无法连接通讯服务器 127.0.0.1:%d" % port, timeout=15)
        window = terminal.wait_balloon()
        time.sleep(0.6)
        Screen(desktop, pictures).around("balloon-no-server", [window, desktop.find_window(cls="trayer")])
    finally:
        terminal.close()
    harness.wait_for(lambda: not desktop.find_window(name="用户登录"), timeout=10, what="that terminal to end")


def no_photo(args, desktop, pictures, workdir, site):
    """A member of staff without a photo logs on (a staff member the manager's pages added): the
    photo's balloon, at each log-on until a photo is uploaded."""
    folder = os.path.join(workdir, "no-photo")
    os.makedirs(folder)
    terminal = harness.start_terminal(args.vantrel, desktop, folder, site, dev_id=DEV, trace=True)
    try:
        terminal.login("zhaolei", EXTRA_STAFF["zhaolei"][5])
        terminal.wait_tip("获取用户头像失败", timeout=20)
        window = terminal.wait_balloon()
        time.sleep(0.6)
        Screen(desktop, pictures).around("balloon-no-photo", [window, desktop.find_window(cls="trayer")])
    finally:
        terminal.close()


def hotkey_refusals(args, desktop, pictures, workdir, site):
    """Settings that no key grab can satisfy: one key for two buttons, Ctrl alone, and F24, which
    this keyboard has not got. One balloon at the log-on names each cause on a line of its own."""
    folder = os.path.join(workdir, "hotkey-refusals")
    os.makedirs(folder)
    hotkeys = {"Appraise": 0x4070, "Welcom": 0x4070, "Notice": 0x4000, "Pause": 0x87}
    terminal = harness.start_terminal(args.vantrel, desktop, folder, site, dev_id=DEV, hotkeys=hotkeys, trace=True)
    try:
        terminal.login(harness.DEMO_LOGIN, harness.DEMO_PASSWORD)
        refused = "以下快捷键与其他操作的快捷键相同，无法使用："
        harness.wait_for(lambda: any(t.startswith(refused) for t in terminal.tips()), timeout=20,
                         what="the balloon " + refused)
        window = terminal.wait_balloon()
        time.sleep(0.6)
        Screen(desktop, pictures).around("balloon-hotkey-refused", [window, desktop.find_window(cls="trayer")])
    finally:
        terminal.close()


class Counter:
    """The terminal on duty, the evaluator page beside it, and the pictures of both."""

    def __init__(self, args, desktop, site, browser, pictures, workdir):
        self.args = args
        self.desktop = desktop
        self.site = site
        self.browser = browser
        self.pictures = pictures
        self.screen = Screen(desktop, pictures)
        self.typist = Typist(desktop)
        self.workdir = workdir
        self.relay = browser.relay(site.port)
        self.origin = "http://127.0.0.1:%d" % self.relay.port
        self.terminal = None
        self.notices_sent = 0

    def page(self, name, screen=None):
        if screen:
            self.browser.wait_screen(screen, timeout=15)
        time.sleep(0.5)  # the screens fade in
        save_page(self.browser, self.pictures, name)

    # A point of each large button picture that its small picture does not cover.
    BIG_ONLY = {"imgWelcome": (123, 159), "imgEvl": (236, 159), "imgPause": (115, 301), "imgNotice": (228, 301),
                "imgLogin": (115, 301)}

    def press(self, button):
        """The mouse over the small button until its large picture shows, then a click on that.
        Right after Chinese was typed the terminal does not follow the pointer for a few seconds:
        the keymap changed for each character bound (Typist), and the terminal reads every change."""
        d = self.desktop
        spot = self.BIG_ONLY[button]
        d.move_mouse(*self.panel.at(*harness.Panel.BACKGROUND))
        time.sleep(0.2)
        plain = self.panel.pixel(*spot)

        def shown():
            d.move_mouse(*self.panel.at(*harness.Panel.BACKGROUND))
            self.panel.hover(button)
            return self.panel.pixel(*spot) != plain
        harness.wait_for(shown, timeout=15, interval=0.3, what="the large picture of " + button)
        d.click(*self.panel.at(*harness.Panel.centre(harness.Panel.BUTTONS[button])))

    def notes(self):
        """What the operator was told so far: the balloon windows on show, and how many texts."""
        return set(self.terminal.tooltip_windows()), len(self.terminal.tips())

    def balloon(self, name, text, earlier):
        """The first balloon since earlier (notes()) whose text begins so, once it is on screen."""
        windows, told = earlier
        harness.wait_for(lambda: any(t.startswith(text) for t in self.terminal.tips()[told:]), timeout=15,
                         what="the balloon " + text)
        window = self.terminal.wait_balloon(besides=windows)
        tray = self.desktop.find_window(cls="trayer")
        time.sleep(0.6)  # the balloon fades in
        self.screen.around(name, [window, tray])

    def clear_balloons(self):
        """A click on a balloon closes it, as the operator may; otherwise it stays its 10 s."""
        for window in self.terminal.tooltip_windows():
            x, y, w, h = self.desktop.geometry(window)
            self.desktop.click(x + w // 2, y + h // 2)
        harness.wait_for(lambda: not self.terminal.tooltip_windows(), timeout=5, what="the balloons to close")

    # -- before the log-on ----------------------------------------------------------------------

    def start_terminal(self):
        self.terminal = harness.start_terminal(self.args.vantrel, self.desktop, self.workdir, self.site, dev_id=DEV,
                                               hotkeys=HOTKEYS, trace=True)
        self.dialog = self.desktop.wait_window(name="用户登录", timeout=20)
        self.desktop.activate(self.dialog)
        time.sleep(0.5)

    def login_messages(self):
        """The login dialog, empty, and the refusals of a log-on the operator's guide explains."""
        d = self.desktop
        self.screen.window("login-dialog", self.dialog)
        # Enter in the empty name field moves to the password, Enter there logs on: no name.
        d.key("Return")
        d.key("Return")
        box = self.message_box()
        self.screen.window("login-empty-name", box)
        d.key("Return", window=box)
        self.box_gone()

        cases = [
            ("login-wrong-password", harness.DEMO_LOGIN, "wrong-password"),
            # The demo staff's disabled account (site/demo/staff.csv).
            ("login-disabled", "lisi", "lisi123"),
        ]
        for name, login, password in cases:
            self.fill_in(login, password)
            box = self.message_box(timeout=20)
            self.screen.window(name, box)
            d.key("Return", window=box)
            self.box_gone()

    def fill_in(self, name, password, submit=True):
        """Name and password typed into the login dialog's fields, over whatever they held."""
        d = self.desktop
        x, y, _, _ = d.geometry(self.dialog)
        d.activate(self.dialog)
        for field, text in (((126, 117, 195, 24), name), ((126, 156, 195, 24), password)):
            d.click(x + field[0] + field[2] // 2, y + field[1] + field[3] // 2)
            d.key("ctrl+a", "BackSpace")
            if text is password:
                d.type_secret(text)
            else:
                d.type(text)
        if submit:
            d.key("Return")

    def boxes(self):
        """The terminal's open message boxes: captioned Vantrel, as are the panel and the tray icon."""
        found = []
        for window in self.desktop.windows_of(self.terminal.pid):
            if self.desktop.window_name(window) == "Vantrel":
                size = self.desktop.geometry(window)[2:]
                if size != harness.Panel.SIZE and size[0] > 60:
                    found.append(window)
        return found

    def message_box(self, timeout=15):
        return harness.wait_for(lambda: next(iter(self.boxes()), None), timeout=timeout, what="a message box")

    def box_gone(self):
        harness.wait_for(lambda: not self.boxes(), timeout=10, what="the message box to close")

    def settings(self):
        """The settings dialog's two pages, a value it refuses, and a save."""
        d = self.desktop
        x, y, _, _ = d.geometry(self.dialog)
        d.activate(self.dialog)
        d.click(x + 19 + 37, y + 224 + 4 + 12)  # 设置
        settings = d.wait_window(name="参数设置")
        d.activate(settings)
        self.screen.window("settings-basic", settings)
        d.key("ctrl+Tab")
        self.screen.window("settings-hotkeys", settings)
        d.key("ctrl+Tab")
        time.sleep(0.3)
        place = d.geometry(settings)
        device = (place[0] + 172, place[1] + 67)  # 评价器设备地址 (136, 20 on the page, below its tab)
        save = (place[0] + 157 + 37, place[1] + 168 + 12)
        d.click(*device)
        d.key("ctrl+a")
        d.type("6S")
        d.click(*save)
        box = self.message_box()
        self.screen.window("settings-invalid", box)
        d.key("Return", window=box)
        self.box_gone()
        d.click(*device)
        d.key("ctrl+a")
        d.type(str(DEV))
        d.click(*save)
        box = self.message_box()
        self.screen.window("settings-saved", box)
        d.key("Return", window=box)
        harness.wait_for(lambda: not d.find_window(name="参数设置"), timeout=5, what="the settings to close")

    def log_on(self):
        """The name and password typed, then the panel on duty; the notice hotkey is held elsewhere."""
        d = self.desktop
        self.fill_in(harness.DEMO_LOGIN, harness.DEMO_PASSWORD, submit=False)
        self.screen.window("login-filled", self.dialog)
        holder = KeyHolder(d.display, TAKEN_KEYSYM)
        try:
            earlier = self.notes()
            d.key("Return")
            self.panel = self.terminal.panel(timeout=20)
            self.balloon("balloon-hotkey-taken", "以下快捷键已被其他程序占用，无法使用：", earlier)
        finally:
            holder.close()
        d.run(["xdotool", "windowmove", str(self.panel.window), "360", "180"])
        time.sleep(0.5)
        d.move_mouse(*self.panel.at(*harness.Panel.BACKGROUND))
        self.clear_balloons()
        self.screen.grab("panel", self.panel.region())
        self.panel.hover("imgEvl")
        self.screen.grab("panel-hover", self.panel.region())
        d.move_mouse(*self.panel.at(*harness.Panel.BACKGROUND))
        time.sleep(0.3)
        self.screen.grab("desktop")

    def tray_menu(self):
        menu = self.terminal.open_tray_menu()
        self.screen.around("tray-menu", [menu, self.desktop.find_window(cls="trayer")])
        self.desktop.press("Escape")
        harness.wait_for(lambda: not self.desktop.mapped(menu), timeout=5, what="the tray menu to close")

    # -- on duty --------------------------------------------------------------------------------

    def pair_page(self):
        self.browser.open(self.origin + "/evaluator/")
        self.page("evaluator-pairing", "pairing")
        done = self.site.command("device", "pair", str(DEV), "--url", self.origin, "--png",
                                 self.pictures.path("pair-qr"))
        if done.returncode != 0:
            raise AssertionError("device pair failed: " + done.stderr)
        self.pictures.done("pair-qr")
        address = next(word for word in done.stdout.split() if "/evaluator/?pair=" in word)
        self.browser.open(address)
        self.page("evaluator-greeting", "greeting")

    def day(self):
        """Welcome, the busy balloon, an evaluation, pause and resume, as a counter's day has them."""
        d = self.desktop
        self.page("evaluator-card", "card")
        # The busy balloon from a key pressed at once after the action: the busy window lasts 3 s,
        # and the page's picture, or the hover a button's large picture needs, may take longer
        # than that on a busy machine. The welcome's picture comes from a welcome of its own.
        self.press("imgWelcome")
        self.terminal.acted()
        earlier = self.notes()
        d.press(KEY["welcome"])
        self.balloon("balloon-busy", "呃，设备还没有返回，请稍候再试", earlier)
        d.move_mouse(*self.panel.at(*harness.Panel.BACKGROUND))

        self.terminal.idle()
        self.press("imgWelcome")
        self.terminal.acted()
        self.page("evaluator-welcome", "welcome")

        self.terminal.idle()
        d.press(KEY["appraise"])
        self.terminal.acted()
        self.browser.wait(lambda dr: self.countdown_running(), 10, "the countdown")
        self.page("evaluator-rating", "rating")
        self.browser.click('.choice[data-rating="2"]')
        self.page("evaluator-thanks", "thanks")

        self.terminal.idle()
        self.press("imgPause")
        self.terminal.acted()
        self.page("evaluator-paused", "paused")
        harness.wait_for(self.panel.paused, timeout=5, what="the resume button")

        # The large pause picture that took the click stays around the resume button until the
        # mouse has been over that.
        def pause_picture_gone():
            self.panel.hover("imgLogin")
            d.move_mouse(*self.panel.at(*harness.Panel.BACKGROUND))
            time.sleep(0.2)
            red, green, _ = self.panel.pixel(*self.BIG_ONLY["imgPause"])
            return not red > green + 40
        harness.wait_for(pause_picture_gone, timeout=15, interval=0.3, what="the large pause picture to go")
        self.clear_balloons()
        self.screen.grab("panel-paused", self.panel.region())
        # While paused only the resume button grows; the invitation's hotkey still reaches the device.
        self.terminal.idle()
        earlier = self.notes()
        d.press(KEY["appraise"])
        self.terminal.acted()
        self.balloon("balloon-paused-no-appraise", "暂停服务中，不能邀请评价", earlier)
        self.press("imgLogin")
        harness.wait_for(lambda: not self.panel.paused(), timeout=5, what="the pause button")
        self.browser.wait_screen("card", timeout=10)

    # The sizes of a tablet either way round, at which the guide shows the prompt of each scale.
    SCALE_SIZES = [(1280, 800), (800, 1280)]

    def scales(self):
        """The prompt of each rating scale at both sizes of a tablet: the site's scale changed and
        an invitation from the terminal, which supersedes the one before; a welcome ends the last,
        so that no rating of another scale reaches the reports' pictures."""
        d = self.desktop
        for levels in (3, 5, 4):
            done = self.site.command("scale", "set", str(levels))
            if done.returncode != 0:
                raise AssertionError("scale set failed: " + done.stderr)
            self.terminal.idle()
            d.press(KEY["appraise"])
            self.terminal.acted()
            self.browser.wait(lambda dr: self.countdown_running() and self.browser.run(
                "return document.querySelectorAll('.choice').length") == levels, 10, "%d choices" % levels)
            for width, height in self.SCALE_SIZES:
                self.browser.resize(width, height)
                self.page("evaluator-rating-%d-%dx%d" % (levels, width, height), "rating")
            self.browser.resize(*self.browser.size)
        self.terminal.idle()
        d.press(KEY["welcome"])
        self.terminal.acted()
        self.browser.wait_screen("card", timeout=15)

    def countdown_running(self):
        text = self.browser.run("var c = document.getElementById('countdown'); return c ? c.textContent : ''")
        return text.endswith("秒") and not text.startswith("30")

    def notices(self):
        """The notice dialog with one sent before and one typed; the banner; a notice too long."""
        d = self.desktop
        self.terminal.idle()
        self.press("imgNotice")
        dialog = d.wait_window(name="消息通知")
        d.activate(dialog)
        self.typist.type("本窗口暂停办理外汇业务")
        d.key("Return")
        harness.wait_for(lambda: not d.find_window(name="消息通知"), timeout=5, what="the notice dialog to close")
        self.terminal.acted()
        self.sent_notice("本窗口暂停办理外汇业务")

        self.terminal.idle()
        self.press("imgNotice")
        dialog = d.wait_window(name="消息通知")
        d.activate(dialog)
        self.typist.type(NOTICE_TEXT)
        self.screen.window("notice-dialog", dialog)
        d.key("Return")
        harness.wait_for(lambda: not d.find_window(name="消息通知"), timeout=5, what="the notice dialog to close")
        self.terminal.acted()
        self.sent_notice(NOTICE_TEXT)
        self.page("evaluator-notice")

        self.terminal.idle()
        self.press("imgNotice")
        dialog = d.wait_window(name="消息通知")
        d.activate(dialog)
        earlier = self.notes()
        self.typist.type("请到三号窗口办理个人贷款和信用卡业务")
        d.key("Return")
        self.balloon("balloon-notice-too-long", "通知内容最大长度不超过30个字符", earlier)
        # The close box, as the operator closes it to send nothing (Escape leaves it open). Alt+F4
        # goes through the window manager's key binding, and right after Chinese was typed (xdotool
        # changes the keymap for each character) it was seen to be lost now and then.
        close_box(d.display, dialog)
        harness.wait_for(lambda: not d.find_window(name="消息通知"), timeout=5, what="the notice dialog to close")

    def sent_notice(self, text):
        """The notice as the device got it and as the page shows it: a character lost in typing
        would be in the picture."""
        calls = self.site.wait_calls("Notice", self.notices_sent + 1)
        self.notices_sent += 1
        if calls[-1].get("text") != text:
            raise AssertionError("the notice arrived as %r, not %r" % (calls[-1].get("text"), text))
        self.browser.wait_text("#notice", text)

    def device_faults(self):
        """What the device answers when it cannot do what it was asked, through the site's faults."""
        cases = [
            # (picture, the fault at the site, the button, the balloon's text as it begins)
            ("balloon-timeout", {"method": "Welcome", "code": 1, "text": None}, "imgWelcome", "设备响应超时"),
            ("balloon-not-on-duty", {"method": "Appraise", "code": 1, "text": "尚未登录，请先登录"}, "imgEvl",
             "尚未登录，请先登录"),
            ("balloon-connection-lost", {"method": "Welcome", "drop": True}, "imgWelcome", "与通讯服务器的连接中断"),
        ]
        for name, fault, button, balloon in cases:
            self.terminal.idle()
            self.clear_balloons()
            self.site.fault(times=1, **fault)
            earlier = self.notes()
            self.press(button)
            self.terminal.acted()
            self.balloon(name, balloon, earlier)
            self.desktop.move_mouse(*self.panel.at(*harness.Panel.BACKGROUND))

    def page_faults(self):
        """The page's sign of a cut network, and a page whose pairing was revoked."""
        self.relay.cut()
        self.browser.wait_text("#offline", "连接中断", timeout=2.5 * HEARTBEAT_MS / 1000 + 6)
        self.page("evaluator-offline")
        self.relay.restore()
        self.browser.wait_connection("open", timeout=20)
        done = self.site.command("device", "revoke", str(DEV))
        if done.returncode != 0:
            raise AssertionError("device revoke failed: " + done.stderr)
        self.browser.wait_text("#pair-error", "配对已解除", timeout=5)
        self.page("evaluator-revoked", "pairing")
        self.terminal.idle()
        self.clear_balloons()
        earlier = self.notes()
        self.press("imgWelcome")
        self.terminal.acted()
        self.balloon("balloon-no-evaluator", "评价器未连接", earlier)

    def off_duty(self):
        """A close the device does not answer: the balloon, the panel stays; the second close ends it."""
        self.terminal.idle()
        self.clear_balloons()
        self.site.fault(method="Logout", code=1, text=None, times=1)
        earlier = self.notes()
        self.panel.click(harness.Panel.BTN_CLOSE)
        self.balloon("balloon-off-duty-failed", "设备响应超时，设备下班失败", earlier)
        self.panel.click(harness.Panel.BTN_CLOSE)
        self.terminal.wait_exit(timeout=15)

    def tap_to_start(self, tablet):
        """A tablet browser that holds sound back until touched (no autoplay switch)."""
        origin = "http://127.0.0.1:%d" % self.site.port
        done = self.site.command("device", "pair", str(DEV), "--url", origin)
        if done.returncode != 0:
            raise AssertionError("device pair failed: " + done.stderr)
        address = next(word for word in done.stdout.split() if "/evaluator/?pair=" in word)
        tablet.open(address)
        tablet.wait_text("#tap-to-start", "点击开始", timeout=10)
        time.sleep(0.5)
        save_page(tablet, self.pictures, "evaluator-tap-to-start")

    def close(self):
        if self.terminal:
            self.terminal.close()


class Manager:
    """The manager's pages over a few days of ratings at the branch's counters."""

    def __init__(self, site, browser, pictures):
        self.site = site
        self.browser = browser
        self.pictures = pictures
        self.origin = "http://127.0.0.1:%d" % site.port

    def prepare(self):
        for login, (work_no, name, dept, code, star) in EXTRA_STAFF.items():
            password = secrets.token_urlsafe(12)
            done = self.site.command("staff", "add", login, "--work-no", work_no, "--name", name, "--dept", dept,
                                     "--dept-code", code, "--branch", "0001", "--star", star, stdin=password + "\n")
            if done.returncode != 0:
                raise AssertionError("staff add failed: " + done.stderr)
            EXTRA_STAFF[login] = EXTRA_STAFF[login] + (password,)
        for dev, (name, _, _) in COUNTERS.items():
            done = self.site.command("device", "add", str(dev), "--name", name, "--branch", "0001")
            if done.returncode != 0:
                raise AssertionError("device add failed: " + done.stderr)
            self.site.post("/test/attach", {"dev": dev})
        self.password = secrets.token_urlsafe(16)
        done = self.site.command("admin", "add", MANAGER, stdin=self.password + "\n")
        if done.returncode != 0:
            raise AssertionError("admin add failed: " + done.stderr)

        # Five working mornings from tomorrow 09:00 of the site's zone: the three counters take
        # turns every few minutes; now and then a customer walks away and the next invitation
        # supersedes the prompt. The site's clock is moved on between the calls.
        import random
        from datetime import datetime, timedelta
        from zoneinfo import ZoneInfo
        luck = random.Random(18)
        clock = datetime.now(ZoneInfo(ZONE))
        first = (clock + timedelta(days=1)).replace(hour=9, minute=0, second=0, microsecond=0)
        self.days = []
        # One log-on per counter for the week: the site keeps idle sessions long enough (main()).
        devices = {dev: on_duty(self.site.port, dev, login, password or EXTRA_STAFF[login][5])
                   for dev, (_, login, password) in COUNTERS.items()}
        for day in range(5):
            opening = first + timedelta(days=day)
            self.days.append(opening.date().isoformat())
            self.site.post("/test/clock", {"advance_ms": int((opening - clock).total_seconds() * 1000)})
            clock = opening
            for _ in range(8 + luck.randrange(5)):
                for dev, device in devices.items():
                    assert device.call("Appraise", {"waitAppTimeOut": 30})["code"] == 0
                    rating = luck.choices([1, 2, 3, 4, None], weights=[30, 45, 13, 6, 6])[0]
                    if rating:
                        assert self.site.rate(dev, rating).get("ok")
                    step = timedelta(minutes=2 + luck.randrange(4))
                    self.site.post("/test/clock", {"advance_ms": int(step.total_seconds() * 1000)})
                    clock += step
        # The board at the end of the last day: one counter paused, one waiting for a rating.
        devices[67].call("Pause")
        devices[68].call("Appraise", {"waitAppTimeOut": 30})

    def shot(self, name, height=None):
        if height:
            self.browser.resize(self.browser.size[0], height)
        time.sleep(0.4)
        save_page(self.browser, self.pictures, name)
        if height:
            self.browser.resize(*self.browser.size)

    def pages(self):
        from selenium.webdriver.common.by import By
        b = self.browser
        manager.log_in(b, self.origin, MANAGER, self.password, before_password=lambda: self.shot("admin-login"))
        b.wait(lambda d: d.execute_script("return document.getElementById('board-status').dataset.state") == "open",
               what="the board's connection")
        b.wait_text('tr[data-dev="68"] td[data-field="waiting"]', "等待评价")
        # The board as a television shows it, with its summary bar.
        b.resize(1920, 1080)
        b.wait(lambda d: b.text('#board-summary [data-summary="ratings"] .summary-value') not in ("", "—"),
               what="the board's summary")
        self.shot("admin-board")
        done = self.site.command("wall", "add", "大厅电视", "--branch", "0001", "--url", self.origin)
        if done.returncode != 0:
            raise AssertionError("wall add failed: " + done.stderr)
        b.open(done.stdout.split("open on the wall's screen: ")[1].strip())
        b.wait_element('#wall-rows tr[data-dev="68"]')
        self.shot("admin-wall")
        done = self.site.command("branch", "edit", "0001", "--name", "东城支行", "--lobby", "on")
        if done.returncode != 0:
            raise AssertionError("branch edit failed: " + done.stderr)
        b.open(self.origin + "/lobby/0001")
        b.wait_element("#lobby-rows tr")
        self.shot("lobby")
        b.resize(*b.size)

        b.open(self.origin + "/admin/reports")
        b.wait_element("#report-total tr")
        b.run("document.getElementById('period').value = 'range';"
              "document.getElementById('from').value = arguments[0];"
              "document.getElementById('to').value = arguments[1];"
              "document.getElementById('by').value = 'staff';"
              "document.getElementById('report-period').textContent = '';", self.days[0], self.days[-1])
        b.click("#run")
        b.wait(lambda d: b.text("#report-period").startswith(self.days[0]), what="the report")
        b.wait(lambda d: d.find_element(By.ID, "trend").get_attribute("data-points") == str(len(self.days)),
               what="the trend chart")
        time.sleep(1)  # Chart.js animates the lines in
        self.shot("admin-reports", height=1150)

        b.open(self.origin + "/admin/staff")
        b.wait_text("#staff-rows", "陈静")
        b.wait(lambda d: d.execute_script("return Array.prototype.every.call(document.querySelectorAll("
                                          "'#staff-rows img.photo'), function (i) { return i.complete; })"),
               what="the photos")
        self.shot("admin-staff")

        b.open(self.origin + "/admin/devices")
        b.wait_text("#device-rows", "68号窗口")
        b.click('tr[data-dev="66"] button.pair')
        b.wait_element("#pair-code")
        b.wait(lambda d: d.execute_script("var i = document.getElementById('pair-qr'); return i.complete &&"
                                          " i.naturalWidth > 0"), what="the QR code")
        self.shot("admin-devices-pairing", height=1150)

        b.open(self.origin + "/admin/audit")
        b.wait_text("#audit-rows", "登录")
        self.shot("admin-audit")


def save_page(browser, pictures, name):
    """What the browser's viewport shows, as the picture of that name."""
    if not browser.driver.save_screenshot(pictures.path(name)):
        raise AssertionError("no screenshot " + name)
    pictures.done(name)


def timed(step, name=None):
    began = time.monotonic()
    step()
    print("step %s: %.1f s" % (name or step.__name__, time.monotonic() - began), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--vantrel", required=True)
    parser.add_argument("--site", required=True)
    parser.add_argument("--prune", action="store_true", help="remove the PNG files in OUTDIR that it did not make")
    parser.add_argument("out", help="the folder the pictures go to")
    args = parser.parse_args()
    args.vantrel, args.site = os.path.abspath(args.vantrel), os.path.abspath(args.site)
    pictures = Pictures(os.path.abspath(args.out))
    started = time.monotonic()

    workdir = harness.make_workdir("vantrel-pictures-")
    desktop = site = counter = page = tablet = manager_browser = None
    try:
        desktop = harness.Desktop(size="%dx%dx24" % SCREEN)
        os.environ["DISPLAY"] = desktop.display
        # A plain backdrop instead of the X server's black, as a desktop has.
        desktop.run(["xsetroot", "-solid", "#5b7e9a"], check=True)
        # The browsers show times in the zone of a branch, as the site's reports do.
        os.environ["TZ"] = ZONE
        from browser import Browser
        tablet = Later(lambda: Browser(1024, 640, autoplay=False))
        manager_browser = Later(lambda: Browser(1100, 720))
        port = the_port()
        no_server(args, desktop, pictures, workdir, port)
        site = harness.Site(args.site, workdir, port=port, open_devices=False, pages_connected=False,
                            extra=["--page-heartbeat-ms", str(HEARTBEAT_MS), "--time-zone", ZONE,
                                   "--session-idle", str(7 * 24 * 3600)])
        done = site.command("device", "add", str(DEV), "--name", DEV_NAME, "--branch", "0001")
        if done.returncode != 0:
            raise AssertionError("device add failed: " + done.stderr)
        page = Browser(1024, 640)
        page.size = (1024, 640)
        counter = Counter(args, desktop, site, page, pictures, workdir)
        for step in (counter.start_terminal, counter.login_messages, counter.settings, counter.pair_page,
                     counter.log_on, counter.tray_menu, counter.day, counter.scales, counter.notices,
                     counter.device_faults,
                     counter.page_faults, counter.off_duty):
            timed(step)
        timed(lambda: counter.tap_to_start(tablet.get()), "tap_to_start")

        office = Manager(site, manager_browser.get(), pictures)
        office.browser.size = (1100, 720)
        timed(office.prepare)
        timed(office.pages)
        timed(lambda: no_photo(args, desktop, pictures, workdir, site), "no_photo")
        timed(lambda: hotkey_refusals(args, desktop, pictures, workdir, site), "hotkey_refusals")
    except BaseException:
        # What the screen showed, what the operator was told and what reached the site: the
        # end-to-end tests' artifacts folder keeps them.
        if desktop:
            print("the screen when it failed: " + desktop.screenshot("guide-pictures-failure"), file=sys.stderr)
        if counter and counter.terminal:
            print("balloons: %s" % counter.terminal.tips(), file=sys.stderr)
        if site:
            print("device calls: %s" % site.methods()[-12:], file=sys.stderr)
        raise
    finally:
        for part in (counter, page, tablet, manager_browser, site, desktop):
            if part:
                part.close()
        harness.remove_workdir(workdir)
    if args.prune:
        for name in sorted(os.listdir(pictures.out)):
            if name.endswith(".png") and name[:-4] not in pictures.made:
                os.remove(os.path.join(pictures.out, name))
                print("removed: " + name)
    total = sum(os.path.getsize(pictures.path(n)) for n in pictures.made)
    print("%d pictures, %d KB, in %s (%.0f s)" % (len(pictures.made), (total + 512) // 1024, pictures.out,
                                                 time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
