#!/usr/bin/python3
"""The evaluator page's screens in headless Chromium against the real site, driven through the
device protocol as the driver speaks it: a notice lasts as long as the shift it was sent in or
its own time, a prompt's choices go when its countdown shows 0 and a press after the grace does
not count, every text reads against what lies behind it, and the card and the thanks show what
they should. One browser and one site for the module; each case starts with nobody on duty."""

import colorsys
import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import e2ecase  # noqa: E402
import harness  # noqa: E402
from deviceclient import DeviceClient  # noqa: E402
from pageclient import PageClient, pair_code, paired_token  # noqa: E402

DEV = 7
# The site runs with this grace: a rating arriving this long after the prompt's deadline counts.
GRACE_MS = 5000
WANGFANG = ("wangfang", "wang123")  # four stars of five
# Sizes a counter has: a tablet either way round, a phone either way round.
SIZES = [(1280, 800), (800, 1280), (390, 844), (844, 390)]
# How much later than its time the page may be seen to end a screen on a loaded machine.
LATE_SECONDS = 1.5

# The contrast of every element that holds text (or is an empty one waiting for some), against
# the colours behind it as the page's own styles make them: its background and its ancestors'
# composited over the canvas, a gradient at its worst colour. WCAG's relative luminance; large is
# 24 px, or 18.66 px and bold.
CONTRASTS = r"""
function parse(text) {
  var m = /rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?\)/.exec(text);
  return m ? [Number(m[1]), Number(m[2]), Number(m[3]), m[4] === undefined ? 1 : Number(m[4])] : null;
}
function over(top, under) {
  var a = top[3];
  return [0, 1, 2].map(function (i) { return top[i] * a + under[i] * (1 - a); }).concat([1]);
}
function luminance(c) {
  var l = c.slice(0, 3).map(function (v) {
    v /= 255;
    return v <= 0.04045 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4);
  });
  return 0.2126 * l[0] + 0.7152 * l[1] + 0.0722 * l[2];
}
function ratio(a, b) {
  var x = luminance(a), y = luminance(b);
  return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
}
// The colours that can lie behind el: one, or a gradient's each.
function behind(el) {
  var layers = [];
  for (var e = el; e; e = e.parentElement) {
    var s = getComputedStyle(e);
    var image = s.backgroundImage;
    if (image && image !== "none") {
      var stops = (image.match(/rgba?\([^)]*\)/g) || []).map(parse);
      layers.push(stops);
      if (stops.every(function (c) { return c[3] === 1; })) break;
    }
    var colour = parse(s.backgroundColor);
    if (colour && colour[3] > 0) {
      layers.push([colour]);
      if (colour[3] === 1) break;
    }
  }
  var under = [[255, 255, 255, 1]];
  for (var i = layers.length - 1; i >= 0; i--) {
    var next = [];
    layers[i].forEach(function (top) { under.forEach(function (u) { next.push(over(top, u)); }); });
    under = next;
  }
  return under;
}
function name(el) {
  var n = el.tagName.toLowerCase();
  if (el.id) return n + "#" + el.id;
  var up = el.parentElement && el.parentElement.closest("[id]");
  return (up ? "#" + up.id + " " : "") + n + (el.className && typeof el.className === "string" ?
    "." + el.className.trim().split(/\s+/).join(".") : "");
}
var out = [];
Array.prototype.forEach.call(document.body.querySelectorAll("*"), function (el) {
  if (/^(SCRIPT|STYLE|BR|IMG|INPUT)$/.test(el.tagName) || el.closest("svg")) return;
  var own = Array.prototype.some.call(el.childNodes, function (n) {
    return n.nodeType === 3 && n.textContent.trim();
  });
  if (!own && (el.children.length || el.textContent.trim())) return;
  var s = getComputedStyle(el);
  var size = parseFloat(s.fontSize), bold = Number(s.fontWeight) >= 700;
  var large = size >= 24 || (size >= 18.66 && bold);
  var worst = Infinity, background = null, colour = parse(s.color);
  behind(el).forEach(function (b) {
    var r = ratio(over(colour, b), b);
    if (r < worst) { worst = r; background = b; }
  });
  out.push({what: name(el), text: el.textContent.trim().slice(0, 12), ratio: worst, needed: large ? 3 : 4.5,
            colour: s.color, background: background.slice(0, 3).map(Math.round).join(","), size: size});
});
return out;
"""


