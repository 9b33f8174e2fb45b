#!/usr/bin/python3
"""Reports and exports of the real vantrel-site: ratings made through the device protocol and the
rating hook over two local days of the site's zone, every way a prompt ends; the report and the
ratings exported by the administrator's command against counts made here from the raw rows, with
and without each filter, as CSV and as .xlsx read back by openpyxl."""

import datetime
import os
import sys

import openpyxl

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import e2ecase  # noqa: E402
from history import (GROUP_KEYS, ZONE, counts_by, expected_cells, local_day, make_history, parse_csv,  # noqa: E402
                     raw_rows)

# Each filter of the command line, as an option and as a test of a raw prompt row. An empty value
# is a value: --dept-code "" is nobody's department (nobody here), not every one.
FILTERS = [
    ("none", [], lambda p: True),
    ("staff", ["--staff", "wangfang"], lambda p: p["staff_login"] == "wangfang"),
    ("department", ["--dept-code", "D01"], lambda p: p["dept_code"] == "D01"),
    ("nobody's department", ["--dept-code", ""], lambda p: p["dept_code"] == ""),
    ("branch", ["--branch", "0001"], lambda p: p["branch"] == "0001"),
    ("device", ["--dev", "8"], lambda p: p["dev"] == 8),
]


class Reports(e2ecase.E2ECase):
    @classmethod
    def setUpClass(cls):
        cls.work_folder("vantrel-reports-")
        cls.site = cls.start_site(extra=["--time-zone", ZONE])
        make_history(cls.site)
        for argv in (("device", "add", "8", "--name", "二号窗口"), ("branch", "edit", "0001", "--name", "城东支行")):
            done = cls.site.command(*argv)
            assert done.returncode == 0, done.stderr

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
            names = {r[10] for r in rows[1:]}
            self.assertEqual({"张伟", "王芳"}, names)
            self.assertIn("是", {r[7] for r in rows[1:]})

    def test_every_grouping_with_and_without_each_filter_equals_the_raw_rows(self):
        _, days = counts_by(self.site, lambda p: p["staff_login"])
        for by, key in GROUP_KEYS.items():
            for what, options, keep in FILTERS:
                with self.subTest(by=by, filter=what):
                    expected, _ = counts_by(self.site, key, keep)
                    done = self.site.command("export", "report", "--from", days[0], "--to", days[-1], "--by", by,
                                             *options, "--time-zone", ZONE)
                    self.assertEqual(0, done.returncode, done.stderr)
                    rows = parse_csv(done.stdout.encode())
                    got = {r[0]: r[2:] for r in rows[1:-1]}
                    self.assertEqual({k: expected_cells(c) for k, c in expected.items()}, got)
                    self.assertEqual(what == "nobody's department", not got)
        # Names beside the codes, from the lists that name them.
        done = self.site.command("export", "report", "--from", days[0], "--to", days[-1], "--by", "device",
                                 "--time-zone", ZONE)
        self.assertEqual({"7": "", "8": "二号窗口"}, {r[0]: r[1] for r in parse_csv(done.stdout.encode())[1:-1]})
        for by, names in (("branch", {"0001": "城东支行"}), ("department", {"D01": "个人业务部", "D02": "公司业务部"})):
            done = self.site.command("export", "report", "--from", days[0], "--to", days[-1], "--by", by,
                                     "--time-zone", ZONE)
            self.assertEqual(names, {r[0]: r[1] for r in parse_csv(done.stdout.encode())[1:-1]}, by)

    def test_ratings_export_takes_the_filters_and_writes_xlsx(self):
        _, days = counts_by(self.site, lambda p: p["staff_login"])
        prompts, ratings = raw_rows(self.site)
        staff_of = {p["id"]: p["staff_login"] for p in prompts}
        want = sorted(r["rating_id"] for r in ratings if staff_of[r["prompt_id"]] == "wangfang")
        period = ["--from", days[0], "--to", days[-1], "--time-zone", ZONE]
        done = self.site.command("export", "ratings", *period, "--staff", "wangfang")
        self.assertEqual(0, done.returncode, done.stderr)
        rows = parse_csv(done.stdout.encode())
        self.assertEqual(want, sorted(r[1] for r in rows[1:]))
        self.assertEqual({"wangfang"}, {r[8] for r in rows[1:]})
        self.assertEqual({"二号窗口"}, {r[4] for r in rows[1:]})
        self.assertEqual({"城东支行"}, {r[14] for r in rows[1:]})

        path = os.path.join(self.workdir, "wangfang.xlsx")
        done = self.site.command("export", "ratings", *period, "--staff", "wangfang", "--xlsx", path)
        self.assertEqual((0, ""), (done.returncode, done.stdout), done.stderr)
        sheet = openpyxl.load_workbook(path).worksheets[0]
        cells = list(sheet.iter_rows(values_only=True))
        self.assertEqual(tuple(rows[0]), cells[0])  # the CSV's Chinese headings
        self.assertEqual("A2", sheet.freeze_panes)
        self.assertEqual(want, sorted(c[1] for c in cells[1:]))
        for csv_row, row in zip(rows[1:], cells[1:]):
            self.assertIsInstance(row[0], datetime.datetime)
            self.assertEqual(csv_row[0], row[0].strftime("%Y-%m-%d %H:%M:%S"))  # the site's time
            self.assertEqual((int(csv_row[2]), 8, int(csv_row[5])), (row[2], row[3], row[5]))
            self.assertEqual(csv_row[10], row[10])

        path = os.path.join(self.workdir, "by-day.xlsx")
        done = self.site.command("export", "report", *period, "--by", "day", "--xlsx", path)
        self.assertEqual(0, done.returncode, done.stderr)
        csv_rows = parse_csv(self.site.command("export", "report", *period, "--by", "day").stdout.encode())
        cells = list(openpyxl.load_workbook(path).worksheets[0].iter_rows(values_only=True))
        self.assertEqual(len(csv_rows), len(cells))
        self.assertEqual(("日期", "名称", "邀请数", "非常满意"), cells[0][:4])
        for csv_row, row in zip(csv_rows[1:-1], cells[1:-1]):
            self.assertEqual(csv_row[0], row[0].date().isoformat())
            self.assertEqual([int(v) for v in csv_row[2:10]], list(row[2:10]))
            self.assertAlmostEqual(float(csv_row[10].rstrip("%")) / 100, row[10], places=4)
        self.assertEqual("合计", cells[-1][0])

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
            (("export", "ratings", "--from", "2020-01-01", "--to", "2025-01-01"), "five years at most"),
            (("export", "ratings", "--from", "2026-03-01", "--to", "2026-03-01", "--dev", ""), "bad device number"),
            (("export", "report", "--from", "2026-03-01", "--to", "2026-03-01", "--xlsx", "/nonexistent/a.xlsx"),
             "/nonexistent/a.xlsx"),
        ]
        for argv, text in cases:
            done = self.site.command(*argv)
            self.assertNotEqual(0, done.returncode, argv)
            self.assertIn(text, done.stderr, argv)
            self.assertEqual("", done.stdout, argv)


if __name__ == "__main__":
    e2ecase.main("--site")
