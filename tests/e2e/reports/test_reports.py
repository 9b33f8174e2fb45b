#!/usr/bin/python3
"""Reports and exports of the real vantrel-site: ratings made through the device protocol and the
rating hook over two local days of the site's zone, every way a prompt ends; the report and the
ratings exported by the administrator's command against counts made here from the raw rows."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import e2ecase  # noqa: E402
from history import ZONE, counts_by, expected_cells, local_day, make_history, parse_csv, raw_rows  # noqa: E402


class Reports(e2ecase.E2ECase):
    @classmethod
    def setUpClass(cls):
        cls.work_folder("vantrel-reports-")
        cls.site = cls.start_site(extra=["--time-zone", ZONE])
        make_history(cls.site)

    def test_report_by_staff_matches_the_raw_rows(self):
        expected, days = counts_by(self.site, lambda p: p["staff_login"])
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
            self.assertEqual(expected_cells(c), got[login][2:], login)
            self.assertGreater(c["timeout"], 0)
            self.assertGreater(c["superseded"], 0)
            self.assertGreater(c["late"], 0)
        self.assertEqual("合计", rows[-1][0])
        self.assertEqual(str(sum(c["invitations"] for c in expected.values())), rows[-1][2])

    def test_ratings_export_is_every_rating_of_those_days(self):
        _, days = counts_by(self.site, lambda p: p["staff_login"])
        _, ratings = raw_rows(self.site)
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


if __name__ == "__main__":
    e2ecase.main("--site")
