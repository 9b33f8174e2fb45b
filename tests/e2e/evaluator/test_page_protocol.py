#!/usr/bin/python3
"""The evaluator page's side of vantrel-site without a browser: pairing and tokens, presence,
screens and ratings over the real WebSocket on loopback, refused input, a restart in the middle
of a prompt. The page itself is tested in Chromium by test_evaluator_page.py."""

import json
import os
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import e2ecase  # noqa: E402
import harness  # noqa: E402
from deviceclient import DeviceClient  # noqa: E402
from pageclient import PageClient, pair_code, paired_token, redeem  # noqa: E402

DEV = 7
OTHER_DEV = 8
# The grace the sites of these cases run with: a rating arriving this long after its prompt's
# deadline still counts.
GRACE_MS = 5000
ACTIONS = [("Welcome", {}), ("Appraise", {"waitAppTimeOut": 30}), ("Pause", {}), ("Resume", {}),
           ("Notice", {"mode": 0, "text": "请稍候"})]


class PageCase(e2ecase.E2ECase):
    def setUp(self):
        self.work_folder("vantrel-pages-")
        self.site = self.start_page_site()
        for dev in (DEV, OTHER_DEV):
            self.assertEqual(0, self.site.command("device", "add", str(dev), "--name", "%d号窗口" % dev).returncode)

    def start_page_site(self, port=None):
        """A site for these cases: no device admitted unasked, no stand-in pages, the grace named."""
        return self.start_site(open_devices=False, pages_connected=False, port=port,
                               extra=["--rating-grace-ms", str(GRACE_MS)])

    def page(self, token=None, dev=DEV):
        """A paired page that has had its hello and first screen."""
        page = self.keep(PageClient(self.site.port, token or paired_token(self.site, dev)))
        page.expect("hello")
        page.first_screen = page.expect("screen")
        return page

    def database(self):
        return self.site.database()


