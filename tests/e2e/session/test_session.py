"""A working day with the whole program: log on, serve, take a rating, pause, a notice by
hotkey, go off duty from the tray; the next start remembers the name, the settings dialog saves
the server port; an ending by SIGTERM still goes off duty; and the password is in nothing the
runs wrote."""

import os
import signal
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import e2ecase  # noqa: E402
import harness  # noqa: E402

DEV_ID = 7
PASSWORD = "demo123"
CTRL, VK_F3 = 0x4000, 0x72
PHOTO_PLACE = (22, 18, 100, 100)


PLACEHOLDER = os.path.join(os.path.dirname(__file__), "..", "..", "..", "src", "ui", "res", "placeholder_photo.jpg")


def close_colour(a, b, by=45):
    return sum(abs(x - y) for x, y in zip(a, b)) <= by


def jpeg_colour(path):
    """The colour near the top left corner of a picture file."""
    out = subprocess.run(["convert", path, "-crop", "1x1+6+6", "-depth", "8", "txt:-"], capture_output=True,
                         text=True, timeout=20).stdout
    hexcode = out.split("#")[-1][:6]
    return tuple(int(hexcode[i:i + 2], 16) for i in (0, 2, 4))


class SessionTest(e2ecase.E2ECase):
    """The tests follow one another in the order of their numbers, as the days of a counter do:
    each start finds the files the one before left."""

    @classmethod
    def setUpClass(cls):
        cls.work_folder("vantrel-session-")
        cls.desktop = cls.start_desktop()
        cls.site = cls.start_site()

    def start(self, port=None, config=True):
        """This test's terminal, in the folder that the tests before left."""
        return self.start_terminal(self.desktop, self.site, port=port, dev_id=DEV_ID, config=config,
                                   hotkeys={"Notice": CTRL | VK_F3}, trace=True)

    def sim_photo_colour(self):
        """The colour near the top left corner of the staff photo the server hands out."""
        path = os.path.join(self.workdir, "photo.jpg")
        with urllib.request.urlopen("http://127.0.0.1:%d/photos/A1024.jpg" % self.site.port, timeout=5) as reply:
            with open(path, "wb") as f:
                f.write(reply.read())
        return jpeg_colour(path)

    def test_1_working_day_then_off_duty_from_the_tray(self):
        terminal = self.start()
        terminal.login("demo", PASSWORD)
        login = self.site.wait_calls("Login")[-1]
        self.assertEqual({"login": "demo", "password": "***"}, login)
        panel = terminal.panel()
        self.desktop.move_mouse(*panel.at(*harness.Panel.BACKGROUND))
        # The photo on the panel is the one the staff service has for A1024.
        photo = self.sim_photo_colour()
        self.assertFalse(close_colour(photo, jpeg_colour(PLACEHOLDER)), "the photos can be told apart")
        harness.wait_for(lambda: close_colour(photo, panel.pixel(PHOTO_PLACE[0] + 5, PHOTO_PLACE[1] + 5)),
                         timeout=5, what="the staff photo on the panel")
        panel.screenshot("session-on-duty")

        def act(button, method):
            before = len(self.site.calls(method))
            panel.press(button)
            done = time.monotonic()
            self.site.wait_calls(method, before + 1)
            # The next guarded action only once this one's busy window is over.
            time.sleep(max(0.0, done + harness.BUSY_SECONDS + 0.3 - time.monotonic()))

        act("imgWelcome", "Welcome")
        act("imgEvl", "Appraise")
        # The customer presses 满意 on the device; the server records it for the staff on duty.
        self.site.rate(DEV_ID, 2)
        rating = harness.wait_for(lambda: [r for r in self.site.records() if r.get("event") == "Rating"],
                                  what="the rating")[-1]
        self.assertEqual((DEV_ID, "demo", 2), (rating.get("dev"), rating.get("login"), rating.get("rating")))
        act("imgPause", "Pause")
        act("imgLogin", "Resume")

        # A notice by hotkey while another window has the focus.
        other = subprocess.Popen(["xmessage", "-geometry", "300x80+40+40", "the business system"],
                                 env=self.desktop.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.desktop.activate(self.desktop.wait_window(cls="xmessage"))
            self.desktop.press("ctrl+F3")
            dialog = self.desktop.wait_window(name="消息通知")
            self.desktop.activate(dialog)
            self.desktop.type("please wait 5 minutes")
            self.desktop.key("Return")
            self.assertEqual({"mode": 2, "text": "please wait 5 minutes"}, self.site.wait_calls("Notice")[-1])
        finally:
            other.terminate()
            other.wait(timeout=5)

        # "退出" in the tray menu: off duty at the server, and the program ends.
        self.assertEqual([], self.site.calls("Logout"))
        terminal.tray_menu(3)
        self.assertEqual(0, terminal.wait_exit(timeout=15))
        self.assertEqual(1, len(self.site.calls("Logout")))
        with open(os.path.join(self.workdir, "Local.dat"), encoding="utf-8") as f:
            self.assertIn("demo", f.read())

    def test_2_next_start_remembers_the_name_and_the_settings_save_the_port(self):
        # Started against a port nobody serves; the settings dialog puts the right one in.
        dead_port = harness.free_port()
        terminal = self.start(port=dead_port)
        dialog = self.desktop.wait_window(name="用户登录")
        # The refused connection is a balloon at the tray icon, though it came before the icon docked.
        balloon = self.desktop.geometry(terminal.wait_balloon())
        terminal.wait_tip("无法连接通讯服务器 127.0.0.1:%d" % dead_port)
        icon = self.desktop.geometry(terminal.wait_tray_icon())
        self.assertLess(abs(balloon[0] + balloon[2] - (icon[0] + icon[2])), 80, (balloon, icon))
        self.assertLess(abs(balloon[1] + balloon[3] - icon[1]), 80, (balloon, icon))
        self.desktop.screenshot("session-remembered-name", region=self.desktop.geometry(dialog))

        x, y, _, _ = self.desktop.geometry(dialog)
        self.desktop.activate(dialog)
        self.desktop.click(x + 19 + 37, y + 224 + 4 + 12)  # "设置" in the button bar
        settings = self.desktop.wait_window(name="参数设置")
        self.desktop.activate(settings)
        time.sleep(0.3)
        place = self.desktop.geometry(settings)
        self.desktop.screenshot("session-settings-basic", region=place)
        self.desktop.key("ctrl+Tab")
        time.sleep(0.3)
        self.desktop.screenshot("session-settings-hotkeys", region=place)
        self.desktop.key("ctrl+Tab")
        time.sleep(0.3)

        # The port editor (136, 84, 57, 21 on the first page, below the page's tab).
        self.desktop.click(place[0] + 172, place[1] + 131)
        self.desktop.key("ctrl+a")
        self.desktop.type(str(self.site.port))
        self.desktop.click(place[0] + 157 + 37, place[1] + 168 + 12)  # "保存"
        box = self.desktop.wait_window(name="Vantrel")
        time.sleep(0.3)
        self.desktop.screenshot("session-settings-saved")
        with open(os.path.join(self.workdir, "Config.ini"), encoding="utf-8") as f:
            config = f.read()
        self.assertIn("Port=%d" % self.site.port, config)
        self.assertNotIn("Port=%d" % dead_port, config)
        self.desktop.key("Return", window=box)
        harness.wait_for(lambda: not self.desktop.find_window(name="参数设置"), timeout=5, what="the settings to close")

        # Closing the login dialog ends this start without anybody on duty.
        self.desktop.key("alt+F4", window=dialog)
        self.assertEqual(0, terminal.wait_exit())

    def test_3_sigterm_on_duty_goes_off_duty(self):
        # Config.ini as the settings dialog saved it.
        terminal = self.start(config=False)
        dialog = self.desktop.wait_window(name="用户登录")
        # The remembered name is there: Enter moves on to the password.
        self.desktop.activate(dialog)
        self.desktop.key("Return")
        self.desktop.type_secret(PASSWORD)
        self.desktop.key("Return")
        self.assertEqual({"login": "demo", "password": "***"}, self.site.wait_calls("Login", 2)[-1])
        terminal.panel()
        logouts = len(self.site.calls("Logout"))
        terminal.proc.send_signal(signal.SIGTERM)
        self.assertEqual(0, terminal.wait_exit(timeout=15))
        self.assertEqual(logouts + 1, len(self.site.calls("Logout")))

    def test_4_the_password_is_in_nothing_the_runs_wrote(self):
        places = [self.workdir, harness.ARTIFACTS]
        searched = 0
        for place in places:
            for folder, _, files in os.walk(place):
                for name in files:
                    with open(os.path.join(folder, name), "rb") as f:
                        content = f.read()
                    searched += 1
                    # Not in UTF-8 nor in UTF-16 (either order).
                    for form in (PASSWORD.encode(), PASSWORD.encode("utf-16-le"), PASSWORD.encode("utf-16-be")):
                        self.assertNotIn(form, content, "the password is in %s" % os.path.join(folder, name))
        for expected in ("Config.ini", "Local.dat", "vantrel.log", "trace.jsonl", "site.log", "site-record.jsonl"):
            self.assertTrue(os.path.exists(os.path.join(self.workdir, expected)), expected)
        self.assertGreater(searched, 5)


if __name__ == "__main__":
    e2ecase.main("--vantrel", "--site")
