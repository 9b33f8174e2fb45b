#!/usr/bin/python3
"""Rating scales of three, four and five levels, per site and per branch, through the real
programs: on a five-level branch the real terminal invites, the page in Chromium shows five
choices, 非常不满意 is pressed and the export names it, while a four-level branch of the same site
shows four; each scale's choices are whole and apart at every size a counter has (screenshots
kept); a prompt keeps the scale it opened with, a level outside it is refused and nothing stored;
a report over both scales says so and adds up. One site, terminal and browser for the module; the
tests follow one another in the order of their numbers."""

import csv
import io
import os
import sys
from datetime import date, timedelta

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import e2ecase  # noqa: E402
import harness  # noqa: E402
from deviceclient import on_duty  # noqa: E402
from manager import PASSWORDS, ManagerSession, add_accounts, log_in  # noqa: E402
from pageclient import PageClient, pair_code, paired_token  # noqa: E402

# A device per branch: the five levels of the national standard, the site's four, three of its own.
DEV5, DEV4, DEV3 = 7, 8, 9
BRANCHES = {DEV5: ("B05", "政务服务大厅", "5"), DEV4: ("B04", "城东支行", None), DEV3: ("B03", "城西支行", "3")}
# A second counter of the five-level branch, driven here (the terminal's device proves its key).
OTHER_DEV5 = 10
CHOICES = {
    3: ["满意", "基本满意", "不满意"],
    4: ["非常满意", "满意", "一般", "不满意"],
    5: ["非常满意", "满意", "基本满意", "不满意", "非常不满意"],
}
WANGFANG = ("wangfang", "wang123")
CTRL = 0x4000
HOTKEYS = {"Welcom": CTRL | 0x74, "Appraise": CTRL | 0x75, "Notice": CTRL | 0x76, "Pause": CTRL | 0x77}
APPRAISE_KEY = "ctrl+F6"
# A tablet either way round, a phone either way round.
SIZES = [(1280, 800), (800, 1280), (390, 844), (844, 390)]
# The sizes whose pictures the evaluator guide shows.
GUIDE_SIZES = [(1280, 800), (800, 1280)]

CHOICE_RECTS = """
return Array.prototype.map.call(document.querySelectorAll('.choice'), function (b) {
  var r = b.getBoundingClientRect();
  return {x: r.left, y: r.top, w: r.width, h: r.height, text: b.innerText.trim(),
          rating: Number(b.dataset.rating), font: parseFloat(getComputedStyle(b).fontSize),
          clipped: b.scrollWidth > b.clientWidth + 1 || b.scrollHeight > b.clientHeight + 1};
});"""


def parse_csv(text):
    return list(csv.reader(io.StringIO(text.lstrip("\ufeff"), newline="")))