class Pairing(PageCase):
    def test_code_pairs_once_and_its_qr_code_holds_the_address(self):
        png = os.path.join(self.workdir, "pair.png")
        code, printed = pair_code(self.site, DEV, "--url", "http://counter.example:60002/", "--png", png)
        address = "http://counter.example:60002/evaluator/?pair=" + code
        self.assertIn(address, printed)
        decoded = subprocess.run(["zbarimg", "-q", "--raw", png], capture_output=True, text=True, timeout=30)
        self.assertEqual(address, decoded.stdout.strip())

        # What a person types: lower case and a dash in the middle are the same code.
        status, reply = redeem(self.site.port, code[:5].lower() + "-" + code[5:])
        self.assertEqual((200, DEV, "7号窗口"), (status, reply.get("dev"), reply.get("name")))
        self.assertEqual((403, {"error": "配对码无效或已过期"}), redeem(self.site.port, code))
        with self.database() as db:
            stored = [row[0] for row in db.execute("SELECT token_hash FROM page_tokens")]
        self.assertEqual(1, len(stored))
        self.assertNotIn(reply["token"], stored, "the token is kept as a hash only")

        page = self.page(reply["token"])
        self.assertEqual("idle", page.first_screen["screen"])
        self.assertIsNone(page.first_screen["staff"])

    def test_refused_codes_and_tokens_show_nothing_of_any_device(self):
        self.assertEqual(403, redeem(self.site.port, "ABCDEFGHJK")[0])
        self.assertEqual(400, redeem(self.site.port, "x" * 100)[0])
        self.assertNotEqual(0, self.site.command("device", "pair", "99").returncode, "an unregistered device")
        cases = [
            ("an unknown token", [{"type": "hello", "token": "f" * 64, "version": "t"}], "unknown"),
            ("a rating before hello", [{"type": "rate", "id": "abcdefgh", "prompt": 1, "rating": 1}], None),
            ("a ping before hello", [{"type": "ping"}], None),
        ]
        for what, messages, reason in cases:
            with self.subTest(what):
                page = self.keep(PageClient(self.site.port))
                for message in messages:
                    page.send(message)
                if reason:
                    self.assertEqual({"type": "unpaired", "reason": reason}, page.next())
                self.assertEqual(1008, page.expect_closed())
                self.assertEqual([] if not reason else ["unpaired"], [m["type"] for m in page.seen])

    def test_revoke_ends_open_pages_at_once_and_their_tokens_for_good(self):
        token = paired_token(self.site, DEV)
        first, second = self.page(token), self.page()
        other = self.page(dev=OTHER_DEV)
        done = self.site.command("device", "revoke", str(DEV))
        self.assertIn("2 paired page(s) ended", done.stdout)
        started = time.monotonic()
        for page in (first, second):
            self.assertEqual({"type": "unpaired", "reason": "revoked"}, page.expect("unpaired", timeout=3))
            self.assertEqual(1008, page.expect_closed())
        self.assertLess(time.monotonic() - started, 3.0)

        again = self.keep(PageClient(self.site.port, token))
        self.assertEqual("revoked", again.expect("unpaired")["reason"])
        other.send({"type": "ping"})
        other.expect("pong")
        self.assertEqual({"code": 9, "text": "评价器未连接"}, DeviceClient(self.site.port, DEV).call("Welcome"))


    def test_code_guesses_from_one_address_wait_without_a_line_each_in_the_log(self):
        code, _ = pair_code(self.site, DEV)
        # Five wrong codes go free; the sixth holds the next guess from that address back 30 s.
        for guess in range(6):
            self.assertEqual(403, redeem(self.site.port, "WRONG%05d" % guess)[0])
        logged = self.log_lines("pairing_refused")
        for _ in range(50):
            self.assertEqual((429, {"error": "登录失败次数过多，请稍后再试"}), redeem(self.site.port, code))
        self.assertEqual(logged, self.log_lines("pairing_refused"), "a guesser's flood is not logged line by line")
        self.assertEqual(6, logged)
        # The delay over, the right code pairs.
        self.site.post("/test/clock", {"advance_ms": 30000})
        status, reply = redeem(self.site.port, code)
        self.assertEqual((200, DEV), (status, reply.get("dev")))

    def test_a_token_holds_two_connections_and_a_third_closes_the_oldest(self):
        token = paired_token(self.site, DEV)
        first, second = self.page(token), self.page(token)
        third = self.page(token)
        self.assertEqual(1008, first.expect_closed())
        for page in (second, third):
            page.send({"type": "ping"})
            page.expect("pong")
        # The devices' other pages are not counted against it.
        self.page(dev=OTHER_DEV)
        third.send({"type": "ping"})
        third.expect("pong")

    def log_lines(self, event):
        with open(os.path.join(self.workdir, "site.log"), encoding="utf-8", errors="replace") as log:
            return sum(1 for line in log if '"%s"' % event in line)


class OffDuty(PageCase):
    """A member disabled or given a new password goes off duty at once, wherever the change is made."""

    def test_disabled_or_given_a_new_password_by_a_command_beside_the_server(self):
        page = self.page()
        device = DeviceClient(self.site.port, DEV)
        cases = [
            ("disable", ("staff", "disable", "wangfang"), None),
            ("passwd", ("staff", "passwd", "wangfang"), "Wang-Neu-2027\n"),
        ]
        password = "wang123"
        for what, command, stdin in cases:
            with self.subTest(what):
                self.assertEqual(0, self.site.command("staff", "enable", "wangfang").returncode)
                device.on_duty("wangfang", password)
                self.assertEqual("王芳", page.expect("screen", screen="idle")["staff"]["name"])
                self.assertEqual(0, device.call("Appraise", {"waitAppTimeOut": 30})["code"])
                page.expect("screen", screen="rating")
                done = self.site.command(*command, stdin=stdin)
                self.assertEqual(0, done.returncode, done.stderr)
                # The page shows the greeting, the prompt open is over, and no action is taken
                # under the name any more.
                self.assertIsNone(page.expect("screen", screen="idle", timeout=5)["staff"])
                self.assertEqual("尚未登录，请先登录", device.call("Appraise", {"waitAppTimeOut": 30})["text"])
                with self.database() as db:
                    ends = [row[0] for row in db.execute("SELECT end_kind FROM prompts WHERE dev=? ORDER BY id",
                                                         (DEV,))]
                self.assertEqual("superseded", ends[-1])
                if stdin:
                    password = stdin.strip()
        self.assertEqual(0, device.call("Login", {"login": "wangfang", "password": password})["code"])


