"""Start-up against the real driver and vantrel-site: the login gate, the tray icon, and the
exit when the evaluator control cannot be created."""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import e2ecase  # noqa: E402
import harness  # noqa: E402


class DesktopTest(e2ecase.E2ECase):
    """A fresh desktop, server and working directory per test."""

    tray = True
    site_options = ()

    def setUp(self):
        self.work_folder("vantrel-startup-")
        self.desktop = self.start_desktop(tray=self.tray)
        self.site = self.start_site(extra=self.site_options)


class StartupTest(DesktopTest):

    def test_login_gate_tray_and_cancel(self):
        self.terminal = self.start_terminal(self.desktop, self.site)
        dialog = self.desktop.wait_window(name="用户登录")
        self.site.wait_method("Connect")
        connect = [r for r in self.site.records() if r.get("method") == "Connect"][0]
        self.assertEqual(7, connect.get("dev"))
        tray = self.desktop.find_window(cls="trayer")
        harness.wait_for(lambda: '"vantrel"' in self.desktop.run(["xwininfo", "-tree", "-id", tray]).lower(),
                         what="the tray icon")
        self.desktop.screenshot("startup-login-dialog")

        # Closing the login dialog ends the program without going off duty.
        self.desktop.key("alt+F4", window=dialog)
        self.assertEqual(0, self.terminal.wait_exit())
        time.sleep(0.3)
        self.assertNotIn("Logout", self.site.methods())
        self.assertIsNone(self.desktop.find_window(name="Vantrel"))

    def test_missing_driver_is_an_application_error(self):
        env = {"VANTREL_EVALUATOR": os.path.join(self.workdir, "no-such-driver.so")}
        self.terminal = self.start_terminal(self.desktop, self.site, env=env)
        box = self.desktop.wait_window(name="Application Error")
        self.desktop.screenshot("startup-application-error")
        self.assertIsNone(self.desktop.find_window(name="用户登录"))
        self.desktop.key("Return", window=box)
        self.assertEqual(1, self.terminal.wait_exit())
        with open(os.path.join(self.workdir, "vantrel.log"), encoding="utf-8") as f:
            self.assertIn("no-such-driver.so", f.read())
        self.assertNotIn("Connect", self.site.methods())


class NoTrayTest(DesktopTest):
    """A desktop without a tray, where the tray appears only after the program started."""

    tray = False
    site_options = ("--fault", '{"method":"Connect","code":1,"text":"设备地址未登记"}')

    def test_balloon_without_tray_and_icon_when_the_tray_comes(self):
        self.terminal = self.start_terminal(self.desktop, self.site)
        self.desktop.wait_window(name="用户登录")
        # The refused Connect still reaches the operator: in a balloon window of our own.
        self.desktop.wait_window(name="Vantrel 提示")
        self.desktop.screenshot("startup-balloon-without-tray")
        self.desktop.start_tray()
        tray = self.desktop.find_window(cls="trayer")
        harness.wait_for(lambda: '"vantrel"' in self.desktop.run(["xwininfo", "-tree", "-id", tray]).lower(),
                         timeout=15, what="the tray icon after the tray appeared")
        self.desktop.screenshot("startup-tray-came-late")


if __name__ == "__main__":
    e2ecase.main("--vantrel", "--site")
