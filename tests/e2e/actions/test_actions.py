"""Service actions from the panel, end to end: real clicks on the enlarged buttons of the running
vantrel reach vantrel-site through the real driver with the right arguments; the busy window,
notices in the three broadcast modes, device failures as balloons, and the pause hotkey pressed
twice in quick succession while the panel has the focus."""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import e2ecase  # noqa: E402
import harness  # noqa: E402

DEV_ID = 7
CTRL, VK_F8 = 0x4000, 0x77
BUSY_TEXT = "呃，设备还没有返回，请稍候再试"


# Left of the pause and resume buttons: only their large pictures cover it, not the small ones.
BIG_ONLY_POINT = (25, 270)


def green_over_red(colour):
    red, green, _ = colour
    return green > red + 40


class ActionsTest(e2ecase.E2ECase):
    """One terminal on duty for the whole class; every test waits out the busy window first."""

    @classmethod
    def setUpClass(cls):
        cls.work_folder("vantrel-actions-")
        cls.desktop = cls.start_desktop()
        cls.site = cls.start_site()
        cls.terminal = cls.start_terminal(cls.desktop, cls.site, dev_id=DEV_ID, hotkeys={"Pause": CTRL | VK_F8},
                                          trace=True)
        cls.terminal.login("demo", "demo123")
        cls.site.wait_calls("Login")
        cls.panel = cls.terminal.panel()

    def setUp(self):
        self.assertTrue(self.terminal.running(), "vantrel is still running")
        # A notice dialog a failed test left open would hold every later click.
        stray = self.desktop.find_window(name="消息通知")
        if stray:
            self.desktop.key("alt+F4", window=stray)
            harness.wait_for(lambda: not self.desktop.find_window(name="消息通知"), timeout=5,
                             what="the stray notice dialog to close")
        self.site.post("/test/fault", {"clear": True})
        self.terminal.idle()
        # Nothing of an earlier test stays in the way: no balloon, no hover.
        self.desktop.move_mouse(*self.panel.at(*harness.Panel.BACKGROUND))

    def press(self, button):
        self.panel.press(button)
        # The click is done by now, so the busy window it started ends before this plus 3 s.
        self.terminal.acted()

    def test_each_button_reaches_the_device_with_its_arguments(self):
        self.assertFalse(self.panel.paused())
        cases = [
            ("imgWelcome", "Welcome", {"arg": 0}),
            ("imgEvl", "Appraise", {"arg": 0, "waitAppTimeOut": 30}),
            ("imgPause", "Pause", {"arg": 0}),
            # Resume is not guarded by the busy window: straight after the pause.
            ("imgLogin", "Resume", {}),
        ]
        for button, method, arguments in cases:
            with self.subTest(method=method):
                if method != "Resume":
                    self.terminal.idle()
                before = len(self.site.calls(method))
                self.press(button)
                calls = self.site.wait_calls(method, before + 1)
                self.assertEqual([arguments], calls[before:])
                self.desktop.move_mouse(*self.panel.at(*harness.Panel.BACKGROUND))
                harness.wait_for(lambda: self.panel.paused() == (method == "Pause"), timeout=5,
                                 what="the pause or resume button")
                if method == "Pause":
                    # Over the resume button its own large picture takes the place of the pause one
                    # that took the click, and the background hides it.
                    self.panel.hover("imgLogin")
                    harness.wait_for(lambda: green_over_red(self.panel.pixel(*BIG_ONLY_POINT)), timeout=5,
                                     what="the large resume picture")
                    self.desktop.move_mouse(*self.panel.at(*harness.Panel.BACKGROUND))
                    harness.wait_for(lambda: min(self.panel.pixel(*BIG_ONLY_POINT)) > 170, timeout=5,
                                     what="the block's backdrop left of the resume button")
                    self.panel.screenshot("actions-paused")

    def test_second_welcome_within_the_busy_window_reaches_nothing(self):
        before = len(self.site.calls("Welcome"))
        earlier = self.terminal.tooltip_windows()
        busy_tips = self.terminal.tips().count(BUSY_TEXT)
        first_click_not_before = time.monotonic()
        self.press("imgWelcome")
        self.site.wait_calls("Welcome", before + 1)
        # Still within 3 s of the first: the guard refuses it with its balloon.
        self.panel.press("imgWelcome")
        self.assertLess(time.monotonic() - first_click_not_before, harness.BUSY_SECONDS,
                        "the test itself was too slow")
        balloon = self.terminal.wait_balloon(besides=earlier)
        self.terminal.wait_tip(BUSY_TEXT, busy_tips + 1)
        self.desktop.screenshot("actions-busy-balloon")
        self.desktop.screenshot("actions-busy-balloon-close", region=self.desktop.geometry(balloon))
        time.sleep(0.5)
        self.assertEqual(before + 1, len(self.site.calls("Welcome")))

        # Once the window is over, welcome works again.
        self.terminal.idle()
        self.press("imgWelcome")
        self.site.wait_calls("Welcome", before + 2)

    def test_pause_hotkey_pressed_again_soon_after_resumes(self):
        # With the focus on the terminal's own window the server reports the key's release and
        # its auto-repeat there, not on the root the hotkey is grabbed on. A press soon after a
        # real release is a press of its own all the same; a held key still pauses only once.
        for how in ("tap", "hold"):
            with self.subTest(how=how):
                self.terminal.idle()
                self.assertFalse(self.panel.paused())
                self.desktop.activate(self.panel.window)
                pauses, resumes = len(self.site.calls("Pause")), len(self.site.calls("Resume"))
                if how == "tap":
                    self.desktop.press("ctrl+F8")
                else:
                    self.desktop.run(["xdotool", "keydown", "ctrl+F8"], check=True)
                    time.sleep(1.5)
                    self.desktop.run(["xdotool", "keyup", "ctrl+F8"], check=True)
                self.terminal.acted()
                self.site.wait_calls("Pause", pauses + 1)
                harness.wait_for(lambda: self.panel.paused(), timeout=5, what="the resume button")
                self.assertEqual(resumes, len(self.site.calls("Resume")), "auto-repeat resumed")
                time.sleep(0.3)
                self.desktop.press("ctrl+F8")
                self.site.wait_calls("Resume", resumes + 1, timeout=5)
                harness.wait_for(lambda: not self.panel.paused(), timeout=5, what="the pause button")
                self.assertEqual(pauses + 1, len(self.site.calls("Pause")))
                self.assertEqual(resumes + 1, len(self.site.calls("Resume")))

    def open_notice_dialog(self):
        self.press("imgNotice")
        dialog = self.desktop.wait_window(name="消息通知")
        self.desktop.activate(dialog)
        return dialog

    def test_notice_in_each_mode(self):
        radios = {"rbDiapVoice": (8, 56, 113, 17), "rbVoice": (128, 56, 113, 17), "rbDisp": (248, 56, 113, 17)}
        cases = [
            # (radio, picked how, mode at the device)
            ("rbVoice", "click", 1),
            ("rbDisp", "click", 0),
            ("rbDiapVoice", "click", 2),
            # From the memo: Tab reaches the checked radio (display + voice), Right moves on to voice.
            ("rbVoice", "keyboard", 1),
        ]
        for number, (radio, how, mode) in enumerate(cases):
            with self.subTest(radio=radio, how=how):
                self.terminal.idle()
                text = "notice %d mode %d" % (number, mode)
                before = len(self.site.calls("Notice"))
                dialog = self.open_notice_dialog()
                self.desktop.type(text)
                if how == "click":
                    x, y, _, _ = self.desktop.geometry(dialog)
                    left, top, _, height = radios[radio]
                    self.desktop.click(x + left + 8, y + top + height // 2)
                    # Back to the memo, where Enter sends.
                    self.desktop.click(x + 300, y + 28)
                else:
                    self.desktop.key("Tab", "Right", "shift+Tab")
                if number == 0:
                    self.desktop.screenshot("actions-notice-dialog")
                self.desktop.key("Return")
                harness.wait_for(lambda: not self.desktop.find_window(name="消息通知"), timeout=5,
                                 what="the notice dialog to close")
                # The busy window starts when the dialog is done, not when it opened.
                self.terminal.acted()
                calls = self.site.wait_calls("Notice", before + 1)
                self.assertEqual([{"mode": mode, "text": text}], calls[before:])

    def test_device_failure_is_shown_in_a_balloon(self):
        cases = [
            # (button, method, what the device says)
            ("imgWelcome", "Welcome", "设备忙，请稍候"),
            ("imgPause", "Pause", "评价器暂停失败"),
        ]
        for button, method, reason in cases:
            with self.subTest(method=method):
                self.terminal.idle()
                self.site.fault(method=method, code=1, text=reason, times=1)
                before = len(self.site.calls(method))
                earlier = self.terminal.tooltip_windows()
                self.press(button)
                self.site.wait_calls(method, before + 1)
                balloon = self.terminal.wait_balloon(besides=earlier)
                # The device's own words, as they stand.
                self.terminal.wait_tip(reason)
                self.desktop.screenshot("actions-failure-%s" % method.lower())
                self.desktop.screenshot("actions-failure-%s-balloon" % method.lower(),
                                        region=self.desktop.geometry(balloon))
                self.assertTrue(self.terminal.running())
        # A pause the device refused leaves the pause button where it was.
        self.desktop.move_mouse(*self.panel.at(*harness.Panel.BACKGROUND))
        time.sleep(0.3)
        self.assertFalse(self.panel.paused())


if __name__ == "__main__":
    e2ecase.main("--vantrel", "--site")
