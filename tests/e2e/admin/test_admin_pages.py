#!/usr/bin/python3
"""The manager's pages in headless Chromium against the real vantrel-site: the login page with
a wrong password and the throttle, the live board following a device without a reload, down to
a rating pressed on the evaluator page (a staff name that is markup shown as text), a screenshot
of the board, and logging out."""

import os
import sys

from selenium.webdriver.common.by import By

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import e2ecase  # noqa: E402
import manager  # noqa: E402
from deviceclient import DeviceClient  # noqa: E402
from manager import DEV, PASSWORDS  # noqa: E402
from pageclient import pair_code  # noqa: E402

FAILURES_ALLOWED = 3


class AdminPagesTest(e2ecase.E2ECase):
    @classmethod
    def setUpClass(cls):
        cls.work_folder("vantrel-admin-pages-")
        cls.site = cls.start_site(extra=["--login-failures", str(FAILURES_ALLOWED)])
        manager.add_accounts(cls.site)
        manager.add_staff_and_device(cls.site)
        cls.browser = cls.start_browser(1280, 800)
        cls.origin = "http://127.0.0.1:%d" % cls.site.port

    def setUp(self):
        self.browser.driver.delete_all_cookies()

    def log_in(self, name, password):
        """The login form filled in and sent; what follows is the test's to see."""
        manager.log_in(self.browser, self.origin, name, password, wait=False)

    def test_a_wrong_password_is_told_and_the_guesser_waits_even_with_the_right_one(self):
        b = self.browser
        # The free failures, and one more that makes the next attempt from this address wait.
        for attempt in range(FAILURES_ALLOWED + 1):
            self.log_in("locked", "Wrong-Guess-%d" % attempt)
            self.assertEqual("用户名或密码错误", b.wait_text("#login-error", "用户名或密码错误"))
            self.assertEqual("", b.driver.find_element(By.ID, "password").get_attribute("value"))
        self.log_in("locked", PASSWORDS["locked"])
        b.wait_text("#login-error", "登录失败次数过多，请稍后再试")
        self.assertTrue(b.driver.current_url.endswith("/admin/login"))
        # A disabled account is told the same as a wrong password.
        self.log_in("off", PASSWORDS["off"])
        b.wait_text("#login-error", "用户名或密码错误")

    def test_the_board_follows_a_device_without_a_reload_and_shows_markup_as_text(self):
        b = self.browser
        self.log_in("look", PASSWORDS["look"])
        b.wait(lambda d: d.current_url.endswith("/admin/"), what="the board")
        b.wait(lambda d: d.execute_script("return document.getElementById('board-status').dataset.state") == "open",
               what="the board's connection")
        row = 'tr[data-dev="%d"]' % DEV
        self.assertEqual(manager.DEVICE_NAME, b.wait_element(row + ' td[data-field="name"]').text)
        self.assertEqual("已连接", b.text(row + ' td[data-field="page"]'))
        self.assertEqual(["实时看板", "报表"], [a.text for a in b.driver.find_elements(By.CSS_SELECTOR, "#nav a")])
        # Whatever happens next must reach this very document.
        b.run("window.boardDocument = 'unchanged'")

        device = DeviceClient(self.site.port, DEV)
        device.on_duty(manager.STAFF_LOGIN, manager.STAFF_PASSWORD)
        b.wait_text(row + ' td[data-field="staff"]', manager.STAFF_NAME)
        self.assertEqual(manager.STAFF_NAME + "（X-1）", b.text(row + ' td[data-field="staff"]'))
        self.assertEqual(manager.DEPT_NAME, b.text(row + ' td[data-field="dept"]'))
        self.assertEqual("服务中", b.text(row + ' td[data-field="state"]'))
        self.assertEqual(0, device.call("Appraise", {"waitAppTimeOut": 30})["code"])
        b.wait_text(row + ' td[data-field="waiting"]', "等待评价")
        # The customer presses 非常满意 on the device's evaluator page, in a browser of its own.
        with self.start_browser(1280, 800) as page:
            code, _ = pair_code(self.site, DEV, "--url", self.origin)
            page.open("%s/evaluator/?pair=%s" % (self.origin, code))
            page.wait_text('.choice[data-rating="1"]', "非常满意")
            page.click('.choice[data-rating="1"]')
            b.wait_text(row + ' td[data-field="rating"]', "非常满意")
        # Today's time alone, in the site's zone.
        self.assertRegex(b.text(row + ' td[data-field="ratedAt"]'), r"^\d\d:\d\d:\d\d$")
        self.assertEqual("", b.text(row + ' td[data-field="waiting"]'))
        self.assertEqual("unchanged", b.run("return window.boardDocument"))
        # The names are text: no element came out of them, and no script ran (an alert would be open).
        self.assertEqual(0, b.run("return document.querySelectorAll('#board-rows script, #board-rows img, "
                                  "#board-rows b').length"))
        b.screenshot("admin-board")

        self.assertEqual(0, device.call("Pause")["code"])
        b.wait_text(row + ' td[data-field="state"]', "暂停服务")
        self.assertEqual(0, device.call("Resume")["code"])
        b.wait_text(row + ' td[data-field="state"]', "服务中")
        self.assertEqual("unchanged", b.run("return window.boardDocument"))

    def test_an_admin_sees_the_audit_log_and_logging_out_leaves_only_the_login_page(self):
        b = self.browser
        self.log_in("boss", PASSWORDS["boss"])
        b.wait(lambda d: d.current_url.endswith("/admin/"), what="the board")
        b.wait_text("#nav-user", "boss")
        self.assertEqual(["实时看板", "报表", "员工", "评价器", "审计日志"],
                         [a.text for a in b.driver.find_elements(By.CSS_SELECTOR, "#nav a")])
        b.click('#nav a[href="/admin/audit"]')
        b.wait_text("#audit-rows tr:first-child", "登录")
        self.assertIn("boss", b.text("#audit-rows tr:first-child"))
        cookie = b.driver.get_cookie("vantrel_admin")
        self.assertTrue(cookie["httpOnly"])
        self.assertEqual("Strict", cookie["sameSite"])
        self.assertEqual("/admin/", cookie["path"])
        self.assertIsNone(b.run("return document.cookie.indexOf('vantrel_admin') >= 0 ? 'visible' : null"))

        b.click("#logout")
        b.wait(lambda d: d.current_url.endswith("/admin/login"), what="the login page after logging out")
        b.open(self.origin + "/admin/audit")
        b.wait(lambda d: d.current_url.endswith("/admin/login"), what="the login page instead of the audit log")
        self.assertEqual(401, manager.request(self.site.port, "GET", "/admin/api/me",
                                               cookie="vantrel_admin=" + cookie["value"]).status)


if __name__ == "__main__":
    e2ecase.main("--site")