class PageScreensTest(e2ecase.E2ECase):
    @classmethod
    def setUpClass(cls):
        cls.work_folder("vantrel-page-screens-")
        cls.site = cls.start_site(open_devices=False, pages_connected=False,
                                  extra=["--rating-grace-ms", str(GRACE_MS)])
        done = cls.site.command("device", "add", str(DEV), "--name", "%d号窗口" % DEV)
        assert done.returncode == 0, done.stderr
        cls.browser = cls.start_browser(*SIZES[0])
        cls.origin = "http://127.0.0.1:%d" % cls.site.port
        cls.device = DeviceClient(cls.site.port, DEV)

    def setUp(self):
        self.call("Logout")
        self.browser.resize(*SIZES[0])
        if self.browser.connection() != "open":
            self.pair_anew()
        self.browser.wait_screen("greeting")

    # -- helpers ------------------------------------------------------------------------------

    def call(self, method, args=None):
        reply = self.device.call(method, args)
        self.assertEqual(0, reply.get("code"), "%s %r: %r" % (method, args, reply))
        return reply

    def on_duty(self, login="demo", password=harness.DEMO_PASSWORD):
        self.device.on_duty(login, password)
        self.browser.wait_screen("card")

    def pair_anew(self):
        """The browser's page paired with a code of its own, as a tablet new at the counter."""
        code, _ = pair_code(self.site, DEV, "--url", self.origin)
        self.browser.open("%s/evaluator/?pair=%s" % (self.origin, code))
        self.browser.wait_connection("open")

    def page(self):
        """A second page of the counter, speaking the protocol from here."""
        page = self.keep(PageClient(self.site.port, paired_token(self.site, DEV)))
        page.expect("hello")
        page.expect("screen")
        return page

    def banner(self):
        return self.browser.text("#notice") if self.browser.visible("#notice") else ""

    def last_prompt(self):
        with self.site.database() as db:
            return db.execute("SELECT max(id) FROM prompts WHERE dev = ?", (DEV,)).fetchone()[0]

    def countdown(self):
        found = re.fullmatch(r"(\d+) 秒", self.browser.text("#countdown"))
        self.assertTrue(found, self.browser.text("#countdown"))
        return int(found.group(1))

    def stored(self, prompt):
        with self.site.database() as db:
            return [tuple(row) for row in db.execute(
                "SELECT r.rating, r.late, p.end_kind, p.rating FROM ratings r JOIN prompts p ON p.id = r.prompt_id"
                " WHERE p.id = ?", (prompt,))]

    # -- the cases ----------------------------------------------------------------------------

    def test_a_notice_ends_with_the_shift_it_was_sent_in(self):
        self.on_duty()
        ends = [
            # (the call that ends the shift, its arguments, the screen after it)
            ("Logout", None, "greeting"),
            ("Login", {"login": "demo", "password": harness.DEMO_PASSWORD}, "card"),
        ]
        for method, args, screen in ends:
            with self.subTest(method):
                self.call("Notice", {"mode": 0, "text": "今天下午三点停止办理业务"})
                self.browser.wait_text("#notice", "今天下午三点停止办理业务")
                self.call(method, args)
                self.browser.wait_gone("#notice")
                self.assertEqual(screen, self.browser.screen())
                self.call("Login", {"login": "demo", "password": harness.DEMO_PASSWORD})
                self.browser.wait_screen("card")
                self.assertEqual("", self.banner(), "the next shift starts without it")
        # A page paired now, after the shift that sent a notice, shows none either.
        self.call("Notice", {"mode": 0, "text": "外汇业务暂停"})
        self.browser.wait_text("#notice", "外汇业务暂停")
        self.call("Logout")
        self.call("Login", {"login": "demo", "password": harness.DEMO_PASSWORD})
        self.pair_anew()
        self.browser.wait_screen("card")
        self.browser.stays(lambda d: not self.browser.visible("#notice"), 1, "no banner on the new page")

    def test_a_five_second_prompt_and_notice_end_when_their_time_is_up(self):
        self.on_duty()
        # Each counted from before its call, so that the site's start of it is later still.
        started = {"notice": time.monotonic()}
        self.call("Notice", {"mode": 0, "text": "请稍候", "expireSeconds": 5})
        started["choices"] = time.monotonic()
        self.call("Appraise", {"waitAppTimeOut": 5})
        self.browser.wait_screen("rating")
        self.browser.wait_text("#notice", "请稍候")
        prompt = self.last_prompt()
        self.assertTrue(1 <= self.countdown() <= 5)
        self.assertIn("urgent", self.browser.run("return document.getElementById('countdown').className"))

        # On the page's own clock, as the customer has it: polled until both have ended. A poll
        # takes time of its own (much of it on a busy machine), so an end seen in it happened
        # after the poll began and before it finished: "not before its time" is judged by the
        # poll's finish, "not outlived" by its start, and neither by the slowness of the look.
        ended = {}

        def both_ended(driver):
            began = time.monotonic()
            gone = {"choices": self.browser.screen() != "rating",
                    "notice": not self.browser.visible("#notice")}
            finished = time.monotonic()
            for what, is_gone in gone.items():
                if is_gone and what not in ended:
                    ended[what] = (began - started[what], finished - started[what])
            return len(ended) == 2
        self.browser.wait(both_ended, 5 + LATE_SECONDS + 5, "the prompt and the notice to end")
        for what, (seen_from, seen_by) in ended.items():
            with self.subTest(what):
                self.assertGreaterEqual(seen_by, 4.9, "%s ended before its time" % what)
                self.assertLessEqual(seen_from, 5 + LATE_SECONDS, "%s outlived its time" % what)
        self.assertEqual("card", self.browser.screen())
        self.assertFalse(self.browser.visible(".choice"))

        # A touch that reaches a choice once the countdown shows 0 is not a rating.
        self.browser.run("document.querySelector('.choice[data-rating=\"1\"]').click()")
        self.assertIsNone(self.browser.local_storage("vantrel.pending"))
        self.assertEqual("card", self.browser.screen())

        # The server takes a press for the prompt up to the grace after its deadline, and then
        # only as late: the grace passes on the site's clock.
        self.site.post("/test/clock", {"advance_ms": GRACE_MS + 1})
        self.assertEqual("late", self.page().rate("after-the-grace", prompt, 1)["result"])
        self.assertEqual([(1, 1, "timeout", 0)], self.stored(prompt))

        # A page opened after the notice's end does not show it.
        self.browser.open(self.origin + "/evaluator/")
        self.browser.wait_screen("card")
        self.browser.stays(lambda d: not self.browser.visible("#notice"), 1, "no banner after a reload")

    def test_every_text_reads_against_what_lies_behind_it(self):
        # Every text holder filled: a member with stars on and off, a notice, a countdown about
        # to end; the screens not shown have their styles all the same.
        self.on_duty(*WANGFANG)
        self.call("Notice", {"mode": 0, "text": "请取号等候"})
        self.call("Appraise", {"waitAppTimeOut": 30})
        self.browser.wait_screen("rating")
        self.site.post("/test/clock", {"advance_ms": 26000})
        self.browser.wait(lambda d: "urgent" in self.browser.run(
            "return document.getElementById('countdown').className"), 5, "the countdown about to end")
        self.assertEqual("4", self.browser.run("return document.getElementById('card-stars').dataset.star"))
        for width, height in SIZES:
            with self.subTest(size="%dx%d" % (width, height)):
                self.browser.resize(width, height)
                found = self.browser.run(CONTRASTS)
                whats = {f["what"] for f in found}
                for expected in ("#choices span", "#countdown", "#notice", "#card-stars span.off",
                                 "#card-stars span.on", "#thanks h1", "#paused h1", "#pair-error", "#offline"):
                    self.assertTrue(any(expected in w for w in whats),
                                    "no contrast computed for %s: %s" % (expected, sorted(whats)))
                poor = {"%s %r: %.2f < %g (%s on %s, %.0f px)" % (f["what"], f["text"], f["ratio"], f["needed"],
                                                                   f["colour"], f["background"], f["size"])
                        for f in found if f["ratio"] < f["needed"]}
                self.assertEqual([], sorted(poor))
        # The choices go from good to bad in one direction of hue, green to red.
        hues = []
        for rating in range(1, 5):
            rgb = self.browser.run("return getComputedStyle(document.querySelector("
                                   "'.choice[data-rating=\"%d\"]')).backgroundColor" % rating)
            r, g, b = [int(v) / 255 for v in rgb[rgb.index("(") + 1:rgb.index(")")].split(",")[:3]]
            hues.append(colorsys.rgb_to_hsv(r, g, b)[0] * 360)
        self.assertTrue(all(a > b for a, b in zip(hues, hues[1:])) and hues[0] >= 90 and hues[-1] <= 15,
                        "hues of 非常满意..不满意: %r" % hues)

    def test_the_card_shows_stars_only_when_there_are_some_and_a_press_is_thanked(self):
        cases = [
            # (stars set for the member, the stars shown)
            (0, None),
            (3, "★★★☆☆"),
        ]
        for star, shown in cases:
            with self.subTest(star=star):
                done = self.site.command("staff", "edit", "demo", "--star", str(star))
                self.assertEqual(0, done.returncode, done.stderr)
                self.on_duty()
                self.browser.wait_text("#card-name", "张伟")
                if shown is None:
                    self.assertFalse(self.browser.visible("#card-stars"))
                    self.assertFalse(self.browser.visible("#card-stars-label"))
                else:
                    self.assertEqual(shown, self.browser.text("#card-stars"))
                    self.assertTrue(self.browser.visible("#card-stars-label"))
                self.call("Logout")
                self.browser.wait_screen("greeting")
        self.assertEqual(0, self.site.command("staff", "edit", "demo", "--star", "5").returncode)

        self.on_duty()
        self.call("Appraise", {"waitAppTimeOut": 30})
        self.browser.click('.choice[data-rating="2"]')
        self.browser.wait_screen("thanks", timeout=2)
        self.browser.wait_text("#thanks", "感谢您的评价")
        mark = self.browser.run("var r = document.querySelector('#thanks .thanks-mark').getBoundingClientRect();"
                                " return [r.width, r.height, Math.min(innerWidth, innerHeight)]")
        self.assertGreaterEqual(min(mark[:2]), 0.25 * mark[2], "the thanks mark is large: %r" % mark)
        self.browser.screenshot("evaluator-page-thanks-mark")


if __name__ == "__main__":
    e2ecase.main("--site")
