#!/usr/bin/python3
"""The reports page in headless Chromium against the real vantrel-site, as a viewer: the table by
staff and by department against counts made from the raw rows of a history made through the
site, drill-down from a department to its staff and their days, the list of every 不满意, a
staff name that is markup shown as text, both CSV downloads parsed with their BOM and Chinese,
the trend chart from the system's Chart.js, and a screenshot of the report; the downloads of a
drill-down holding only its rows, the .xlsx read back by openpyxl, names beside the codes, the
site's today in the date fields, the report printed to an A4 PDF, and the pages at a phone's width."""

import base64
import datetime
import io
import os
import subprocess
import sys
from collections import Counter

import openpyxl

from selenium.webdriver.common.by import By

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import e2ecase  # noqa: E402
import harness  # noqa: E402
import manager  # noqa: E402
from history import STAFF, ZONE, counts_by, expected_cells, local_day, make_history, parse_csv, raw_rows  # noqa: E402

# A third counter whose staff member's name and department are markup (the manager's pages' own).
MARKUP_DEV = manager.DEV + 2


class ReportsPageTest(e2ecase.E2ECase):
    @classmethod
    def setUpClass(cls):
        cls.work_folder("vantrel-reports-page-")
        cls.site = cls.start_site(extra=["--time-zone", ZONE])
        manager.add_accounts(cls.site)
        manager.add_staff_and_device(cls.site)
        staff = dict(STAFF)
        staff[MARKUP_DEV] = (manager.STAFF_LOGIN, manager.STAFF_PASSWORD)
        make_history(cls.site, staff)
        cls.browser = cls.start_browser(1280, 1000)
        cls.origin = "http://127.0.0.1:%d" % cls.site.port
        manager.log_in(cls.browser, cls.origin, "look", manager.PASSWORDS["look"])

    def show(self, by, days):
        """The page with the period of those days, grouped by that."""
        b = self.browser
        b.open(self.origin + "/admin/reports")
        b.wait_element("#report-total tr")
        b.run("document.getElementById('period').value = 'range';"
              "document.getElementById('from').value = arguments[0];"
              "document.getElementById('to').value = arguments[1];"
              "document.getElementById('by').value = arguments[2];", days[0], days[-1], by)
        b.run("document.getElementById('report-period').textContent = '';")
        b.click("#run")
        b.wait(lambda d: b.text("#report-period").startswith(days[0] + " 至 " + days[-1]), what="the report")

    def table(self):
        rows = {}
        for tr in self.browser.driver.find_elements(By.CSS_SELECTOR, "#report-rows tr"):
            cells = [td.text for td in tr.find_elements(By.TAG_NAME, "td")]
            rows[tr.get_attribute("data-key")] = cells
        total = [td.text for td in self.browser.driver.find_elements(By.CSS_SELECTOR, "#report-total td")]
        return rows, total

    def download(self, css):
        """The link's file as the browser fetches it with the session: its bytes."""
        href = self.browser.driver.find_element(By.CSS_SELECTOR, css).get_attribute("href")
        encoded = self.browser.run_async(
            "var done = arguments[arguments.length - 1];"
            "fetch(arguments[0], {credentials: 'same-origin'}).then(function (r) {"
            "  if (!r.ok) { done('HTTP ' + r.status); return; }"
            "  return r.arrayBuffer().then(function (buffer) {"
            "    var bytes = new Uint8Array(buffer), text = '';"
            "    for (var i = 0; i < bytes.length; i++) text += String.fromCharCode(bytes[i]);"
            "    done(btoa(text)); }); });", href)
        self.assertFalse(encoded.startswith("HTTP "), encoded)
        return base64.b64decode(encoded)

    def test_report_by_staff_equals_the_raw_rows_and_downloads_as_csv(self):
        expected, days = counts_by(self.site, lambda p: p["staff_login"])
        self.assertEqual(2, len(days))
        self.show("staff", days)
        rows, total = self.table()
        self.assertEqual(set(expected), set(rows))
        for login, c in expected.items():
            self.assertEqual(expected_cells(c), rows[login][2:], login)
        self.assertEqual(manager.STAFF_NAME, rows[manager.STAFF_LOGIN][1])  # markup stays text
        self.assertEqual("合计", total[0])
        all_counts = Counter()
        for c in expected.values():
            all_counts.update(c)
        self.assertEqual(expected_cells(all_counts), total[2:])

        # The 不满意 list: every counted one, from the raw rows.
        prompts, _ = raw_rows(self.site)
        wanted = sum(1 for p in prompts if p["end_kind"] == "rated" and p["rating"] == 4)
        self.assertEqual(wanted, len(self.browser.driver.find_elements(By.CSS_SELECTOR, "#dissatisfied-rows tr")))

        report = parse_csv(self.download("#csv-report"))
        self.assertEqual("员工", report[0][0])
        self.assertEqual({r[0]: r[2:] for r in report[1:-1]}, {k: v[2:] for k, v in rows.items()})
        self.assertEqual("张伟", next(r[1] for r in report if r[0] == "demo"))
        ratings = parse_csv(self.download("#csv-ratings"))
        _, raw = raw_rows(self.site)
        self.assertEqual(len(raw), len(ratings) - 1)
        self.assertIn("王芳", {r[10] for r in ratings[1:]})

        # The trend: by day over this period, drawn by Chart.js.
        self.browser.wait(lambda d: d.find_element(By.ID, "trend").get_attribute("data-points") == "2",
                          what="the trend chart's points")
        self.assertTrue(self.browser.run("return typeof window.Chart === 'function';"))
        self.browser.screenshot("reports-by-staff")

    def test_drill_down_from_a_department_to_its_staff_and_their_days(self):
        by_dept, days = counts_by(self.site, lambda p: p["dept_code"])
        self.show("department", days)
        rows, _ = self.table()
        self.assertEqual(set(by_dept), set(rows))
        for dept, c in by_dept.items():
            self.assertEqual(expected_cells(c), rows[dept][2:], dept)

        b = self.browser
        b.click('#report-rows tr[data-key="D01"] td:first-child')
        b.wait(lambda d: b.text("#group-heading") == "员工", what="the department's staff")
        b.wait_element('#report-rows tr[data-key="demo"]')
        rows, _ = self.table()
        self.assertEqual(["demo"], list(rows))
        self.assertIn("部门：个人业务部", b.text("#filters"))

        by_day, _ = counts_by(self.site, lambda p: local_day(p["opened_at"]) if p["staff_login"] == "demo" else None)
        b.click('#report-rows tr[data-key="demo"] td:first-child')
        b.wait(lambda d: b.text("#group-heading") == "日期", what="the staff member's days")
        b.wait_element('#report-rows tr[data-key="%s"]' % days[-1])
        rows, _ = self.table()
        self.assertEqual(days, sorted(rows))
        for day in days:
            self.assertEqual(expected_cells(by_day[day]), rows[day][2:], day)
        b.screenshot("reports-drill-down")

        # The downloads of the drill-down hold that member's rows only, as CSV and as .xlsx.
        prompts, raw = raw_rows(self.site)
        staff_of = {p["id"]: p["staff_login"] for p in prompts}
        want = sorted(r["rating_id"] for r in raw if staff_of[r["prompt_id"]] == "demo")
        self.assertLess(len(want), len(raw))
        ratings = parse_csv(self.download("#csv-ratings"))
        self.assertEqual(want, sorted(r[1] for r in ratings[1:]))
        book = openpyxl.load_workbook(io.BytesIO(self.download("#xlsx-ratings")))
        cells = list(book.worksheets[0].iter_rows(values_only=True))
        self.assertEqual(tuple(ratings[0]), cells[0])
        self.assertEqual(want, sorted(c[1] for c in cells[1:]))
        self.assertTrue(all(isinstance(c[0], datetime.datetime) and isinstance(c[3], int) for c in cells[1:]))
        report = list(openpyxl.load_workbook(io.BytesIO(self.download("#xlsx-report"))).worksheets[0]
                      .iter_rows(values_only=True))
        self.assertEqual([(day, ) for day in days] + [("合计", )], [(r[0].date().isoformat(), ) if r[0] != "合计"
                                                                    else (r[0], ) for r in report[1:]])

    def test_nobodys_department_is_a_department_and_devices_have_names(self):
        by_dept, days = counts_by(self.site, lambda p: p["dept_code"])
        self.assertIn("", by_dept)  # the markup member has a department's name but no code
        self.show("department", days)
        rows, _ = self.table()
        self.assertEqual("（无部门）", rows[""][1])
        self.assertEqual(expected_cells(by_dept[""]), rows[""][2:])
        b = self.browser
        b.click('#report-rows tr[data-key=""] td:first-child')
        b.wait(lambda d: b.text("#group-heading") == "员工", what="the staff of no department")
        b.wait_element('#report-rows tr[data-key="%s"]' % manager.STAFF_LOGIN)
        rows, _ = self.table()
        self.assertEqual([manager.STAFF_LOGIN], list(rows))

        self.show("device", days)
        rows, _ = self.table()
        self.assertEqual(manager.DEVICE_NAME, rows[str(MARKUP_DEV - 2)][1])  # markup stays text

    def test_date_fields_start_at_the_sites_today(self):
        _, days = counts_by(self.site, lambda p: p["staff_login"])
        # The history's clock ends a day after its last day, past the browser's own today.
        site_today = (datetime.date.fromisoformat(days[-1]) + datetime.timedelta(days=1)).isoformat()
        b = self.browser
        b.open(self.origin + "/admin/reports")
        b.wait_element("#report-total tr")
        self.assertEqual([site_today, site_today], [b.run("return document.getElementById('from').value"),
                                                    b.run("return document.getElementById('to').value")])

    def test_a_report_prints_on_a4_with_its_table_and_chart_on_the_first_page(self):
        _, days = counts_by(self.site, lambda p: p["staff_login"])
        self.show("staff", days)
        self.browser.wait(lambda d: d.find_element(By.ID, "trend").get_attribute("data-points") == "2",
                          what="the trend chart")
        printed = self.browser.driver.execute_cdp_cmd("Page.printToPDF", {"preferCSSPageSize": True,
                                                                          "printBackground": True})
        os.makedirs(harness.ARTIFACTS, exist_ok=True)
        pdf = os.path.join(harness.ARTIFACTS, "reports-print.pdf")
        with open(pdf, "wb") as out:
            out.write(base64.b64decode(printed["data"]))
        first = subprocess.run(["pdftotext", "-f", "1", "-l", "1", "-layout", pdf, "-"], capture_output=True,
                               text=True, timeout=60, check=True).stdout
        for text in ("满意度报表", "合计", "王芳", "趋势"):
            self.assertIn(text, first)
        self.assertNotIn("导出报表", first)  # no controls on paper
        size = subprocess.run(["pdfinfo", pdf], capture_output=True, text=True, timeout=60, check=True).stdout
        self.assertIn("pts (A4)", size)
        subprocess.run(["pdftoppm", "-f", "1", "-l", "1", "-r", "60", "-png", "-singlefile", pdf,
                        os.path.join(harness.ARTIFACTS, "reports-print-page1")], timeout=60, check=True)

    def test_board_and_report_at_a_phones_width(self):
        _, days = counts_by(self.site, lambda p: p["staff_login"])
        b = self.browser
        b.resize(390, 844)
        try:
            for name, path in (("board", "/admin/"), ("reports", "/admin/reports")):
                b.open(self.origin + path)
                b.wait_element("#nav a")
                if name == "reports":
                    self.show("staff", days)
                # Nothing wider than the phone; no navigation entry broken over lines.
                self.assertLessEqual(b.run("return document.documentElement.scrollWidth"), 390, name)
                heights = b.run("return Array.prototype.map.call(document.querySelectorAll('#nav a'),"
                                " function (a) { return a.getBoundingClientRect().height; })")
                line = b.run("return parseFloat(getComputedStyle(document.querySelector('#nav a')).lineHeight)"
                             " || 22")
                self.assertTrue(all(h < 1.6 * line for h in heights), (name, heights, line))
                b.screenshot("phone-390-" + name)
            # The report's table scrolls within itself, its first column in view.
            table = "document.getElementById('report')"
            self.assertGreater(b.run("return %s.scrollWidth - %s.clientWidth" % (table, table)), 0)
            b.run("%s.scrollLeft = 200" % table)
            lefts = b.run("var t = %s; return [t.getBoundingClientRect().left,"
                          " t.querySelector('tbody td').getBoundingClientRect().left]" % table)
            self.assertAlmostEqual(lefts[0], lefts[1], delta=1)
            b.screenshot("phone-390-reports-scrolled")
        finally:
            b.resize(1280, 1000)

    def test_the_api_refuses_bad_input_with_a_reason_and_serves_csv_as_files(self):
        session = manager.ManagerSession(self.site.port, "look")
        _, days = counts_by(self.site, lambda p: p["staff_login"])
        cases = [
            ("period=next-year", "未知的期间：next-year"),
            ("from=2026-02-30&to=2026-03-01", "日期格式应为 YYYY-MM-DD"),
            ("from=2026-03-02&to=2026-03-01", "结束日期早于开始日期"),
            ("from=2000-01-01&to=2026-03-01", "期间不能超过十年"),
            ("period=today&by=year", "未知的分组：year"),
            ("period=today&dev=-3", "评价器编号应为正整数"),
        ]
        for query, text in cases:
            for path in ("/admin/api/reports", "/admin/api/reports.csv", "/admin/api/ratings.csv",
                         "/admin/api/reports.xlsx", "/admin/api/ratings.xlsx"):
                reply = session.get(path + "?" + query)
                self.assertEqual((400, text), (reply.status, reply.json().get("error")), path + "?" + query)
        reply = session.get("/admin/api/reports.csv?from=%s&to=%s&by=month&dept=D01" % (days[0], days[-1]))
        self.assertEqual(200, reply.status)
        self.assertTrue(reply.header("Content-Type").startswith("text/csv"))
        self.assertIn("attachment", reply.header("Content-Disposition"))
        months = {day[:7] for day in days}
        self.assertEqual(len(months) + 2, len(reply.body.splitlines()))  # heading, the months, the total
        reply = session.get("/admin/api/reports?period=today&staff=%3Cscript%3E")
        self.assertEqual((200, []), (reply.status, reply.json()["rows"]))
        chart = session.get("/admin/chart.js")
        self.assertEqual(200, chart.status)
        self.assertIn("Chart", chart.body[:2000])
        self.assertEqual(401, manager.request(self.site.port, "GET", "/admin/api/reports?period=today").status)
        for path in ("/admin/api/ratings.csv", "/admin/api/ratings.xlsx"):
            reply = session.get(path + "?from=2020-01-01&to=2025-01-01")
            self.assertEqual((400, "评价明细一次最多导出五年，请缩短期间"), (reply.status, reply.json().get("error")))
        reply = session.get("/admin/api/reports.xlsx?from=%s&to=%s&by=staff" % (days[0], days[-1]))
        self.assertEqual(200, reply.status)
        self.assertEqual("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                         reply.header("Content-Type"))


if __name__ == "__main__":
    e2ecase.main("--site")
