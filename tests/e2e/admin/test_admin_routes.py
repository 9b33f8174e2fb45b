#!/usr/bin/python3
"""The manager's pages of the real vantrel-site over loopback, without a browser: the accounts
made with the site's own command, every route the pages serve (as the site lists them, so that
pages added later are walked too) refused without a session, to a viewer where an admin is
needed, and for a change without its CSRF token; the board's WebSocket and what it pushes as a
device is used; the audit log."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import e2ecase  # noqa: E402
import manager  # noqa: E402
from deviceclient import DeviceClient  # noqa: E402
from manager import DEV, PASSWORDS, Board, ManagerSession, concrete, login_reply, request  # noqa: E402

# Texts of the pages that a refused request must never carry.
CONTENT_MARKS = ["实时看板", "审计日志", "board.js", "audit.js", "\"csrf\"", "\"devices\"", "\"entries\""]


class AdminRoutesTest(e2ecase.E2ECase):
    @classmethod
    def setUpClass(cls):
        cls.work_folder("vantrel-admin-routes-")
        cls.site = cls.start_site()
        manager.add_accounts(cls.site)
        manager.add_staff_and_device(cls.site)
        cls.routes = manager.routes(cls.site)

    def assert_no_content(self, reply, what):
        for mark in CONTENT_MARKS:
            self.assertNotIn(mark, reply.body, what)

    def test_accounts_are_made_with_the_sites_command_and_their_passwords_stay_off_every_output(self):
        listing = self.site.command("admin", "list")
        self.assertEqual(0, listing.returncode, listing.stderr)
        rows = {line.split()[0]: line.split()[1:3] for line in listing.stdout.splitlines()[1:]}
        self.assertEqual({"boss": ["admin", "enabled"], "look": ["viewer", "enabled"],
                          "off": ["viewer", "disabled"], "locked": ["admin", "enabled"]}, rows)
        self.assertEqual(1, self.site.command("admin", "add", "boss", stdin="again-123\n").returncode)
        self.assertEqual(2, self.site.command("admin", "add", "x y", stdin="pw-123\n").returncode)
        self.assertEqual(2, self.site.command("admin", "add", "z", "--role", "owner", stdin="pw-123\n").returncode)
        self.assertEqual(1, self.site.command("admin", "add", "empty", stdin="\n").returncode)
        short = self.site.command("admin", "add", "short", stdin="Seven-7\n")
        self.assertEqual((1, "vantrel-site: a password needs at least 8 characters; nothing changed\n"),
                         (short.returncode, short.stderr))
        self.assertEqual(1, self.site.command("admin", "passwd", "locked", stdin="x\n").returncode)
        self.assertEqual(1, self.site.command("admin", "passwd", "nobody", stdin="pw-123\n").returncode)

        # A new password ends the account's logins and replaces the old one.
        old = ManagerSession(self.site.port, "locked")
        changed = self.site.command("admin", "passwd", "locked", stdin="Lock-Changed-77\n")
        self.assertEqual(0, changed.returncode, changed.stderr)
        self.assertEqual(401, old.get("/admin/api/me").status)
        self.assertEqual(401, login_reply(self.site.port, "locked", PASSWORDS["locked"]).status)
        ManagerSession(self.site.port, "locked", "Lock-Changed-77")
        self.assertEqual(0, self.site.command("admin", "passwd", "locked", stdin=PASSWORDS["locked"] + "\n").returncode)

        written = listing.stdout + changed.stdout + changed.stderr
        for name in ("site.log", "site-record.jsonl"):
            with open(os.path.join(self.workdir, name), encoding="utf-8", errors="replace") as log:
                written += log.read()
        for password in list(PASSWORDS.values()) + ["Lock-Changed-77"]:
            self.assertNotIn(password, written)

    def test_every_route_without_a_session_answers_401_or_the_login_page(self):
        self.assertGreater(len(self.routes), 4)
        for cookie in (None, "vantrel_admin=" + "0" * 64, "vantrel_admin="):
            for route in self.routes:
                what = "%s %s with %s" % (route["method"], route["path"], cookie)
                with self.subTest(what):
                    reply = request(self.site.port, route["method"], concrete(route["path"]), cookie=cookie,
                                    body={} if route["method"] != "GET" else None, csrf="x" * 64)
                    if route["api"]:
                        self.assertEqual(401, reply.status, what)
                        self.assertTrue(reply.header("Content-Type").startswith("application/json"), what)
                        self.assertEqual("请先登录", reply.json()["error"], what)
                    else:
                        self.assertEqual(302, reply.status, what)
                        self.assertEqual("/admin/login", reply.header("Location"), what)
                    self.assert_no_content(reply, what)
        # The login page itself is public, and holds nothing but the form.
        login = request(self.site.port, "GET", "/admin/login")
        self.assertEqual(200, login.status)
        self.assertIn("登录", login.body)
        self.assert_no_content(login, "the login page")

    def test_a_viewer_gets_403_on_every_admin_route_and_the_rest_opens(self):
        viewer = ManagerSession(self.site.port, "look")
        for route in self.routes:
            what = "%s %s" % (route["method"], route["path"])
            if route["path"] == "/admin/api/logout":
                continue  # would end the session the walk uses; it is a viewer's route anyway
            with self.subTest(what):
                reply = viewer.call(route["method"], concrete(route["path"]),
                                    body={} if route["method"] != "GET" else None)
                if route["role"] == "admin":
                    self.assertEqual(403, reply.status, what)
                    self.assert_no_content(reply, what)
                else:
                    self.assertNotIn(reply.status, (401, 403), what)
        self.assertEqual(200, viewer.call("POST", "/admin/api/logout").status)

    def test_a_change_without_its_csrf_token_is_refused_before_it_runs(self):
        boss = ManagerSession(self.site.port, "boss")
        other = ManagerSession(self.site.port, "boss")
        changes = [r for r in self.routes if r["method"] not in ("GET", "HEAD")]
        self.assertIn("/admin/api/logout", [r["path"] for r in changes])
        before = boss.get("/admin/api/audit").json()["entries"][0]["id"]
        wrong = boss.csrf[:-1] + ("0" if boss.csrf[-1] != "0" else "1")
        for route in changes:
            for label, csrf, origin in (("none", None, None), ("wrong", wrong, None),
                                        ("another session's", other.csrf, None),
                                        ("another site", boss.csrf, "http://evil.example")):
                what = "%s %s, token %s" % (route["method"], route["path"], label)
                with self.subTest(what):
                    reply = request(self.site.port, route["method"], concrete(route["path"]), body={},
                                    cookie=boss.cookie, csrf=csrf, origin=origin)
                    self.assertEqual(403, reply.status, what)
        # Nothing ran: the session is there and the audit log has no change in it.
        self.assertEqual(200, boss.get("/admin/api/me").status)
        self.assertEqual(before, boss.get("/admin/api/audit").json()["entries"][0]["id"])

    def test_the_board_needs_a_session_and_the_sites_own_origin(self):
        boss = ManagerSession(self.site.port, "boss")
        for label, cookie, origin in (("no session", None, "same"), ("a made-up session", "vantrel_admin=" + "1" * 64,
                                                                      "same"),
                                      ("another site's page", boss.cookie, "http://evil.example"),
                                      ("no origin", boss.cookie, None)):
            with self.subTest(label):
                board = Board(self.site.port, cookie, origin)
                try:
                    self.assertIsNone(board.next(), label)
                    self.assertEqual(1008, board.close_code, label)
                finally:
                    board.close()
        board = Board(self.site.port, boss.cookie)
        try:
            first = board.next()
            self.assertEqual("board", first["type"])
            self.assertIn(DEV, [row["dev"] for row in first["devices"]])
        finally:
            board.close()

    def test_the_board_follows_a_device_as_it_is_used(self):
        viewer = ManagerSession(self.site.port, "look")
        board = Board(self.site.port, viewer.cookie)
        try:
            row = board.device(DEV, lambda r: True)
            self.assertEqual(manager.DEVICE_NAME, row["name"])
            device = DeviceClient(self.site.port, DEV)
            device.on_duty(manager.STAFF_LOGIN, manager.STAFF_PASSWORD)
            row = board.device(DEV, lambda r: r["duty"] is not None)
            self.assertEqual((manager.STAFF_NAME, manager.DEPT_NAME, False),
                             (row["duty"]["name"], row["duty"]["deptName"], row["paused"]))
            self.assertEqual(0, device.call("Appraise", {"waitAppTimeOut": 30})["code"])
            board.device(DEV, lambda r: r["waiting"])
            self.assertTrue(self.site.rate(DEV, 2)["ok"])
            row = board.device(DEV, lambda r: r["lastRatingName"] == "满意")
            self.assertFalse(row["waiting"])
            self.assertEqual(0, device.call("Pause")["code"])
            board.device(DEV, lambda r: r["paused"])
            # Presence: the stand-in page goes, and the board says so by itself.
            self.site.post("/test/detach", {"all": True})
            board.device(DEV, lambda r: not r["connected"])
            self.site.post("/test/attach", {"all": True})
            board.device(DEV, lambda r: r["connected"])
            self.assertEqual(0, device.call("Resume")["code"])
            device.call("Logout")
            board.device(DEV, lambda r: r["duty"] is None)
        finally:
            board.close()
        # The same rows by plain request.
        rows = viewer.get("/admin/api/board").json()["devices"]
        self.assertEqual([(DEV, None, "满意")], [(r["dev"], r["duty"], r["lastRatingName"]) for r in rows])

    def test_logins_failures_and_logouts_are_in_the_audit_log_for_admins_only(self):
        self.assertEqual(401, login_reply(self.site.port, "boss", "Not-It-123").status)
        self.assertEqual(401, login_reply(self.site.port, "off", PASSWORDS["off"]).status)
        viewer = ManagerSession(self.site.port, "look")
        self.assertEqual(200, viewer.call("POST", "/admin/api/logout").status)
        boss = ManagerSession(self.site.port, "boss")
        entries = boss.get("/admin/api/audit").json()["entries"]
        newest = [(e["who"], e["action"]) for e in entries[:5]]
        self.assertEqual([("boss", "login"), ("look", "logout"), ("look", "login"), ("off", "login_failed"),
                          ("boss", "login_failed")], newest)
        self.assertEqual("127.0.0.1", entries[0]["address"])
        self.assertNotIn("Not-It-123", str(entries))
        self.assertEqual(403, ManagerSession(self.site.port, "look").get("/admin/api/audit").status)


if __name__ == "__main__":
    e2ecase.main("--site")
