#!/usr/bin/python3
"""The evaluator page as the customer sees it, in headless Chromium, driven by the real terminal
through the real site: pairing, a working day's screens from log-on to the rating in the
database, the prompt's ends, notices, a server restart and a cut network in the middle of a
prompt, and a revoked page. One browser, one terminal and one site for the module; the tests
follow one another in the order of their numbers, as a counter's day does."""

import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import e2ecase  # noqa: E402
import harness  # noqa: E402
from deviceclient import on_duty  # noqa: E402
from pageclient import pair_code, redeem  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

DEV = 7
DEV_NAME = "7号窗口"
# A second counter, for the case that needs a browser of its own.
OTHER_DEV = 8
OTHER_STAFF = ("wangfang", "wang123")
HEARTBEAT_MS = 1000
CTRL = 0x4000
VK_F5, VK_F6, VK_F7, VK_F8 = 0x74, 0x75, 0x76, 0x77
HOTKEYS = {"Welcom": CTRL | VK_F5, "Appraise": CTRL | VK_F6, "Notice": CTRL | VK_F7, "Pause": CTRL | VK_F8}
KEY = {"welcome": "ctrl+F5", "appraise": "ctrl+F6", "notice": "ctrl+F7", "pause": "ctrl+F8"}
# The notice dialog's radio buttons by mode: display + voice, voice, display.
NOTICE_RADIOS = {2: (8, 56, 113, 17), 1: (128, 56, 113, 17), 0: (248, 56, 113, 17)}
CHOICES = ["非常满意", "满意", "一般", "不满意"]
STAFF = {"name": "张伟", "workNo": "A1024", "dept": "个人业务部", "star": "5"}
# How long the page's audio probes may take to answer after it loads, with room for a loaded machine.
AUDIO_PROBE_SECONDS = 2.5
# Longer than the page's second retry of a code (2 s and a quarter of jitter) after the first.
PAIR_RETRY_SECONDS = 4
# How long the page may take to notice a silent cut: 2.5 heartbeats, and a machine under load.
LOSS_SECONDS = 2.5 * HEARTBEAT_MS / 1000 + 4