class RatingScalesTest(e2ecase.E2ECase):
    @classmethod
    def setUpClass(cls):
        cls.work_folder("vantrel-rating-scales-")
        cls.desktop = cls.start_desktop()
        cls.site = cls.start_site(open_devices=False, pages_connected=False)
        for dev, (branch, name, scale) in BRANCHES.items():
            args = ["branch", "add", branch, "--name", name] + (["--scale", scale] if scale else [])
            for command in (args, ["device", "add", str(dev), "--name", "%d号窗口" % dev, "--branch", branch]):
                done = cls.site.command(*command)
                assert done.returncode == 0, done.stderr
        done = cls.site.command("device", "add", str(OTHER_DEV5), "--branch", BRANCHES[DEV5][0])
        assert done.returncode == 0, done.stderr
        cls.terminal = cls.start_terminal(cls.desktop, cls.site, dev_id=DEV5, hotkeys=HOTKEYS)
        cls.browser = cls.start_browser(*SIZES[0])
        cls.origin = "http://127.0.0.1:%d" % cls.site.port

    def setUp(self):
        self.browser.resize(*SIZES[0])

    # -- helpers ------------------------------------------------------------------------------

    def show(self, dev):
        """The browser's page paired with the device, as a tablet at that counter."""
        code, _ = pair_code(self.site, dev, "--url", self.origin)
        self.browser.open("%s/evaluator/?pair=%s" % (self.origin, code))
        self.browser.wait_connection("open")

    def choices(self):
        return [r["text"] for r in self.browser.run(CHOICE_RECTS)]

    def assert_choices_fit(self, names):
        """The choices are the scale's, large, whole, apart and on screen."""
        rects = self.browser.run(CHOICE_RECTS)
        width, height = self.browser.run("return [innerWidth, innerHeight]")
        self.assertEqual(names, [r["text"] for r in rects])
        self.assertEqual(list(range(1, len(names) + 1)), [r["rating"] for r in rects])
        for r in rects:
            self.assertTrue(0 <= r["x"] and r["x"] + r["w"] <= width and 0 <= r["y"] and r["y"] + r["h"] <= height,
                            "%s off screen: %r" % (r["text"], r))
            self.assertGreaterEqual(min(r["w"], r["h"]), 0.15 * min(width, height), "%s too small" % r["text"])
            self.assertGreaterEqual(r["font"], 24, "%s unreadable from a metre" % r["text"])
            self.assertFalse(r["clipped"], "%s clipped" % r["text"])
        for i, a in enumerate(rects):
            for b in rects[i + 1:]:
                apart = (a["x"] + a["w"] <= b["x"] or b["x"] + b["w"] <= a["x"] or
                         a["y"] + a["h"] <= b["y"] or b["y"] + b["h"] <= a["y"])
                self.assertTrue(apart, "%s and %s overlap" % (a["text"], b["text"]))

    def stored(self, prompt):
        with self.site.database() as db:
            return [tuple(row) for row in db.execute(
                "SELECT r.rating, r.scale, p.scale, p.end_kind FROM ratings r JOIN prompts p ON p.id = r.prompt_id"
                " WHERE p.id = ?", (prompt,))]

    def last_prompt(self, dev):
        with self.site.database() as db:
            return db.execute("SELECT max(id) FROM prompts WHERE dev = ?", (dev,)).fetchone()[0]

    def days(self):
        today = date.today()
        return (today - timedelta(days=1)).isoformat(), (today + timedelta(days=1)).isoformat()

    # -- the cases ----------------------------------------------------------------------------

    def test_1_a_five_level_branch_rates_on_five_and_a_four_level_one_on_four(self):
        self.show(DEV5)
        self.browser.wait_screen("greeting")
        self.terminal.login(harness.DEMO_LOGIN, harness.DEMO_PASSWORD)
        self.terminal.panel()
        self.browser.wait_screen("card")
        self.terminal.idle()
        self.desktop.press(APPRAISE_KEY)
        self.terminal.acted()
        self.browser.wait_screen("rating", timeout=10)
        self.assertEqual(CHOICES[5], self.choices())
        prompt = self.last_prompt(DEV5)
        self.browser.click('.choice[data-rating="5"]')
        self.browser.wait_screen("thanks", timeout=5)
        harness.wait_for(lambda: self.stored(prompt), timeout=10, what="the rating in the database")
        self.assertEqual([(5, 5, 5, "rated")], self.stored(prompt))
        done = self.site.command("export", "ratings", "--from", self.days()[0], "--to", self.days()[1])
        self.assertEqual(0, done.returncode, done.stderr)
        rows = parse_csv(done.stdout)
        # The columns by their headings: the export names codes beside them.
        columns = [rows[0].index(heading) for heading in ("提示编号", "评价器", "评价", "评价结果")]
        self.assertIn([str(prompt), str(DEV5), "5", "非常不满意"], [[r[i] for i in columns] for r in rows[1:]])

        # Another branch of the same site has the site's four.
        self.show(DEV4)
        device = self.keep_device(on_duty(self.site.port, DEV4, *WANGFANG))
        self.assertEqual(0, device.call("Appraise", {"waitAppTimeOut": 30})["code"])
        self.browser.wait_screen("rating", timeout=10)
        self.assertEqual(CHOICES[4], self.choices())
        self.browser.click('.choice[data-rating="4"]')
        self.browser.wait_screen("thanks", timeout=5)
        harness.wait_for(lambda: self.stored(self.last_prompt(DEV4)), timeout=10, what="the four-level rating")
        self.assertEqual([(4, 4, 4, "rated")], self.stored(self.last_prompt(DEV4)))

    def keep_device(self, device):
        self.on_close(lambda: device.call("Logout"))
        return device

    def test_2_each_scale_lays_out_at_every_size(self):
        for dev, levels in ((DEV3, 3), (DEV4, 4), (OTHER_DEV5, 5)):
            with self.subTest(levels=levels):
                self.show(dev)
                device = on_duty(self.site.port, dev, *WANGFANG)
                # No countdown: the pictures do not race one.
                self.assertEqual(0, device.call("Appraise", {"waitAppTimeOut": 0})["code"])
                self.browser.wait_screen("rating", timeout=10)
                for width, height in SIZES:
                    with self.subTest(size="%dx%d" % (width, height)):
                        self.browser.resize(width, height)
                        self.assert_choices_fit(CHOICES[levels])
                        self.browser.screenshot("evaluator-scale-%d-%dx%d" % (levels, width, height))
                self.browser.resize(*SIZES[0])
                device.call("Logout")

    def test_3_an_open_prompt_keeps_its_scale_and_a_level_outside_it_is_refused(self):
        device = self.keep_device(on_duty(self.site.port, DEV4, *WANGFANG))
        page = self.keep(PageClient(self.site.port, paired_token(self.site, DEV4)))
        page.expect("hello")
        self.assertEqual(0, device.call("Appraise", {"waitAppTimeOut": 30})["code"])
        prompt = page.expect("screen", screen="rating")["prompt"]
        self.assertEqual(CHOICES[4], [level["name"] for level in prompt["scale"]])

        # The branch moves to five levels while the prompt is open: the prompt keeps its four.
        done = self.site.command("branch", "edit", BRANCHES[DEV4][0], "--scale", "5")
        self.assertEqual(0, done.returncode, done.stderr)
        self.on_close(self.site.command, "branch", "edit", BRANCHES[DEV4][0], "--scale", "site")
        again = self.keep(PageClient(self.site.port, paired_token(self.site, DEV4)))
        again.expect("hello")
        shown = again.expect("screen", screen="rating")["prompt"]
        self.assertEqual((prompt["id"], CHOICES[4]), (shown["id"], [level["name"] for level in shown["scale"]]))
        for rating in (5, 0, 9):
            with self.subTest(rating=rating):
                ack = page.rate("outside-%d" % rating, prompt["id"], rating)
                self.assertEqual("refused", ack["result"])
                self.assertEqual("rating must be 1 to 4 or one of 非常满意, 满意, 一般, 不满意", ack["text"])
        self.assertEqual([], self.stored(prompt["id"]))
        self.assertEqual("stored", page.rate("inside-4", prompt["id"], 4)["result"])
        self.assertEqual([(4, 4, 4, "rated")], self.stored(prompt["id"]))

        # The next prompt takes the branch's five.
        self.assertEqual(0, device.call("Appraise", {"waitAppTimeOut": 30})["code"])
        following = page.expect("screen", screen="rating")["prompt"]
        self.assertEqual(CHOICES[5], [level["name"] for level in following["scale"]])

    def test_4_commands_refuse_a_scale_there_is_none_of(self):
        cases = [
            (("scale", "set", "6"), "the scale must be 3, 4 or 5"),
            (("scale", "set", "five"), "the scale must be 3, 4 or 5"),
            (("branch", "edit", "B04", "--scale", "2"), "--scale must be 3, 4 or 5"),
            (("branch", "edit", "B99", "--scale", "5"), "no branch with code B99"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                done = self.site.command(*args)
                self.assertNotEqual(0, done.returncode)
                self.assertIn(text, done.stderr)
        shown = self.site.command("scale", "show")
        self.assertEqual(0, shown.returncode, shown.stderr)
        self.assertIn("site: 4 levels: 非常满意 满意 一般 不满意", shown.stdout)
        self.assertIn("branch B05: 5 levels: 非常满意 满意 基本满意 不满意 非常不满意", shown.stdout)
        listed = self.site.command("branch", "list").stdout.splitlines()
        self.assertIn("B03          城西支行  (3 levels: 满意 基本满意 不满意)", listed)
        self.assertIn("B04          城东支行", listed)

    def test_5_a_report_over_both_scales_shows_each_and_adds_up(self):
        first, last = self.days()
        done = self.site.command("export", "report", "--from", first, "--to", last, "--by", "branch")
        self.assertEqual(0, done.returncode, done.stderr)
        rows = parse_csv(done.stdout)
        heading = rows[0]
        # Ratings of four and of five levels so far (the three-level prompt was never rated).
        levels = [h for h in heading[3:] if "级）" in h]
        self.assertEqual(["%s（%d级）" % (name, n) for n in (4, 5) for name in CHOICES[n]], levels)
        total = rows[-1]
        self.assertEqual("合计", total[0])
        counts = [int(total[heading.index(h)]) for h in levels]
        with self.site.database() as db:
            rated = db.execute("SELECT count(*) FROM prompts WHERE end_kind = 'rated'").fetchone()[0]
        self.assertEqual(rated, sum(counts))
        self.assertEqual(1, int(total[heading.index("非常不满意（5级）")]))

    def test_6_the_reports_page_names_each_scale_of_a_range_that_mixes_them(self):
        add_accounts(self.site)
        report = ManagerSession(self.site.port, "look").get("/admin/api/reports?period=today&by=branch").json()
        self.assertTrue(report["mixed"])
        self.assertEqual([(4, "4级"), (5, "5级")], [(s["size"], s["title"]) for s in report["scales"]])
        self.assertEqual(9, len(report["total"]["levels"]))
        self.assertEqual(report["total"]["ratings"], sum(report["total"]["levels"]))

        log_in(self.browser, self.origin, "look", PASSWORDS["look"])
        self.browser.open(self.origin + "/admin/reports")
        self.browser.wait(lambda d: self.browser.visible("#scale-note"), 10, "the note on the mixed scales")
        self.assertIn("4级、5级", self.browser.text("#scale-note"))
        headings = self.browser.run("return Array.prototype.map.call(document.querySelectorAll('#report-head th.level'),"
                                    " function (th) { return th.textContent; })")
        self.assertEqual(["%s（%d级）" % (name, n) for n in (4, 5) for name in CHOICES[n]], headings)
        self.browser.screenshot("reports-mixed-scales")


if __name__ == "__main__":
    e2ecase.main("--site", "--vantrel")
