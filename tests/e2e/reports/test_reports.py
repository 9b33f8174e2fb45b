#!/usr/bin/python3
"""Reports and exports of the real vantrel-site: ratings made through the device protocol and the
rating hook over two local days of the site's zone, every way a prompt ends; the report and the
ratings exported by the administrator's command against counts made here from the raw rows."""

import argparse
import csv
import io
import json
import os
import sqlite3
import sys
import unittest
import urllib.request
from collections import Counter, defaultdict
from datetime import datetime, timezone
from zoneinfo import ZoneInfo

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import harness  # noqa: E402

ARGS = None
ZONE = "Asia/Shanghai"
STAFF = {7: ("demo", "demo123"), 8: ("wangfang", "wang123")}


class Terminal:
    """The driver's side of the device protocol."""

    def __init__(self, port, dev):
        self.port = port
        self.session = self.call("Connect", {"dev": dev})["session"]
        login, password = STAFF[dev]
        assert self.call("Login", {"login": login, "password": password})["code"] == 0

    def call(self, method, args=None):
        body = dict(args or {})
        if method != "Connect":
            body["session"] = self.session
        request = urllib.request.Request("http://127.0.0.1:%d/API/Evaluator/%s" % (self.port, method),
                                         data=json.dumps(body).encode(), method="POST",
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as reply:
            return json.loads(reply.read())


def local_day(ms):
    return datetime.fromtimestamp(ms / 1000, timezone.utc).astimezone(ZoneInfo(ZONE)).date().isoformat()


def parse_csv(data):
    """Python's csv module over the bytes as a spreadsheet gets them: BOM first, UTF-8."""
    assert data.startswith(b"\xef\xbb\xbf"), data[:16]
    return list(csv.reader(io.StringIO(data.decode("utf-8-sig"), newline="")))


class Reports(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.workdir = harness.make_workdir("vantrel-reports-")
        cls.site = harness.Site(ARGS.site, cls.workdir, extra=["--time-zone", ZONE])
        cls.make_history()

    @classmethod
    def tearDownClass(cls):
        cls.site.close()
        harness.remove_workdir(cls.workdir)

    @classmethod
    def make_history(cls):
        site = cls.site
        for day in range(2):
            # A day later the sessions of the day before are gone, as at a real counter.
            terminals = {dev: Terminal(site.port, dev) for dev in STAFF}
            for dev, t in terminals.items():
                for rating in (1, 2, 3, 4, 1, 2):
                    reply = t.call("Appraise", {"waitAppTimeOut": 30})
                    assert reply["code"] == 0, reply
                    assert site.rate(dev, (rating + dev + day) % 4 + 1).get("ok")
                # superseded: another Appraise before anyone rates
                t.call("Appraise", {"waitAppTimeOut": 30})
                t.call("Appraise", {"waitAppTimeOut": 30})
                assert site.rate(dev, 4).get("ok")
                # timed out, then a late rating for it
                t.call("Appraise", {"waitAppTimeOut": 1})
                state = json.loads(site.post("/test/state", {}))["devices"]
                prompt = next(d["promptId"] for d in state if d["dev"] == dev)
                site.post("/test/clock", {"advance_ms": 60_000})
                late = json.loads(site.post("/test/rate", {"dev": dev, "rating": 4, "prompt": prompt,
                                                           "id": "late-%d-%d" % (day, dev)}))
                assert late.get("late"), late
            site.post("/test/clock", {"advance_ms": 24 * 3600_000})

    def raw(self):
        with self.site.database() as db:
            prompts = [dict(r) for r in db.execute("SELECT * FROM prompts")]
            ratings = [dict(r) for r in db.execute("SELECT * FROM ratings")]
        return prompts, ratings

    def expected_by_staff(self):
        prompts, ratings = self.raw()
        late = Counter(r["prompt_id"] for r in ratings if r["late"])
        rows = defaultdict(Counter)
        for p in prompts:
            c = rows[p["staff_login"]]
            c["invitations"] += 1
            if p["end_kind"] == "rated":
                c["level%d" % p["rating"]] += 1
            elif p["end_kind"]:
                c[p["end_kind"]] += 1
            c["late"] += late[p["id"]]
        return rows, sorted({local_day(p["opened_at"]) for p in prompts})

    def test_report_by_staff_matches_the_raw_rows(self):
        expected, days = self.expected_by_staff()
        self.assertEqual(2, len(days), days)
        done = self.site.command("export", "report", "--from", days[0], "--to", days[-1], "--by", "staff",
                                 "--time-zone", ZONE)
        self.assertEqual(0, done.returncode, done.stderr)
        rows = parse_csv(done.stdout.encode())
        self.assertEqual(["员工", "名称", "邀请数", "非常满意", "满意", "一般", "不满意", "超时", "被取代", "逾时评价",
                          "满意率", "参评率"], rows[0])
        got = {r[0]: r for r in rows[1:-1]}
        self.assertEqual({"demo", "wangfang"}, set(got))
        self.assertEqual("张伟", got["demo"][1])
        self.assertEqual("王芳", got["wangfang"][1])
        for login, c in expected.items():
            counted = sum(c["level%d" % i] for i in range(1, 5))
            self.assertEqual([str(c["invitations"]), str(c["level1"]), str(c["level2"]), str(c["level3"]),
                              str(c["level4"]), str(c["timeout"]), str(c["superseded"]), str(c["late"]),
                              "%.2f%%" % (100.0 * (c["level1"] + c["level2"]) / counted),
                              "%.2f%%" % (100.0 * counted / c["invitations"])], got[login][2:], login)
            self.assertGreater(c["timeout"], 0)
            self.assertGreater(c["superseded"], 0)
            self.assertGreater(c["late"], 0)
        self.assertEqual("合计", rows[-1][0])
        self.assertEqual(str(sum(c["invitations"] for c in expected.values())), rows[-1][2])

    def test_ratings_export_is_every_rating_of_those_days(self):
        _, days = self.expected_by_staff()
        _, ratings = self.raw()
        for first, last in ((days[0], days[-1]), (days[-1], days[-1])):
            done = self.site.command("export", "ratings", "--from", first, "--to", last, "--time-zone", ZONE)
            self.assertEqual(0, done.returncode, done.stderr)
            rows = parse_csv(done.stdout.encode())
            want = sorted(r["rating_id"] for r in ratings if first <= local_day(r["at"]) <= last)
            self.assertEqual(want, sorted(r[1] for r in rows[1:]))
            self.assertTrue(all(r[0][:10] >= first and r[0][:10] <= last for r in rows[1:]))
            names = {r[9] for r in rows[1:]}
            self.assertEqual({"张伟", "王芳"}, names)
            self.assertIn("是", {r[6] for r in rows[1:]})

    def test_rollups_check_and_rebuild_agree(self):
        for verb in ("check", "rebuild", "check"):
            done = self.site.command("rollups", verb)
            self.assertEqual(0, done.returncode, done.stdout + done.stderr)

    def test_bad_input_is_refused_with_a_reason(self):
        cases = [
            (("export", "ratings", "--from", "2026-02-30", "--to", "2026-03-01"), "bad date for --from"),
            (("export", "ratings", "--from", "2026-03-02", "--to", "2026-03-01"), "is before"),
            (("export", "ratings", "--to", "2026-03-01"), "needs --from"),
            (("export", "report", "--from", "2026-03-01", "--to", "2026-03-01", "--by", "year"), "bad value for --by"),
            (("export", "ratings", "--from", "2026-03-01", "--to", "2026-03-01", "--time-zone", "Mars/Base"),
             "unknown time zone"),
            (("rollups", "fix"), "unknown command"),
        ]
        for argv, text in cases:
            done = self.site.command(*argv)
            self.assertNotEqual(0, done.returncode, argv)
            self.assertIn(text, done.stderr, argv)
            self.assertEqual("", done.stdout, argv)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--site", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