class Presence(PageCase):
    def test_actions_need_a_connected_page_but_logging_on_and_off_do_not(self):
        device = DeviceClient(self.site.port, DEV)
        device.on_duty("demo", harness.DEMO_PASSWORD)
        for method, args in ACTIONS:
            with self.subTest(method):
                started = time.monotonic()
                self.assertEqual({"code": 9, "text": "评价器未连接"}, device.call(method, args))
                self.assertLess(time.monotonic() - started, 1.0)
        self.assertEqual(0, device.call("Logout")["code"])
        device.on_duty("demo", harness.DEMO_PASSWORD)

        page = self.page()
        self.assertEqual(0, device.call("Welcome")["code"])
        page.close()
        harness.wait_for(lambda: device.call("Welcome")["code"] == 9, timeout=5, what="the page gone")

    def test_a_page_that_never_says_hello_is_closed(self):
        page = self.keep(PageClient(self.site.port))
        started = time.monotonic()
        self.assertEqual(1008, page.expect_closed(timeout=15))
        self.assertGreater(time.monotonic() - started, 8)


class Screens(PageCase):
    def test_each_action_shows_its_screen_and_says_its_words(self):
        page = self.page()
        device = DeviceClient(self.site.port, DEV)
        device.on_duty("demo", harness.DEMO_PASSWORD)
        card = page.expect("screen")["staff"]
        self.assertEqual({"name": "张伟", "workNo": "A1024", "dept": "个人业务部", "star": 5,
                          "photo": "/photos/A1024.jpg"}, card)
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (self.site.port, card["photo"]), timeout=10) as r:
            self.assertEqual(b"\xff\xd8", r.read(2))

        self.assertEqual(0, device.call("Welcome")["code"])
        self.assertEqual("welcome", page.expect("screen")["screen"])
        say = page.expect("say")
        self.assertEqual("欢迎光临", say["text"])
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (self.site.port, say["audio"]), timeout=20) as r:
            self.assertEqual((200, "audio/wav", b"RIFF"), (r.status, r.headers["Content-Type"], r.read(4)))

        # Every change sends the screen as it is now.
        cases = [
            ("Notice", {"mode": 0, "text": "系统维护"}, {"notice": "系统维护"}, None),
            ("Notice", {"mode": 1, "text": "请取号"}, {"notice": "系统维护"}, "请取号"),
            ("Notice", {"mode": 2, "text": "暂停办理外汇"}, {"notice": "暂停办理外汇"}, "暂停办理外汇"),
            ("Pause", {}, {"screen": "paused"}, None),
            ("Resume", {}, {"screen": "idle"}, None),
            ("Logout", {}, {"screen": "idle", "staff": None}, None),
        ]
        for method, args, screen, spoken in cases:
            with self.subTest(method, **args):
                self.assertEqual(0, device.call(method, args)["code"])
                shown = page.expect("screen")
                self.assertEqual(screen, {k: shown[k] for k in screen})
                if spoken:
                    self.assertEqual(spoken, page.expect("say")["text"])

    def test_a_notice_lasts_until_the_next_its_end_or_a_change_of_staff(self):
        page = self.page()
        device = DeviceClient(self.site.port, DEV)
        login = {"login": "demo", "password": harness.DEMO_PASSWORD}
        device.on_duty(**login)
        page.expect("screen")
        steps = [
            # (what happens, the banner after it, its time left in ms: (at least, at most) or None)
            (("Notice", {"mode": 0, "text": "请取号"}), "请取号", None),
            (("Notice", {"mode": 1, "text": "请稍候"}), "请取号", None),
            (("Notice", {"mode": 2, "text": "外汇暂停", "expireSeconds": 60}), "外汇暂停", (55000, 60000)),
            (("clock", 59000), "外汇暂停", (0, 1000)),
            (("clock", 1000), "", None),
            (("Notice", {"mode": 0, "text": "系统维护", "expireSeconds": 0}), "系统维护", None),
            (("Login", login), "", None),
            (("Notice", {"mode": 0, "text": "午休"}), "午休", None),
            (("Logout", {}), "", None),
        ]
        for (what, args), banner, left in steps:
            with self.subTest(what, args=args):
                if what == "clock":
                    self.site.post("/test/clock", {"advance_ms": args})
                else:
                    self.assertEqual(0, device.call(what, args)["code"])
                shown = page.expect("screen")
                self.assertEqual(banner, shown["notice"])
                if left is None:
                    self.assertIsNone(shown["noticeRemainingMs"])
                else:
                    self.assertTrue(left[0] <= shown["noticeRemainingMs"] <= left[1], shown["noticeRemainingMs"])
                # A page that connects now is shown the same.
                self.assertEqual(banner, self.page().first_screen["notice"])

        device.on_duty(**login)
        self.assertEqual(0, device.call("Notice", {"mode": 0, "text": "请取号"})["code"])
        for expire in (-1, "5", 1.5, 2 ** 31):
            with self.subTest(expireSeconds=expire):
                self.assertEqual({"code": 2, "text": "公告有效时间无效"},
                                 device.call("Notice", {"mode": 0, "text": "新通知", "expireSeconds": expire}))
        self.assertEqual("请取号", self.page().first_screen["notice"], "a refused notice changes nothing")

    def test_while_paused_welcome_and_appraise_are_refused_as_before(self):
        page = self.page()
        device = DeviceClient(self.site.port, DEV)
        device.on_duty("demo", harness.DEMO_PASSWORD)
        device.call("Pause")
        page.expect("screen", screen="paused")
        self.assertEqual(5, device.call("Appraise", {"waitAppTimeOut": 30})["code"])
        self.assertEqual(5, device.call("Welcome")["code"])