class EvaluatorPageTest(e2ecase.E2ECase):
    @classmethod
    def setUpClass(cls):
        cls.work_folder("vantrel-evaluator-page-")
        cls.desktop = cls.start_desktop()
        cls.site = cls.start_site_for_pages()
        for dev, name in ((DEV, DEV_NAME), (OTHER_DEV, "%d号窗口" % OTHER_DEV)):
            done = cls.site.command("device", "add", str(dev), "--name", name)
            assert done.returncode == 0, done.stderr
        # The terminal comes up while the browser starts; it waits at its login dialog.
        cls.terminal = cls.start_terminal(cls.desktop, cls.site, dev_id=DEV, hotkeys=HOTKEYS, trace=True)
        cls.browser = cls.start_browser(1280, 800)
        # The page reaches the site through a path the tests can cut.
        cls.relay = cls.browser.relay(cls.site.port)
        cls.origin = "http://127.0.0.1:%d" % cls.relay.port

    @classmethod
    def start_site_for_pages(cls, port=None):
        """The site as real pages meet it, on its data folder: at first, and again on its port after a kill."""
        return cls.start_site(port=port, open_devices=False, pages_connected=False,
                              extra=["--page-heartbeat-ms", str(HEARTBEAT_MS)])

    def setUp(self):
        self.assertTrue(self.terminal.running(), "vantrel is still running")

    # -- the counter --------------------------------------------------------------------------

    def act(self, action):
        """A hotkey of the terminal, once the busy window of the last action is over (resume is not
        guarded, but a second press of one hotkey right after the first is not taken either)."""
        self.terminal.idle()
        self.desktop.press(KEY["pause" if action == "resume" else action])
        self.terminal.acted()

    def invite(self):
        """Appraise by hotkey; the prompt the site opened, once the page shows its choices."""
        before = self.last_prompt()
        self.act("appraise")
        self.browser.wait_screen("rating", timeout=10)
        prompt = self.last_prompt()
        self.assertNotEqual(before, prompt)
        self.assertIsNone(self.prompt_row(prompt)["end_kind"])
        return prompt

    def notice(self, text, mode):
        """A notice through the terminal's dialog, its mode picked with a click on its radio button
        (the dialog keeps the last choice, so the keyboard's way there depends on what came before)."""
        self.act("notice")
        dialog = self.desktop.wait_window(name="消息通知")
        self.desktop.activate(dialog)
        self.desktop.type(text)
        x, y, _, _ = self.desktop.geometry(dialog)
        left, top, _, height = NOTICE_RADIOS[mode]
        self.desktop.click(x + left + 8, y + top + height // 2)
        # Back to the memo, where Enter sends.
        self.desktop.click(x + 300, y + 28)
        self.desktop.key("Return")
        harness.wait_for(lambda: not self.desktop.find_window(name="消息通知"), timeout=5,
                         what="the notice dialog to close")
        self.terminal.acted()

    # -- the site's database ------------------------------------------------------------------

    def last_prompt(self):
        with self.site.database() as db:
            row = db.execute("SELECT max(id) FROM prompts WHERE dev = ?", (DEV,)).fetchone()
        return row[0]

    def prompt_row(self, prompt):
        with self.site.database() as db:
            return db.execute("SELECT * FROM prompts WHERE id = ?", (prompt,)).fetchone()

    def ratings(self, prompt):
        """Every rating stored for the prompt, with the staff and device it counts for."""
        with self.site.database() as db:
            return [tuple(row) for row in db.execute(
                "SELECT r.rating, r.late, r.dev, p.dev, p.staff_login, p.staff_work_no, p.staff_name, p.end_kind,"
                " p.rating FROM ratings r JOIN prompts p ON p.id = r.prompt_id WHERE r.prompt_id = ?", (prompt,))]

    def wait_rating(self, prompt, rating):
        expected = [(rating, 0, DEV, DEV, "demo", "A1024", "张伟", "rated", rating)]
        harness.wait_for(lambda: self.ratings(prompt), timeout=10, what="the rating in the database")
        self.assertEqual(expected, self.ratings(prompt))

    # -- the page -----------------------------------------------------------------------------

    def shot(self, name):
        self.browser.screenshot("evaluator-page-" + name)

    def speech_fetches(self):
        return self.browser.run("return performance.getEntriesByType('resource').filter(function (e) {"
                                " return e.name.indexOf('/evaluator/speech/') >= 0; }).length")

    def speaks(self):
        """What the page says: the browser's Chinese voice where it has one, else the server's audio."""
        return self.browser.run("return typeof speechSynthesis !== 'undefined' && speechSynthesis.getVoices()"
                                ".some(function (v) { return /^(zh|cmn)/i.test(v.lang); })")

    def wait_spoken(self, count):
        self.assertFalse(self.speaks(), "this Chromium has a Chinese voice; the check needs the spoken texts")
        self.browser.wait(lambda d: self.speech_fetches() >= count, 15, "spoken text %d fetched" % count)

    def countdown(self):
        text = self.browser.text("#countdown")
        found = re.fullmatch(r"(\d+) 秒", text)
        self.assertTrue(found, "countdown %r" % text)
        return int(found.group(1))

    def assert_choices_fit(self):
        """The four choices are large, whole, apart and on screen at the sizes a counter has."""
        rects = self.browser.run(
            "return Array.prototype.map.call(document.querySelectorAll('.choice'), function (b) {"
            " var r = b.getBoundingClientRect(); return {x: r.left, y: r.top, w: r.width, h: r.height,"
            " text: b.innerText.trim(), font: parseFloat(getComputedStyle(b).fontSize),"
            " clipped: b.scrollWidth > b.clientWidth + 1 || b.scrollHeight > b.clientHeight + 1}; })")
        width, height = self.browser.run("return [innerWidth, innerHeight]")
        self.assertEqual(CHOICES, [r["text"] for r in rects])
        for r in rects:
            self.assertTrue(0 <= r["x"] and r["x"] + r["w"] <= width and 0 <= r["y"] and r["y"] + r["h"] <= height,
                            "%s off screen at %dx%d: %r" % (r["text"], width, height, r))
            self.assertGreaterEqual(min(r["w"], r["h"]), 0.15 * min(width, height), "%s too small" % r["text"])
            self.assertGreaterEqual(r["font"], 24, "%s unreadable from a metre" % r["text"])
            self.assertFalse(r["clipped"], "%s clipped" % r["text"])
        for i, a in enumerate(rects):
            for b in rects[i + 1:]:
                apart = (a["x"] + a["w"] <= b["x"] or b["x"] + b["w"] <= a["x"] or
                         a["y"] + a["h"] <= b["y"] or b["y"] + b["h"] <= a["y"])
                self.assertTrue(apart, "%s and %s overlap" % (a["text"], b["text"]))

    def assert_card(self):
        self.browser.wait_screen("card")
        card = {"name": self.browser.text("#card-name"), "workNo": self.browser.text("#card-workno"),
                "dept": self.browser.text("#card-dept"),
                "star": self.browser.run("return document.getElementById('card-stars').dataset.star")}
        self.assertEqual(STAFF, card)
        self.browser.wait(lambda d: self.browser.run(
            "var i = document.getElementById('card-photo'); return i.complete && i.naturalWidth > 0 && !i.hidden"),
            10, "the staff photo loaded")
        self.assertEqual(self.origin + "/photos/A1024.jpg", self.browser.run(
            "return document.getElementById('card-photo').src"))

    # -- the cases ----------------------------------------------------------------------------

    def test_1_pairing_keeps_the_token_and_drops_the_code_from_the_address(self):
        self.browser.open(self.origin + "/evaluator/")
        self.browser.wait_screen("pairing")
        self.assertTrue(self.browser.visible("#screen-pairing"))
        self.assertFalse(self.browser.visible("#offline"), "an unpaired page has nothing to be offline from")
        self.shot("pairing")

        code, printed = pair_code(self.site, DEV, "--url", self.origin)
        address = "%s/evaluator/?pair=%s" % (self.origin, code)
        self.assertIn(address, printed.split())
        self.browser.open(address)
        self.browser.wait_screen("greeting")
        self.browser.wait_connection("open")
        self.assertEqual(self.origin + "/evaluator/", self.browser.run("return location.href"))
        self.assertRegex(self.browser.local_storage("vantrel.token") or "", r"^[0-9a-f]{32,}$")
        self.browser.wait_text("#screen-greeting", "您好，欢迎您")
        self.assertEqual(DEV_NAME, self.browser.text("#device-name"))
        # Audio plays unasked in this browser: no overlay stands between the customer and the choices.
        self.browser.wait(lambda d: self.browser.run("return document.body.dataset.audio") == "free", 5,
                          "audio known to be free")
        self.assertFalse(self.browser.visible("#tap-to-start"))
        self.shot("greeting")

        # A reload (a tablet restarted) is paired still, and does not spend a code again.
        self.browser.open(self.origin + "/evaluator/")
        self.browser.wait_screen("greeting")
        self.browser.wait_connection("open")
        self.assertFalse(self.browser.visible("#pair-error"))

    def test_2_full_cycle_from_log_on_to_the_rating_in_the_database(self):
        self.terminal.login(harness.DEMO_LOGIN, harness.DEMO_PASSWORD)
        panel = type(self).panel = self.terminal.panel()
        self.assert_card()
        self.shot("card")

        self.act("welcome")
        self.browser.wait_screen("welcome")
        self.browser.wait_text("#welcome", "欢迎光临")
        self.assertTrue(self.browser.visible("#card"), "the welcome stands over the card")
        self.wait_spoken(1)
        self.shot("welcome")

        prompt = self.invite()
        for i, text in enumerate(CHOICES, 1):
            self.browser.wait_text('.choice[data-rating="%d"]' % i, text)
        self.browser.wait_text("#rating-staff", "张伟")
        first = self.countdown()
        self.assertTrue(24 <= first <= 30, first)
        self.browser.wait(lambda d: self.countdown() < first, 3, "the countdown to run")
        self.shot("rating")
        for width, height in ((1280, 800), (800, 1280), (1920, 1080)):
            with self.subTest(size="%dx%d" % (width, height)):
                self.browser.resize(width, height)
                self.assert_choices_fit()
                if (width, height) != (1280, 800):
                    self.shot("rating-%dx%d" % (width, height))
        self.browser.resize(1280, 800)
        # Terminal and page side by side, as the counter has them.
        page = self.browser.screenshot("evaluator-page-side-by-side-page")
        terminal = panel.screenshot("evaluator-page-side-by-side-terminal")
        subprocess.run(["convert", terminal, page, "-background", "white", "-gravity", "center", "+append",
                        os.path.join(harness.ARTIFACTS, "evaluator-page-terminal-and-page.png")], timeout=30,
                       check=True)

        self.browser.click('.choice[data-rating="2"]')
        self.browser.wait_screen("thanks", timeout=2)
        self.browser.wait_text("#thanks", "感谢您的评价")
        self.shot("thanks")
        self.wait_rating(prompt, 2)
        self.browser.wait(lambda d: self.browser.local_storage("vantrel.pending") is None, 5, "the rating acknowledged")
        # The thanks ends by itself, back to the card.
        self.assert_card()

    def test_3_restart_of_the_server_in_the_middle_of_a_prompt(self):
        prompt = self.invite()
        self.site.proc.kill()
        self.site.proc.wait(timeout=5)
        self.site.close()
        self.browser.wait_element("#offline", timeout=LOSS_SECONDS)
        type(self).site = self.start_site_for_pages(port=self.site.port)
        self.browser.wait_connection("open", timeout=20)
        self.browser.wait_screen("rating")
        self.assertFalse(self.browser.visible("#offline"))
        self.browser.click('.choice[data-rating="1"]')
        self.browser.wait_screen("thanks", timeout=2)
        self.wait_rating(prompt, 1)
        self.assertEqual(prompt, self.last_prompt(), "the same prompt, not a new one")

    def test_4_cut_network_rating_is_thanked_at_once_and_stored_once(self):
        prompt = self.invite()
        self.relay.cut()
        self.browser.click('.choice[data-rating="2"]')
        self.browser.wait_screen("thanks", timeout=1)
        pending = self.browser.local_storage_json("vantrel.pending")
        self.assertEqual([(prompt, 2)], [(p["prompt"], p["rating"]) for p in pending])
        self.browser.wait_text("#offline", "连接中断", timeout=LOSS_SECONDS)
        self.shot("offline")
        self.assertEqual([], self.ratings(prompt), "nothing got through the cut")

        self.relay.restore()
        self.browser.wait_connection("open", timeout=15)
        self.browser.wait_gone("#offline")
        self.browser.wait(lambda d: self.browser.local_storage("vantrel.pending") is None, 10, "the rating sent")
        self.wait_rating(prompt, 2)
        # The press made offline is not asked again once the page is back.
        self.assertNotEqual("rating", self.browser.screen())

    def test_5_pause_supersedes_the_prompt_and_resume_shows_the_card(self):
        prompt = self.invite()
        self.act("pause")
        self.browser.wait_screen("paused")
        self.browser.wait_text("#paused", "暂停服务")
        self.assertFalse(self.browser.visible(".choice"))
        self.assertEqual("superseded", self.prompt_row(prompt)["end_kind"])
        self.shot("paused")
        # The pause hotkey resumes once the terminal knows it is paused: its reply is back when the
        # green resume button has taken the place of the red pause button.
        self.desktop.move_mouse(*self.panel.at(*harness.Panel.BACKGROUND))
        harness.wait_for(lambda: self.panel.paused(), timeout=5, what="the resume button")
        self.act("resume")
        self.assert_card()
        harness.wait_for(lambda: not self.panel.paused(), timeout=5, what="the pause button")

    def test_6_notices_in_the_three_modes(self):
        self.assert_card()
        spoken = self.speech_fetches()
        banner = ""
        cases = [
            # (text, mode, shown as the banner, spoken)
            ("please take a number", 0, True, False),
            ("counter closes at five", 1, False, True),
            ("foreign exchange paused", 2, True, True),
        ]
        for number, (text, mode, shown, said) in enumerate(cases):
            with self.subTest(mode=mode):
                calls = len(self.site.calls("Notice"))
                self.notice(text, mode)
                self.assertEqual([{"mode": mode, "text": text}], self.site.wait_calls("Notice", calls + 1)[calls:])
                if shown:
                    banner = text
                    self.browser.wait_text("#notice", text)
                if said:
                    spoken += 1
                    self.wait_spoken(spoken)
                self.assertEqual(banner, self.browser.text("#notice"), "the banner of the last shown notice")
                self.assertEqual("card", self.browser.screen(), "a notice leaves the card where it is")
                if number == 0:
                    self.shot("notice")
        self.assertEqual(spoken, self.speech_fetches(), "a notice to be shown only is not spoken")

    def test_7_a_prompt_that_times_out_is_left(self):
        prompt = self.invite()
        self.site.post("/test/clock", {"advance_ms": 40000})
        self.browser.wait_screen("card", timeout=5)
        self.assertFalse(self.browser.visible(".choice"))
        self.assertEqual("timeout", self.prompt_row(prompt)["end_kind"])
        self.assertEqual([], self.ratings(prompt))

    def test_8_a_revoked_page_shows_the_pairing_screen(self):
        self.assertEqual("open", self.browser.connection())
        done = self.site.command("device", "revoke", str(DEV))
        self.assertEqual(0, done.returncode, done.stderr)
        self.browser.wait_screen("pairing", timeout=4)
        self.browser.wait_text("#pair-error", "配对已解除")
        self.assertIsNone(self.browser.local_storage("vantrel.token"))
        self.assertFalse(self.browser.visible("#card"))
        self.shot("revoked")
        # The counter learns that its evaluator is gone instead of a silent success.
        self.act("welcome")
        self.terminal.wait_tip("评价器未连接")
        # Nor does a reload bring anything of the device back.
        self.browser.open(self.origin + "/evaluator/")
        self.browser.wait_screen("pairing")
        self.assertEqual("unpaired", self.browser.connection())

        # A tablet without a camera pairs by the code typed on its pairing screen, as the
        # administrator reads it out: in lower case and with a dash, a wrong one first.
        def type_code(text):
            field = self.browser.driver.find_element(By.CSS_SELECTOR, "#pair-code")
            field.clear()
            field.send_keys(text + Keys.ENTER)

        type_code("XXXX-XXXX-XXXX")
        self.browser.wait_text("#pair-error", "配对码")
        self.assertIsNone(self.browser.local_storage("vantrel.token"))
        # While the site cannot be reached a code is tried again; the next one typed supersedes it,
        # so the first (the wrong counter's) cannot pair the page once the right one has.
        stale, _ = pair_code(self.site, OTHER_DEV, "--url", self.origin)
        self.relay.cut(silent=False)
        try:
            type_code(stale)
            self.browser.wait_text("#pair-error", "正在重试")
            code, _ = pair_code(self.site, DEV, "--url", self.origin)
            type_code((code[:4] + "-" + code[4:]).lower())
        finally:
            self.relay.restore()
        self.browser.wait_screen("card")
        self.browser.wait_connection("open")
        self.assertFalse(self.browser.visible("#pair-error"))
        self.assertRegex(self.browser.local_storage("vantrel.token") or "", r"^[0-9a-f]{32,}$")
        self.browser.stays(lambda d: self.browser.text("#device-name") == DEV_NAME, PAIR_RETRY_SECONDS,
                           "the page's counter")
        self.assertEqual(200, redeem(self.site.port, stale)[0], "the superseded code is still unspent")

    def test_9_a_browser_that_holds_audio_back_shows_tap_to_start_until_touched(self):
        # As a tablet after a restart, without the kiosk's autoplay switch, straight to the site; a
        # counter of its own with its own member of staff on duty, so that the case stands alone.
        origin = "http://127.0.0.1:%d" % self.site.port
        on_duty(self.site.port, OTHER_DEV, *OTHER_STAFF)
        with self.start_browser(1280, 800, autoplay=False) as tablet:
            code, _ = pair_code(self.site, OTHER_DEV, "--url", origin)
            tablet.open("%s/evaluator/?pair=%s" % (origin, code))
            tablet.wait_screen("card")
            tablet.wait_element("#tap-to-start", timeout=5)
            tablet.wait_text("#tap-to-start", "点击开始")
            self.assertEqual("held", tablet.run("return document.body.dataset.audio"))
            tablet.screenshot("evaluator-page-tap-to-start")
            tablet.click("#tap-to-start")
            tablet.wait_gone("#tap-to-start", timeout=5)
            # The page's audio probes judge for up to a second after it loads; one that answers
            # after the touch must not take the touch back.
            tablet.stays(lambda d: not tablet.visible("#tap-to-start") and
                         tablet.run("return document.body.dataset.audio") == "free",
                         AUDIO_PROBE_SECONDS, "the touch")
            # A reload puts it back: a touch unlocks one page's life only.
            tablet.open(origin + "/evaluator/")
            tablet.wait_screen("card")
            tablet.wait_element("#tap-to-start", timeout=5)


if __name__ == "__main__":
    e2ecase.main("--vantrel", "--site")
