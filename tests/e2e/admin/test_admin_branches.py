#!/usr/bin/python3
"""Accounts limited to branches, against the real vantrel-site over loopback: a history rated
through the device protocol at two counters of two branches; an admin and a viewer of one branch
read only its numbers (report JSON, report and ratings CSV, 不满意, drill-down), see and change only
its staff, devices and board, and are refused another branch's with a reason and nothing changed;
an account of every branch sees both. Then the pages in headless Chromium as the limited admin."""

import base64
import os
import sys

from selenium.webdriver.common.by import By

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import e2ecase  # noqa: E402
import harness  # noqa: E402
import manager  # noqa: E402
from deviceclient import on_duty  # noqa: E402
from history import STAFF, ZONE, counts_by, local_day, make_history, parse_csv, raw_rows  # noqa: E402
from manager import Board, ManagerSession, concrete  # noqa: E402

NORTH, SOUTH = "0001", "0002"
# demo and lisi stay in the demo staff's branch 0001; wangfang moves to 0002, with counter 8.
DEVICES = {7: ("北柜台", NORTH), 8: ("南柜台", SOUTH)}
PASSWORDS = {"boss": "Boss-Secret-31", "north": "North-Secret-42", "northlook": "Look-Secret-53"}


def counts(row):
    """A report row's counts in the order of the raw counts below."""
    return [row["invitations"]] + row["levels"] + [row["timeouts"], row["superseded"], row["late"]]


def raw_counts(c):
    return [c["invitations"], c["level1"], c["level2"], c["level3"], c["level4"], c["timeout"], c["superseded"],
            c["late"]]


