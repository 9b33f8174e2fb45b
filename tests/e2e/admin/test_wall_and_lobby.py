#!/usr/bin/python3
"""The board for the wall and the lobby, and the audit log, against the real vantrel-site in headless
Chromium: the live board's summary bar at 1920x1080 with a counter that needs a manager; a wall
token made on the command line that shows its branches only and, once revoked, says so within
2 s; a branch's public lobby page, off until turned on, without names until they are turned on,
with nothing else of the site reachable; a command-line change in the audit log under the
system user, found by its filters, and its times in the site's zone."""

import datetime
import os
import pwd
import re
import sys
import time
import urllib.parse
import zoneinfo

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import e2ecase  # noqa: E402
import manager  # noqa: E402
from deviceclient import DeviceClient  # noqa: E402
import harness  # noqa: E402
from manager import PASSWORDS  # noqa: E402
from pageclient import pair_code  # noqa: E402

# The site's zone, far from the browser's (UTC), so that a time the browser made up would show.
ZONE = "Asia/Shanghai"
BRANCH, OTHER = "0001", "0777"
BRANCH_NAME = "东城支行"
# Counters of the branch: one rated often enough to be shown in the lobby, one not; and one of
# the other branch, whose page is not connected.
RATED, FEW, AWAY = 11, 12, 13
STAFF, STAFF_PASSWORD, STAFF_NAME = "demo", "demo123", "张伟"
OTHER_STAFF, OTHER_PASSWORD = "wangfang", "wang123"
REVOKED_TEXT = "此看板地址已停用，请向管理员索取新地址"


def system_user():
    name = pwd.getpwuid(os.getuid()).pw_name
    sudo = os.environ.get("SUDO_USER")
    return sudo + "（sudo）" if os.getuid() == 0 and sudo else name


