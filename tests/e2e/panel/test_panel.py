"""The main panel of the running vantrel under a real X server: global hotkeys from another
application's window in every lock state, a combination another X client holds, the Shift
modifier, hover pictures, dragging by the background, minimize to the tray and restore."""

import os
import select
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import e2ecase  # noqa: E402
import harness  # noqa: E402

DEV_ID = 7
CTRL, SHIFT = 0x4000, 0x2000
VK_F1, VK_F2, VK_F3, VK_F4, VK_F5 = 0x70, 0x71, 0x72, 0x73, 0x74
XK_F2 = 0xFFBF
X_CONTROL_MASK = 0x04

# For each small button: a point that only its large picture covers (outside the small one),
# so that the colour there tells whether the large picture shows.
BIG_ONLY_POINT = {"imgWelcome": (25, 190), "imgEvl": (231, 190), "imgPause": (25, 270), "imgNotice": (231, 270)}


def backdrop_like(colour):
    """The light block backdrop, as opposed to any of the saturated button pictures."""
    return min(colour) > 170


class Counter(e2ecase.E2ECase):
    """The terminal on duty with another application's window in front, as at the counter."""

    hotkeys = {}
    prefix = "vantrel-panel-"

    @classmethod
    def setUpClass(cls):
        cls.work_folder(cls.prefix)
        cls.desktop = cls.start_desktop()
        cls.site = cls.start_site()
        cls.before_terminal()
        cls.terminal = cls.start_terminal(cls.desktop, cls.site, dev_id=DEV_ID, hotkeys=cls.hotkeys, trace=True)
        cls.terminal.login("demo", "demo123")
        cls.site.wait_calls("Login")
        cls.panel = cls.terminal.panel()
        cls.spawn(["xmessage", "-geometry", "300x80+40+40", "the business system"])
        cls.business = cls.desktop.wait_window(cls="xmessage")

    @classmethod
    def before_terminal(cls):
        pass

    @classmethod
    def spawn(cls, argv, pipe=False):
        proc = subprocess.Popen(argv, env=cls.desktop.env, text=True,
                                stdin=subprocess.PIPE if pipe else subprocess.DEVNULL,
                                stdout=subprocess.PIPE if pipe else subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.on_close(harness.stop_processes, [proc])
        return proc

    def hotkey(self, key):
        """The combination pressed while the business system's window has the focus."""
        self.desktop.activate(self.business)
        self.desktop.press(key)

    def expect_call(self, key, method, arguments):
        before = len(self.site.calls(method))
        self.hotkey(key)
        self.terminal.acted()
        calls = self.site.wait_calls(method, before + 1)
        self.assertEqual([arguments], calls[before:], key)

    def notice_by_hotkey(self, key, text):
        before = len(self.site.calls("Notice"))
        self.hotkey(key)
        dialog = self.desktop.wait_window(name="消息通知")
        self.desktop.activate(dialog)
        self.desktop.type(text)
        self.desktop.key("Return")
        harness.wait_for(lambda: not self.desktop.find_window(name="消息通知"), timeout=5, what="the dialog to close")
        self.terminal.acted()
        calls = self.site.wait_calls("Notice", before + 1)
        self.assertEqual([{"mode": 2, "text": text}], calls[before:])


class HotkeysAndPanelTest(Counter):
    hotkeys = {"Appraise": CTRL | VK_F1, "Welcom": CTRL | VK_F2, "Notice": CTRL | VK_F3, "Pause": CTRL | VK_F4}

    def setUp(self):
        self.assertTrue(self.terminal.running(), "vantrel is still running")
        self.terminal.idle()

    def tearDown(self):
        for name in ("Caps Lock", "Num Lock"):
            self.desktop.set_lock(name, False)

    def test_hotkeys_from_another_window_in_every_lock_state(self):
        for num_lock, caps_lock in ((False, False), (True, False), (False, True)):
            with self.subTest(num_lock=num_lock, caps_lock=caps_lock):
                self.desktop.set_lock("Num Lock", num_lock)
                self.desktop.set_lock("Caps Lock", caps_lock)
                self.terminal.idle()
                self.expect_call("ctrl+F2", "Welcome", {"arg": 0})
                self.terminal.idle()
                self.expect_call("ctrl+F1", "Appraise", {"arg": 0, "waitAppTimeOut": 30})
                self.terminal.idle()
                # Digits only: with CapsLock on, letters would arrive in the other case.
                self.notice_by_hotkey("ctrl+F3", "%d%d-12345" % (num_lock, caps_lock))
                # Pause, then the same key more than 3 s later resumes.
                self.terminal.idle()
                self.expect_call("ctrl+F4", "Pause", {"arg": 0})
                harness.wait_for(lambda: self.panel.paused(), timeout=5, what="the paused panel")
                if not num_lock and not caps_lock:
                    self.panel.screenshot("panel-paused")
                self.terminal.idle()
                self.expect_call("ctrl+F4", "Resume", {})
                harness.wait_for(lambda: not self.panel.paused(), timeout=5, what="the serving panel")
        # The window with the focus kept it: the hotkeys did not go through the panel.
        self.assertEqual(self.business, self.desktop.run(["xdotool", "getwindowfocus"]).strip())

    def check_hover(self, name_prefix=None):
        """Each small button shows its own large picture and no other; the background none."""
        for button in ("imgWelcome", "imgEvl", "imgPause", "imgNotice"):
            self.panel.hover(button)
            for other, point in BIG_ONLY_POINT.items():
                shown = not backdrop_like(self.panel.pixel(*point))
                self.assertEqual(other == button, shown, "hovering %s: large picture of %s" % (button, other))
            if name_prefix:
                self.panel.screenshot("%s-%s" % (name_prefix, button))
        self.desktop.hover(*self.panel.at(*harness.Panel.BACKGROUND))
        for other, point in BIG_ONLY_POINT.items():
            self.assertTrue(backdrop_like(self.panel.pixel(*point)), "over the background: %s" % other)

    def test_drag_by_the_background_then_hover_and_click(self):
        self.desktop.hover(*self.panel.at(*harness.Panel.BACKGROUND))
        self.panel.screenshot("panel-serving")
        self.check_hover(name_prefix="panel-hover")

        x0, y0, _, _ = self.panel.region()
        start = self.panel.at(*harness.Panel.BACKGROUND)
        self.desktop.drag(start, (start[0] - 300, start[1] + 120))
        harness.wait_for(lambda: self.panel.region()[:2] != (x0, y0), timeout=5, what="the panel to move")
        x1, y1, _, _ = self.panel.region()
        self.assertLess(abs((x1 - x0) - (-300)), 20, (x0, x1))
        self.assertLess(abs((y1 - y0) - 120), 20, (y0, y1))
        self.desktop.screenshot("panel-dragged")

        # After the window manager's move the buttons still follow the mouse and take clicks.
        self.check_hover()
        before = len(self.site.calls("Welcome"))
        self.panel.press("imgWelcome")
        self.terminal.acted()
        self.site.wait_calls("Welcome", before + 1)
        # A second drag works as well.
        self.desktop.drag(self.panel.at(*harness.Panel.BACKGROUND), start)
        harness.wait_for(lambda: abs(self.panel.region()[0] - x0) < 20, timeout=5, what="the panel back")

    def test_minimize_to_the_tray_and_restore(self):
        icon = self.terminal.wait_tray_icon()
        for restore in ("menu", "double-click"):
            with self.subTest(restore=restore):
                self.panel.click(harness.Panel.BTN_MIN)
                harness.wait_for(lambda: not self.panel.visible(), timeout=5, what="the panel to hide")
                self.assertEqual(icon, self.terminal.tray_icon(), "the tray icon stays")
                self.assertTrue(self.terminal.running())
                if restore == "menu":
                    self.desktop.screenshot("panel-minimized")
                    self.terminal.tray_menu(0)  # "显示主界面"
                else:
                    x, y, w, h = self.desktop.geometry(icon)
                    self.desktop.double_click(x + w // 2, y + h // 2)
                harness.wait_for(self.panel.visible, timeout=5, what="the panel back")
        # Restored, it works as before.
        before = len(self.site.calls("Welcome"))
        self.panel.press("imgWelcome")
        self.terminal.acted()
        self.site.wait_calls("Welcome", before + 1)


class TakenAndShiftHotkeysTest(Counter):
    """Another X client holds Ctrl+F2 before the terminal starts; pause is Ctrl+Shift+F5."""

    hotkeys = {"Appraise": CTRL | VK_F1, "Welcom": CTRL | VK_F2, "Notice": CTRL | VK_F3,
               "Pause": CTRL | SHIFT | VK_F5}
    prefix = "vantrel-taken-"

    @classmethod
    def before_terminal(cls):
        cls.holder = cls.spawn([cls.args.grabber, "%x" % XK_F2, str(X_CONTROL_MASK)], pipe=True)
        ready, _, _ = select.select([cls.holder.stdout], [], [], 10)
        answer = cls.holder.stdout.readline().strip() if ready else "no answer within 10 s"
        if answer != "grabbed":
            raise AssertionError("the other client could not take Ctrl+F2: " + answer)

    def test_taken_combination_is_named_and_the_others_work(self):
        # Said once, after the login, in a tray balloon.
        balloon = self.terminal.wait_balloon()
        self.terminal.wait_tip("以下快捷键已被其他程序占用，无法使用：欢迎光临（Ctrl+F2）")
        self.desktop.screenshot("panel-hotkey-taken")
        self.desktop.screenshot("panel-hotkey-taken-balloon", region=self.desktop.geometry(balloon))
        self.assertTrue(self.terminal.running())

        self.expect_call("ctrl+F1", "Appraise", {"arg": 0, "waitAppTimeOut": 30})
        self.terminal.idle()
        self.notice_by_hotkey("ctrl+F3", "taken test")
        # Shift is a modifier of its own: Ctrl+Shift+F5 pauses and resumes, Ctrl+F5 does nothing.
        self.terminal.idle()
        self.expect_call("ctrl+shift+F5", "Pause", {"arg": 0})
        self.terminal.idle()
        self.hotkey("ctrl+F5")
        self.hotkey("shift+F5")
        self.expect_call("ctrl+shift+F5", "Resume", {})
        self.assertEqual(1, len(self.site.calls("Pause")))

        # The held combination goes to its holder, never to the terminal.
        self.terminal.idle()
        self.hotkey("ctrl+F2")
        time.sleep(1.0)
        self.assertEqual([], self.site.calls("Welcome"))
        self.assertTrue(self.terminal.running())


if __name__ == "__main__":
    e2ecase.main("--vantrel", "--site", "--grabber")