class BranchesTest(e2ecase.E2ECase):
    @classmethod
    def setUpClass(cls):
        cls.work_folder("vantrel-admin-branches-")
        cls.site = cls.start_site(extra=["--time-zone", ZONE])
        for argv in (("staff", "edit", "wangfang", "--branch", SOUTH),
                     ("device", "add", "7", "--name", DEVICES[7][0], "--branch", NORTH),
                     ("device", "add", "8", "--name", DEVICES[8][0], "--branch", SOUTH)):
            done = cls.site.command(*argv)
            assert done.returncode == 0, done.stderr
        for name, extra in (("boss", []), ("north", ["--role", "admin", "--branch", NORTH]),
                            ("northlook", ["--branch", NORTH])):
            done = cls.site.command("admin", "add", name, *extra, stdin=PASSWORDS[name] + "\n")
            assert done.returncode == 0, done.stderr
        make_history(cls.site)
        _, cls.days = counts_by(cls.site, lambda p: p["branch"])
        cls.period = "from=%s&to=%s" % (cls.days[0], cls.days[-1])

    def login(self, name):
        return ManagerSession(self.site.port, name, PASSWORDS[name])

    def report(self, session, by, extra=""):
        reply = session.get("/admin/api/reports?%s&by=%s%s" % (self.period, by, extra))
        self.assertEqual(200, reply.status, reply.body)
        return reply.json()

    def expected(self, key, branches):
        """Raw counts per group, of the prompts whose staff on duty was of those branches."""
        rows, _ = counts_by(self.site, lambda p: key(p) if p["branch"] in branches else None)
        rows.pop(None, None)
        return {str(k): raw_counts(c) for k, c in rows.items()}

    # --- numbers

    def test_reports_hold_only_the_accounts_branches_and_every_branch_for_an_unrestricted_account(self):
        keys = {"staff": lambda p: p["staff_login"], "branch": lambda p: p["branch"], "device": lambda p: p["dev"],
                "department": lambda p: p["dept_code"], "day": lambda p: local_day(p["opened_at"])}
        for name, branches in (("north", {NORTH}), ("northlook", {NORTH}), ("boss", {NORTH, SOUTH})):
            session = self.login(name)
            for by, key in keys.items():
                with self.subTest(account=name, by=by):
                    got = self.report(session, by)
                    want = self.expected(key, branches)
                    self.assertEqual(want, {r["key"]: counts(r) for r in got["rows"]})
                    self.assertEqual([sum(c[i] for c in want.values()) for i in range(8)], counts(got["total"]))
            self.assertEqual(sorted(branches), [r["key"] for r in self.report(session, "branch")["rows"]])
        self.assertEqual(["demo"], [r["key"] for r in self.report(self.login("north"), "staff")["rows"]])

    def test_the_dissatisfied_list_and_a_drill_down_into_another_branch_show_none_of_it(self):
        north, boss = self.login("north"), self.login("boss")
        self.assertEqual({"demo"}, {d["staff"] for d in self.report(north, "staff")["dissatisfied"]})
        self.assertEqual({"demo", "wangfang"}, {d["staff"] for d in self.report(boss, "staff")["dissatisfied"]})
        for extra in ("&staff=wangfang", "&dev=8", "&dept=D02"):
            with self.subTest(extra):
                if extra == "&dept=D02":  # a department is of no branch: its rows of north's, none
                    got = self.report(north, "day", extra)
                    self.assertEqual(([], 0, []), (got["rows"], got["total"]["invitations"], got["dissatisfied"]))
                self.assertGreater(self.report(boss, "day", extra)["total"]["invitations"], 0)

    def test_another_branch_asked_for_by_name_is_refused_with_a_reason_in_json_and_every_export(self):
        # A branch, a staff member or a device of another branch, or one that does not exist (a
        # limited account learns nothing beyond its branches); then the account's own.
        refused = [("branch=" + SOUTH, "无权查看机构 %s 的数据" % SOUTH),
                   ("staff=wangfang", "无权查看员工 wangfang 的数据"),
                   ("staff=nobody", "无权查看员工 nobody 的数据"),
                   ("dev=8", "无权查看评价器 8 的数据"),
                   ("dev=99", "无权查看评价器 99 的数据")]
        for name in ("north", "northlook"):
            session = self.login(name)
            for path in ("/admin/api/reports", "/admin/api/reports.csv", "/admin/api/ratings.csv",
                         "/admin/api/reports.xlsx", "/admin/api/ratings.xlsx"):
                for query, text in refused:
                    with self.subTest(account=name, path=path, query=query):
                        reply = session.get("%s?%s&by=staff&%s" % (path, self.period, query))
                        self.assertEqual((403, text), (reply.status, reply.json()["error"]))
                        self.assertNotIn("wangfang", reply.body.replace(text, ""))
                for query in ("branch=" + NORTH, "staff=demo", "dev=7"):
                    with self.subTest(account=name, path=path, query=query):
                        own = session.get("%s?%s&by=staff&%s" % (path, self.period, query))
                        self.assertEqual(200, own.status, own.body)
        boss = self.login("boss")
        self.assertEqual(200, boss.get("/admin/api/reports.csv?%s&branch=%s" % (self.period, SOUTH)).status)

    def test_csv_exports_hold_only_the_accounts_branches(self):
        prompts, ratings = raw_rows(self.site)
        branch_of = {p["id"]: p["branch"] for p in prompts}
        for name, branches in (("north", {NORTH}), ("boss", {NORTH, SOUTH})):
            session = self.login(name)
            with self.subTest(account=name, file="report"):
                reply = session.get("/admin/api/reports.csv?%s&by=staff" % self.period)
                self.assertEqual(200, reply.status)
                rows = parse_csv(reply.body.encode())
                want = self.expected(lambda p: p["staff_login"], branches)
                self.assertEqual(want, {r[0]: [int(x) for x in r[2:10]] for r in rows[1:-1]})
            with self.subTest(account=name, file="ratings"):
                reply = session.get("/admin/api/ratings.csv?%s" % self.period)
                self.assertEqual(200, reply.status)
                rows = parse_csv(reply.body.encode())
                want = sorted(r["rating_id"] for r in ratings if branch_of[r["prompt_id"]] in branches)
                self.assertEqual(want, sorted(r[1] for r in rows[1:]))
                self.assertEqual(branches, {r[13] for r in rows[1:]})
        # The administrator's own command is not an account's: it exports every branch.
        done = self.site.command("export", "report", "--from", self.days[0], "--to", self.days[-1], "--by", "branch",
                                 "--time-zone", ZONE)
        self.assertEqual(0, done.returncode, done.stderr)
        self.assertEqual([NORTH, SOUTH], [r[0] for r in parse_csv(done.stdout.encode())[1:-1]])

    # --- directory and board

    def test_the_directory_lists_only_the_accounts_branches(self):
        north, boss = self.login("north"), self.login("boss")
        staff = {m["login"]: m["branch"] for m in north.get("/admin/api/staff").json()["staff"]}
        self.assertEqual(NORTH, staff.get("demo"))
        self.assertNotIn("wangfang", staff)
        self.assertEqual({NORTH}, set(staff.values()))
        self.assertEqual([7], [d["dev"] for d in north.get("/admin/api/devices").json()["devices"]])
        self.assertIn("wangfang", [m["login"] for m in boss.get("/admin/api/staff").json()["staff"]])
        self.assertLessEqual({7, 8}, {d["dev"] for d in boss.get("/admin/api/devices").json()["devices"]})
        # A viewer of the branch has no directory at all, as any viewer.
        self.assertEqual(403, self.login("northlook").get("/admin/api/staff").status)

    def test_another_branchs_staff_and_devices_cannot_be_changed_nor_anything_moved_into_it(self):
        north = self.login("north")
        with open(os.path.join(harness.DEMO_PHOTOS, "wangfang.jpg"), "rb") as f:
            photo = base64.b64encode(f.read()).decode()
        wang = {"login": "wangfang", "workNo": "A1026", "name": "改名", "deptCode": "D02", "deptName": "公司业务部",
                "branch": SOUTH}
        demo = {"login": "demo", "workNo": "A1024", "name": "张伟", "deptCode": "D01", "deptName": "个人业务部",
                "branch": SOUTH}
        other_staff, other_device = "无权管理其他机构的员工", "无权管理其他机构的评价器"
        outside = "机构代码只能是本账号的机构：" + NORTH
        cases = [
            ("/admin/api/staff/edit", wang, other_staff),
            ("/admin/api/staff/edit", dict(wang, branch=NORTH), other_staff),
            ("/admin/api/staff/enable", {"login": "wangfang", "enabled": False}, other_staff),
            ("/admin/api/staff/password", {"login": "wangfang", "password": "Taken-Over-1"}, other_staff),
            ("/admin/api/staff/photo", {"login": "wangfang", "photo": photo}, other_staff),
            ("/admin/api/staff/edit", demo, outside),
            ("/admin/api/staff/add", dict(demo, login="newsouth", workNo="S-1"), outside),
            ("/admin/api/staff/add", dict(demo, login="nobranch", workNo="S-2", branch=""), outside),
            ("/admin/api/devices/rename", {"dev": 8, "name": "改名"}, other_device),
            ("/admin/api/devices/pair", {"dev": 8}, other_device),
            ("/admin/api/devices/revoke", {"dev": 8}, other_device),
            ("/admin/api/devices/add", {"dev": 9, "name": "南二", "branch": SOUTH}, outside),
        ]
        with self.site.database() as db:
            before = [dict(r) for r in db.execute("SELECT * FROM staff ORDER BY login")]
            devices = [dict(r) for r in db.execute("SELECT * FROM devices ORDER BY dev")]
        boss = self.login("boss")
        head = boss.get("/admin/api/audit").json()["entries"][0]["id"]
        for path, body, text in cases:
            with self.subTest(path=path, body={k: v for k, v in body.items() if k != "photo"}):
                reply = north.call("POST", path, body)
                self.assertEqual(403, reply.status, reply.body)
                self.assertEqual(text, reply.json()["error"])
                self.assertNotIn("code", reply.json())
        with self.site.database() as db:
            self.assertEqual(before, [dict(r) for r in db.execute("SELECT * FROM staff ORDER BY login")])
            self.assertEqual(devices, [dict(r) for r in db.execute("SELECT * FROM devices ORDER BY dev")])
            self.assertEqual(0, db.execute("SELECT count(*) FROM pair_codes WHERE dev = 8").fetchone()[0])
        self.assertEqual(head, boss.get("/admin/api/audit").json()["entries"][0]["id"],
                         "a refused change was audited as done")

        # Within its branch the limited admin works as any admin, and its changes are audited.
        reply = north.call("POST", "/admin/api/staff/add", {"login": "north2", "workNo": "N-2", "name": "北二",
                                                             "branch": NORTH})
        self.assertEqual(200, reply.status, reply.body)
        self.assertEqual(200, north.call("POST", "/admin/api/devices/rename", {"dev": 7, "name": "北一"}).status)
        entries = boss.get("/admin/api/audit").json()["entries"]
        self.assertEqual([("north", "device_rename"), ("north", "staff_add")],
                         [(e["who"], e["action"]) for e in entries[:2]])
        # And the account of every branch changes the other branch's member.
        self.assertEqual(200, boss.call("POST", "/admin/api/staff/enable", {"login": "wangfang", "enabled": True})
                         .status)

    def test_the_board_shows_and_pushes_only_the_accounts_devices(self):
        north, boss = self.login("northlook"), self.login("boss")
        self.assertEqual([7], [r["dev"] for r in north.get("/admin/api/board").json()["devices"]])
        self.assertEqual({7, 8}, {r["dev"] for r in boss.get("/admin/api/board").json()["devices"]})
        limited, every = Board(self.site.port, north.cookie), Board(self.site.port, boss.cookie)
        try:
            self.assertEqual([7], [r["dev"] for r in limited.next()["devices"]])
            self.assertEqual({7, 8}, {r["dev"] for r in every.next()["devices"]})
            south = on_duty(self.site.port, 8, *STAFF[8])
            self.assertEqual(0, south.call("Pause")["code"])
            every.device(8, lambda r: r["paused"])
            northern = on_duty(self.site.port, 7, *STAFF[7])
            self.assertEqual(0, northern.call("Pause")["code"])
            # Everything the limited board was sent up to the northern counter's pause.
            seen = []
            while True:
                message = limited.next()
                self.assertIsNotNone(message, "the board closed")
                seen.append(message)
                if message["type"] == "device" and message["device"]["dev"] == 7 and message["device"]["paused"]:
                    break
            self.assertEqual([7], sorted({m["device"]["dev"] if m["type"] == "device" else m["dev"] for m in seen}))
            self.assertNotIn("南柜台", str(seen))
            for device in (south, northern):
                self.assertEqual(0, device.call("Resume")["code"])
        finally:
            limited.close()
            every.close()

    # --- accounts

    def test_the_audit_log_and_the_accounts_are_for_an_account_of_every_branch(self):
        north = self.login("north")
        for path in ("/admin/api/audit", "/admin/audit"):
            reply = north.get(path)
            self.assertEqual(403, reply.status, path)
            self.assertIn("此功能仅限管理全部机构的账号", reply.body)
        me = north.get("/admin/api/me").json()
        self.assertEqual(([NORTH], NORTH), (me["branches"], me["branchesText"]))
        self.assertNotIn("/admin/audit", [e["path"] for e in me["nav"]])
        self.assertIn("/admin/staff", [e["path"] for e in me["nav"]])
        boss = self.login("boss").get("/admin/api/me").json()
        self.assertEqual(([], "全部机构"), (boss["branches"], boss["branchesText"]))
        listing = self.site.command("admin", "list")
        rows = {line.split()[0]: line.split()[-1] for line in listing.stdout.splitlines()[1:]}
        self.assertEqual((NORTH, NORTH, "branches"), (rows["north"], rows["northlook"], rows["boss"]))

    def test_every_route_for_all_branches_is_refused_to_a_limited_admin_and_the_rest_opens(self):
        north = self.login("north")
        routes = manager.routes(self.site)
        self.assertIn("/admin/api/audit", [r["path"] for r in routes if r["everyBranch"]])
        for route in routes:
            if route["path"] == "/admin/api/logout":
                continue  # would end the session the walk uses
            what = "%s %s" % (route["method"], route["path"])
            with self.subTest(what):
                reply = north.call(route["method"], concrete(route["path"]),
                                   body={} if route["method"] != "GET" else None)
                if route["everyBranch"]:
                    self.assertEqual(403, reply.status, what)
                    self.assertNotIn("\"entries\"", reply.body, what)
                else:
                    self.assertNotIn(reply.status, (401, 403), what)

    def test_changing_an_accounts_branches_or_role_ends_its_logins_and_holds_from_the_next_one(self):
        done = self.site.command("admin", "add", "roamer", "--role", "admin", "--branch", NORTH, "--branch", SOUTH,
                                 stdin="Roam-Secret-64\n")
        self.assertEqual(0, done.returncode, done.stderr)
        self.assertIn("0001,0002", done.stdout)
        roamer = ManagerSession(self.site.port, "roamer", "Roam-Secret-64")
        self.assertEqual([NORTH, SOUTH], [r["key"] for r in self.report(roamer, "branch")["rows"]])
        done = self.site.command("admin", "branches", "roamer", SOUTH)
        self.assertEqual(0, done.returncode, done.stderr)
        self.assertEqual(401, roamer.get("/admin/api/reports?%s" % self.period).status)
        again = ManagerSession(self.site.port, "roamer", "Roam-Secret-64")
        self.assertEqual([SOUTH], [r["key"] for r in self.report(again, "branch")["rows"]])
        self.assertEqual(["wangfang"], [m["login"] for m in again.get("/admin/api/staff").json()["staff"]])
        done = self.site.command("admin", "role", "roamer", "viewer")
        self.assertEqual(0, done.returncode, done.stderr)
        self.assertEqual(401, again.get("/admin/api/board").status)
        viewer = ManagerSession(self.site.port, "roamer", "Roam-Secret-64")
        self.assertEqual(403, viewer.get("/admin/api/staff").status)
        done = self.site.command("admin", "branches", "roamer", "--all-branches")
        self.assertEqual(0, done.returncode, done.stderr)
        everything = ManagerSession(self.site.port, "roamer", "Roam-Secret-64")
        self.assertEqual([NORTH, SOUTH], [r["key"] for r in self.report(everything, "branch")["rows"]])
        cases = [
            (("admin", "branches", "roamer", "a b"), 2, "no spaces"),
            (("admin", "branches", "roamer", "0001,,0002"), 2, "empty branch"),
            (("admin", "branches", "roamer"), 2, "a list of branches"),
            (("admin", "role", "roamer", "owner"), 2, "admin or viewer"),
            (("admin", "role", "nobody", "admin"), 1, "no account nobody"),
            (("admin", "branches", "nobody", NORTH), 1, "no account nobody"),
            (("admin", "passwd", "roamer", "--branch", NORTH), 2, "unknown option --branch"),
            (("staff", "edit", "demo", "--branch", NORTH, "--branch", SOUTH), 2, "one branch code"),
        ]
        for argv, code, text in cases:
            with self.subTest(argv):
                done = self.site.command(*argv)
                self.assertEqual(code, done.returncode, done.stdout + done.stderr)
                self.assertIn(text, done.stderr)

    # --- the pages

    def test_the_pages_of_a_limited_admin_show_its_branches_only(self):
        b = self.start_browser(1280, 1000)
        origin = "http://127.0.0.1:%d" % self.site.port
        manager.log_in(b, origin, "north", PASSWORDS["north"])
        b.wait_text("#nav-branches", "机构：" + NORTH)
        self.assertEqual(["实时看板", "报表", "员工", "评价器"],
                         [a.text for a in b.driver.find_elements(By.CSS_SELECTOR, "#nav a")])
        b.wait_element('#board-rows tr[data-dev="7"]')
        self.assertEqual(0, len(b.driver.find_elements(By.CSS_SELECTOR, '#board-rows tr[data-dev="8"]')))

        b.open(origin + "/admin/reports")
        b.wait_element("#report-total tr")
        b.run("document.getElementById('period').value = 'range';"
              "document.getElementById('from').value = arguments[0];"
              "document.getElementById('to').value = arguments[1];"
              "document.getElementById('by').value = 'branch';"
              "document.getElementById('report-period').textContent = '';", self.days[0], self.days[-1])
        b.click("#run")
        b.wait(lambda d: b.text("#report-period").startswith(self.days[0]), what="the report by branch")
        keys = [tr.get_attribute("data-key") for tr in b.driver.find_elements(By.CSS_SELECTOR, "#report-rows tr")]
        self.assertEqual([NORTH], keys)
        b.screenshot("admin-branch-report")

        b.open(origin + "/admin/staff")
        b.wait_element('#staff-rows tr[data-login="demo"]')
        self.assertEqual(0, len(b.driver.find_elements(By.CSS_SELECTOR, '#staff-rows tr[data-login="wangfang"]')))
        b.click("#staff-new")
        self.assertEqual(NORTH, b.driver.find_element(By.ID, "f-branch").get_attribute("value"))


if __name__ == "__main__":
    e2ecase.main("--site")