class WallAndLobbyTest(e2ecase.E2ECase):
    @classmethod
    def setUpClass(cls):
        cls.work_folder("vantrel-wall-lobby-")
        cls.site = cls.start_site(extra=["--time-zone", ZONE])
        cls.origin = "http://127.0.0.1:%d" % cls.site.port
        manager.add_accounts(cls.site)
        cls.must("branch", "edit", BRANCH, "--name", BRANCH_NAME)
        cls.must("branch", "add", OTHER, "--name", "西城支行")
        for dev, branch in ((RATED, BRANCH), (FEW, BRANCH), (AWAY, OTHER)):
            cls.must("device", "add", str(dev), "--name", "%d 号窗口" % dev, "--branch", branch)
        cls.site.post("/test/detach", {"all": True})
        for dev in (RATED, FEW):
            cls.site.post("/test/attach", {"dev": dev})
        # Five ratings at one counter, one at the other: four satisfied of six at the branch.
        cls.rated = DeviceClient(cls.site.port, RATED)
        cls.rated.on_duty(STAFF, STAFF_PASSWORD)
        # What the lobby's figures must be: the ratings of the branch's counters, as the tests make them.
        cls.branch_ratings, cls.rated_at = [], []
        for rating in (1, 1, 2, 2, 4):
            cls.rate(RATED, rating)
        few = DeviceClient(cls.site.port, FEW)
        few.on_duty(OTHER_STAFF, OTHER_PASSWORD)
        cls.few = few
        cls.rate(FEW, 3)
        cls.browser = cls.start_browser(1920, 1080)
        cls.browser.resize(1920, 1080)

    @classmethod
    def rate(cls, dev, rating):
        device = cls.rated if dev == RATED else cls.few
        assert device.call("Appraise", {"waitAppTimeOut": 30})["code"] == 0
        assert cls.site.rate(dev, rating).get("ok")
        cls.branch_ratings.append(rating)
        cls.rated_at.append(dev)

    def branch_rate(self):
        """The satisfaction rate of the branch as the page shows it: the two best levels satisfied."""
        satisfied = sum(1 for rating in self.branch_ratings if rating <= 2)
        return "%.1f%%" % (100.0 * satisfied / len(self.branch_ratings))

    @classmethod
    def must(cls, *args, stdin=None):
        done = cls.site.command(*args, stdin=stdin)
        assert done.returncode == 0, (args, done.stderr)
        return done

    def setUp(self):
        self.browser.driver.delete_all_cookies()

    def test_the_board_sums_up_and_marks_the_counter_that_needs_a_manager(self):
        b = self.browser
        manager.log_in(b, self.origin, "boss", PASSWORDS["boss"])
        b.wait_text('#board-summary [data-summary="ratings"] .summary-value', "6")
        summary = {key: b.text('#board-summary [data-summary="%s"] .summary-value' % key)
                   for key in ("onDuty", "paused", "away", "ratings", "rate")}
        self.assertEqual({"onDuty": "2", "paused": "0", "away": "1", "ratings": "6", "rate": "66.7%"}, summary)
        self.assertIn("%d 号窗口：从未连接" % AWAY, b.text('#board-summary [data-summary="away"]'))
        classes = {dev: b.run("return document.querySelector('tr[data-dev=\"%d\"]').className" % dev)
                   for dev in (RATED, AWAY)}
        self.assertEqual({RATED: "", AWAY: "attention"}, classes)
        # A rating that arrives is counted without a reload.
        self.rate(RATED, 1)
        b.wait_text('#board-summary [data-summary="ratings"] .summary-value', "7")
        b.screenshot("admin-board-summary-1920x1080")

    def test_the_board_tells_since_when_a_page_that_was_there_is_gone(self):
        dev = 14
        self.must("device", "add", str(dev), "--name", "14 号窗口", "--branch", OTHER)
        self.addCleanup(self.must, "device", "remove", str(dev))
        boss = manager.ManagerSession(self.site.port, "boss")

        def row():
            return next(d for d in boss.get("/admin/api/board").json()["devices"] if d["dev"] == dev)

        with self.start_browser(800, 600) as page:
            code, _ = pair_code(self.site, dev, "--url", self.origin)
            page.open("%s/evaluator/?pair=%s" % (self.origin, code))
            page.wait_screen("greeting", timeout=20)
            harness.wait_for(lambda: row()["connected"], timeout=10, what="the page connected on the board")
        gone = harness.wait_for(lambda: not row()["connected"] and row(), timeout=15, what="the page gone")
        # Seen by the renewals while it was there, in the site's zone, to the minute.
        seen = datetime.datetime.fromtimestamp(gone["seenAt"] / 1000, zoneinfo.ZoneInfo(ZONE))
        self.assertLess(abs(time.time() - gone["seenAt"] / 1000), 120)
        self.assertEqual(seen.strftime("%H:%M:%S"), gone["seenTime"])

    def test_a_wall_shows_its_branches_only_and_a_revoked_one_says_so_within_two_seconds(self):
        made = self.must("wall", "add", "hall", "--branch", BRANCH, "--url", self.origin)
        address = re.search(r"(http://\S+/admin/wall#(\w+))", made.stdout)
        url, token = address.group(1), address.group(2)
        b = self.browser
        b.open(url)
        b.wait_text("#wall-branch", BRANCH_NAME)
        b.wait_element('#wall-rows tr[data-dev="%d"]' % RATED)
        shown = {int(row.get_attribute("data-dev"))
                 for row in b.driver.find_elements("css selector", "#wall-rows tr")}
        self.assertEqual({RATED, FEW}, shown)
        self.assertEqual(0, b.run("return document.querySelectorAll('a, button, input, form').length"))
        b.screenshot("admin-wall-1920x1080")
        # Without its token, with another, nothing; the token never reaches the server's log.
        for header in (None, "Bearer " + "0" * len(token), "Basic " + token):
            reply = manager.request(self.site.port, "GET", "/admin/api/wall",
                                    headers={"Authorization": header} if header else None)
            self.assertEqual(401, reply.status, header)

        self.must("wall", "revoke", "hall")
        revoked = time.monotonic()
        b.wait_text("#wall-message", REVOKED_TEXT, timeout=2)
        self.assertLess(time.monotonic() - revoked, 2.0)
        self.assertFalse(b.visible("#wall-board"))
        self.assertEqual(403, manager.request(self.site.port, "GET", "/admin/api/wall",
                                                    headers={"Authorization": "Bearer " + token}).status)
        self.site.log.flush()
        with open(os.path.join(self.workdir, "site.log"), encoding="utf-8") as log:
            self.assertNotIn(token, log.read())
        self.assertIn("revoked", self.must("wall", "list").stdout)

    def test_the_lobby_opens_only_when_turned_on_and_names_nobody_until_told(self):
        b = self.browser
        path = "/lobby/" + BRANCH
        self.assertEqual(404, manager.request(self.site.port, "GET", path).status)
        self.assertEqual(404, manager.request(self.site.port, "GET", "/lobby/api/" + OTHER).status)
        self.must("branch", "edit", BRANCH, "--lobby", "on")
        b.open(self.origin + path)
        b.wait_text("#lobby-branch", BRANCH_NAME)
        self.assertEqual(self.branch_rate(), b.text("#lobby-today"))
        self.assertEqual(self.branch_rate(), b.text("#lobby-month"))
        # The counter of one rating is not listed on its own; nobody is named; nothing leads on.
        b.wait_element('#lobby-rows tr[data-dev="%d"]' % RATED)
        self.assertEqual(1, len(b.driver.find_elements("css selector", "#lobby-rows tr")))
        counter = 'tr[data-dev="%d"] td' % RATED
        rated = [self.branch_ratings[i] for i in range(len(self.branch_ratings)) if self.rated_at[i] == RATED]
        rate = "%.1f%%" % (100.0 * sum(1 for r in rated if r <= 2) / len(rated))
        self.assertEqual(["%d 号窗口" % RATED, rate, rate],
                         [td.text for td in b.driver.find_elements("css selector", counter)])
        self.assertNotIn(STAFF_NAME, b.driver.page_source)
        self.assertEqual(0, b.run("return document.querySelectorAll('a, form, button, input').length"))
        self.assertNotIn(STAFF_NAME, manager.request(self.site.port, "GET", "/lobby/api/" + BRANCH).body)
        b.screenshot("lobby-1920x1080")
        # Read-only, and the branch next door stays closed.
        self.assertEqual(405, manager.request(self.site.port, "POST", "/lobby/api/" + BRANCH, body={}).status)
        self.assertEqual(404, manager.request(self.site.port, "GET", "/lobby/" + OTHER).status)

        self.must("branch", "edit", BRANCH, "--lobby-names", "on")
        b.open(self.origin + path)
        b.wait_text('#lobby-rows tr[data-dev="%d"]' % RATED, STAFF_NAME)
        self.must("branch", "edit", BRANCH, "--lobby", "off")
        self.assertEqual(404, manager.request(self.site.port, "GET", "/lobby/api/" + BRANCH).status)

    def test_a_command_line_change_is_in_the_audit_log_under_the_system_user(self):
        self.must("staff", "edit", STAFF, "--phone", "13800000000")
        boss = manager.ManagerSession(self.site.port, "boss")
        entries = boss.get("/admin/api/audit?action=staff_edit").json()["entries"]
        self.assertEqual(1, len(entries), entries)
        entry = entries[0]
        self.assertEqual((system_user(), "命令行"), (entry["who"], entry["address"]))
        self.assertIn(STAFF_NAME, entry["detail"])
        shown = datetime.datetime.fromtimestamp(entry["at"] / 1000, zoneinfo.ZoneInfo(ZONE))
        self.assertEqual(shown.strftime("%Y-%m-%d %H:%M:%S"), entry["time"])
        day = shown.strftime("%Y-%m-%d")
        before = (shown - datetime.timedelta(days=1)).strftime("%Y-%m-%d")
        # Each filter alone, and together.
        for query, found in (("who=" + _quote(system_user()), True), ("who=boss", False),
                             ("from=%s&to=%s" % (day, day), True), ("to=" + before, False),
                             ("who=%s&action=staff_edit&from=%s" % (_quote(system_user()), day), True)):
            ids = [e["id"] for e in boss.get("/admin/api/audit?" + query).json()["entries"]]
            self.assertEqual(found, entry["id"] in ids, query)
        self.assertEqual(400, boss.get("/admin/api/audit?from=17.12.2026").status)

        b = self.browser
        manager.log_in(b, self.origin, "boss", PASSWORDS["boss"])
        b.open(self.origin + "/admin/audit")
        b.wait_element("#audit-action option[value=staff_edit]")
        b.run("document.getElementById('audit-action').value = 'staff_edit'")
        b.click('#audit-filter button[type="submit"]')
        b.wait_text('#audit-rows tr[data-id="%d"]' % entry["id"], "命令行")
        self.assertIn("修改员工", b.text('#audit-rows tr[data-id="%d"]' % entry["id"]))
        self.assertEqual(1, len(b.driver.find_elements("css selector", "#audit-rows tr")))

    def test_the_sites_address_leads_to_the_pages_and_a_pairing_address_no_tablet_opens_is_told(self):
        reply = manager.request(self.site.port, "GET", "/")
        self.assertEqual((302, "/admin/"), (reply.status, reply.header("Location")))
        # The site listens on loopback: an address of it alone reaches no tablet.
        warning = "no other machine can open"
        for extra, warned in (((), True), (("--url", "http://10.0.0.5:%d" % self.site.port), False)):
            done = self.must("device", "pair", str(FEW), *extra)
            self.assertEqual(warned, warning in done.stderr, extra)
            self.assertIn("open on the tablet:", done.stdout)


def _quote(text):
    return urllib.parse.quote(text)


if __name__ == "__main__":
    e2ecase.main("--site")