class Ratings(PageCase):
    def open_prompt(self, pages, wait=30):
        device = DeviceClient(self.site.port, DEV)
        device.on_duty("demo", harness.DEMO_PASSWORD)
        self.assertEqual(0, device.call("Appraise", {"waitAppTimeOut": wait})["code"])
        prompts = [page.expect("screen", screen="rating")["prompt"] for page in pages]
        self.assertEqual(1, len({p["id"] for p in prompts}))
        return device, prompts[0]

    def stored(self):
        with self.database() as db:
            return [tuple(row) for row in db.execute(
                "SELECT r.rating_id, r.dev, r.rating, r.late, p.staff_login, p.end_kind FROM ratings r "
                "JOIN prompts p ON p.id = r.prompt_id ORDER BY r.at")]

    def test_a_rating_is_stored_once_with_staff_and_device_and_the_page_thanks(self):
        page = self.page()
        _, prompt = self.open_prompt([page])
        self.assertEqual(30, prompt["waitSeconds"])
        self.assertGreater(prompt["remainingMs"], 25000)
        self.assertEqual("stored", page.rate("press-0001", prompt["id"], 2)["result"])
        page.expect("screen", screen="thanks")
        self.assertEqual("duplicate", page.rate("press-0001", prompt["id"], 2)["result"])
        self.assertEqual([("press-0001", DEV, 2, 0, "demo", "rated")], self.stored())

    def test_two_pages_of_one_device_both_show_the_prompt_and_the_first_rating_counts(self):
        first, second = self.page(), self.page()
        _, prompt = self.open_prompt([first, second])
        self.assertEqual("stored", second.rate("second-01", prompt["id"], 1)["result"])
        self.assertEqual("refused", first.rate("first-001", prompt["id"], 4)["result"])
        for page in (first, second):
            page.expect("screen", screen="thanks")
        self.assertEqual([("second-01", DEV, 1, 0, "demo", "rated")], self.stored())

    def test_ratings_outside_an_open_prompt(self):
        page = self.page()
        device, prompt = self.open_prompt([page])
        self.assertEqual("refused", page.rate("no-prompt-1", prompt["id"] + 1000, 1)["result"])
        # Timed out: kept as late, not counted.
        self.site.post("/test/clock", {"advance_ms": 40000})
        self.assertEqual("idle", page.expect("screen")["screen"])
        self.assertEqual("late", page.rate("late-0001", prompt["id"], 3)["result"])
        # One late rating per prompt: more presses under new ids are refused, a retry is a duplicate.
        self.assertEqual("refused", page.rate("late-0002", prompt["id"], 1)["result"])
        self.assertEqual("duplicate", page.rate("late-0001", prompt["id"], 3)["result"])
        # Superseded by a pause: refused.
        device.call("Appraise", {"waitAppTimeOut": 30})
        second = page.expect("screen", screen="rating")["prompt"]
        device.call("Pause")
        page.expect("screen", screen="paused")
        self.assertEqual("refused", page.rate("after-pause", second["id"], 1)["result"])
        self.assertEqual([("late-0001", DEV, 3, 1, "demo", "timeout")], self.stored())

    def test_a_press_counts_up_to_the_grace_after_the_deadline_and_then_only_as_late(self):
        page = self.page()
        device = DeviceClient(self.site.port, DEV)
        device.on_duty("demo", harness.DEMO_PASSWORD)
        cases = [
            # (the site's clock moved on after the prompt opened, the answer, counted)
            (5000 + GRACE_MS - 2000, "stored", True),
            (5000 + GRACE_MS + 1, "late", False),
        ]
        prompt = {"id": None}
        for number, (after, result, counted) in enumerate(cases):
            with self.subTest(after=after):
                self.assertEqual(0, device.call("Appraise", {"waitAppTimeOut": 5})["code"])
                # The screens the clock's moves sent again name the last prompt; this one is new.
                last = prompt["id"]
                while prompt["id"] == last:
                    prompt = page.expect("screen", screen="rating")["prompt"]
                self.site.post("/test/clock", {"advance_ms": after})
                self.assertEqual(result, page.rate("grace-%04d" % number, prompt["id"], 2)["result"])
                with self.database() as db:
                    end = db.execute("SELECT end_kind, rating FROM prompts WHERE id = ?", (prompt["id"],)).fetchone()
                self.assertEqual(("rated", 2) if counted else ("timeout", 0), tuple(end))

    def test_bad_messages_close_the_connection_and_store_nothing(self):
        cases = [
            ("not JSON", "{rate"),
            ("not an object", "[1, 2]"),
            ("no type", json.dumps({"id": "abcdefgh"})),
            ("unknown type", json.dumps({"type": "shutdown"})),
            ("too large", json.dumps({"type": "ping", "pad": "x" * 5000})),
            ("a bad rating id", json.dumps({"type": "rate", "id": "../../x", "prompt": 1, "rating": 1})),
            ("binary", b"\x00\x01"),
            ("hello twice", json.dumps({"type": "hello", "token": "x", "version": "t"})),
        ]
        for what, data in cases:
            with self.subTest(what):
                page = self.page()
                _, prompt = self.open_prompt([page])
                page.send_raw(data, binary=isinstance(data, bytes))
                # Too large a message may end the connection before its close frame is read.
                self.assertIn(page.expect_closed(), (1008, 1009, None) if what == "too large" else (1008,))
        self.assertEqual([], self.stored())
        # Out-of-range ratings are answered, not stored.
        page = self.page()
        _, prompt = self.open_prompt([page])
        for rating in (0, 5, "1"):
            with self.subTest(rating=rating):
                page.send({"type": "rate", "id": "range-%s-01" % rating, "prompt": prompt["id"], "rating": rating})
                self.assertEqual("refused", page.expect("ack")["result"])
        self.assertEqual([], self.stored())

    def test_a_restart_in_the_middle_of_a_prompt_shows_it_again_and_its_rating_counts(self):
        token = paired_token(self.site, DEV)
        page = self.page(token)
        _, prompt = self.open_prompt([page])
        self.site.proc.kill()
        self.site.proc.wait(timeout=5)
        self.site.close()
        page.expect_closed()
        self.site = self.start_page_site(port=self.site.port)
        again = self.page(token)
        self.assertEqual(("rating", prompt["id"]), (again.first_screen["screen"], again.first_screen["prompt"]["id"]))
        self.assertEqual("stored", again.rate("after-restart", prompt["id"], 1)["result"])
        self.assertEqual([("after-restart", DEV, 1, 0, "demo", "rated")], self.stored())


if __name__ == "__main__":
    e2ecase.main("--site")
