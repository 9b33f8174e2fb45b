#!/usr/bin/python3
"""A central site: two vantrel-site instances on one PostgreSQL, HAProxy in front of them, the real
terminal and the evaluator page in Chromium both through the balancer. A change made at one
instance reaches a page held by the other; the instance that holds the page is killed with
SIGKILL in the middle of a prompt, the page comes back through the balancer, the terminal's next
action works and the rating pressed afterwards is stored once; the dead instance's pages stop
counting within the presence bound; either instance reports the same numbers; while the database
is stopped both instances stay in the balancer and answer, and nothing is lost. One cluster, one balancer, one browser for the module; the tests follow one
another in the order of their numbers."""

import os
import sys
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import e2ecase  # noqa: E402
import harness  # noqa: E402
import manager  # noqa: E402
from central import Balancer, Instance, PostgresCluster  # noqa: E402
from deviceclient import DeviceClient  # noqa: E402
from pageclient import PageClient, pair_code, redeem  # noqa: E402

DEV = 7
OTHER_DEV = 8
HEARTBEAT_MS = 1000
CTRL = 0x4000
VK_F5, VK_F6 = 0x74, 0x75
HOTKEYS = {"Welcom": CTRL | VK_F5, "Appraise": CTRL | VK_F6}
KEY = {"welcome": "ctrl+F5", "appraise": "ctrl+F6"}
# An instance renews its pages' presence every second under a 3 s lease; the others' view of it
# is at most a second old: a dead instance's pages stop counting within 4 s. The tests allow 2 s
# more for a loaded machine.
PRESENCE_BOUND_S = 4 + 2
ADMIN, ADMIN_PASSWORD = "boss", "Boss-Central-77"
# Failed logins of one name from one address that go free, counted over both instances.
FREE_FAILURES = 3
THROTTLED = "登录失败次数过多，请稍后再试"


class CentralSiteTest(e2ecase.E2ECase):
    @classmethod
    def setUpClass(cls):
        cls.work_folder("vantrel-central-")
        cls.cluster = cls.keep(PostgresCluster())
        extra = ["--page-heartbeat-ms", str(HEARTBEAT_MS), "--login-failures", str(FREE_FAILURES)]
        cls.instances = [cls.keep(Instance(cls.args.site, cls.workdir, name, cls.cluster.url, extra=extra))
                         for name in ("a", "b")]
        # Both at once on the empty database: one migrates, the other waits and finds it done.
        for instance in cls.instances:
            instance.start()
        for instance in cls.instances:
            instance.wait_ready()
        first = cls.instances[0]
        done = first.command("staff", "import", harness.DEMO_STAFF, "--photos", harness.DEMO_PHOTOS)
        assert done.returncode == 0, done.stderr
        for dev in (DEV, OTHER_DEV):
            done = first.command("device", "add", str(dev))
            assert done.returncode == 0, done.stderr
        done = first.command("admin", "add", ADMIN, stdin=ADMIN_PASSWORD + "\n")
        assert done.returncode == 0, done.stderr
        cls.balancer = cls.keep(Balancer(cls.workdir, cls.instances, heartbeat_s=HEARTBEAT_MS // 1000))
        cls.balancer.wait_servers({"a": "UP", "b": "UP"})
        cls.desktop = cls.start_desktop()
        # The terminal names one address: the balancer's.
        cls.terminal = cls.start_terminal(cls.desktop, first, port=cls.balancer.port, dev_id=DEV, hotkeys=HOTKEYS)
        cls.browser = cls.start_browser(1280, 800)
        cls.origin = cls.balancer.origin()

    # -- helpers ------------------------------------------------------------------------------

    def act(self, action):
        """A hotkey of the terminal, once the busy window of its last action is over."""
        self.terminal.idle()
        self.desktop.press(KEY[action])
        self.terminal.acted()

    def last_prompt(self, dev=DEV):
        return int(self.cluster.scalar("SELECT coalesce(max(id), 0) FROM prompts WHERE dev = :'p1'", dev))

    def ratings_of(self, prompt):
        return self.cluster.query("SELECT r.rating, r.late, p.end_kind, p.rating, p.staff_login FROM ratings r "
                                  "JOIN prompts p ON p.id = r.prompt_id WHERE r.prompt_id = :'p1'", prompt)

    def holder(self, dev):
        """The instance that holds the device's page, and the others."""
        holding = [i for i in self.instances if i.proc.poll() is None and dev in i.pages()]
        self.assertEqual(1, len(holding), "one instance holds the page")
        return holding[0], [i for i in self.instances if i is not holding[0]]

    # -- the cases ----------------------------------------------------------------------------

    def test_1_terminal_and_page_through_the_balancer(self):
        code, _ = pair_code(self.instances[0], DEV, "--url", self.origin)
        self.browser.open("%s/evaluator/?pair=%s" % (self.origin, code))
        self.browser.wait_screen("greeting", timeout=15)
        self.browser.wait_connection("open")
        self.terminal.login(harness.DEMO_LOGIN, harness.DEMO_PASSWORD)
        self.terminal.panel()
        self.browser.wait_screen("card", timeout=10)
        self.assertEqual("张伟", self.browser.text("#card-name"))

    def test_2_a_change_at_one_instance_reaches_a_page_at_the_other(self):
        a, b = self.instances
        code, _ = pair_code(a, OTHER_DEV)
        status, reply = redeem(b.port, code)
        self.assertEqual(200, status, reply)
        page = PageClient(b.port, reply["token"])
        try:
            page.expect("hello")
            page.expect("screen")
            driver = DeviceClient(a.port, OTHER_DEV)
            self.assertEqual(0, driver.call("Login", {"login": harness.DEMO_LOGIN,
                                                      "password": harness.DEMO_PASSWORD})["code"])
            self.assertEqual(0, driver.call("Appraise", {"waitAppTimeOut": 30})["code"])
            prompt = page.expect("screen", screen="rating", timeout=5)["prompt"]
            self.assertEqual(self.last_prompt(OTHER_DEV), prompt["id"])
            # The speech's id was given at a; the page may fetch its audio from either instance.
            say = page.expect("say", timeout=5)
            self.assertEqual("请您对本次服务做出评价", say["text"])
            for instance in (a, b):
                status, wav = instance.get(say["audio"], timeout=20)
                self.assertEqual((200, b"RIFF"), (status, wav[:4]), "audio from " + instance.name)
            self.assertEqual("stored", page.rate("central-other-0001", prompt["id"], 1)["result"])
            self.assertEqual([["1", "f", "rated", "1", "demo"]], self.ratings_of(prompt["id"]))
            # A revoke from the command line reaches the page that another instance holds.
            done = a.command("device", "revoke", str(OTHER_DEV))
            self.assertEqual(0, done.returncode, done.stderr)
            self.assertEqual("revoked", page.expect("unpaired", timeout=5)["reason"])
        finally:
            page.close()
        # The page at b is gone: a says so with code 9 once b's renewal has dropped it.
        started = time.monotonic()
        harness.wait_for(lambda: driver.call("Welcome")["code"] == 9, timeout=PRESENCE_BOUND_S, interval=0.2,
                         what="code 9 at a for a page that left b")
        self.assertEqual("评价器未连接", driver.call("Resume")["text"])
        print("code 9 at a %.1f s after the page left b" % (time.monotonic() - started), file=sys.stderr)

    def test_2b_the_instances_see_the_client_through_the_balancer_and_count_its_failures_together(self):
        # Every connection reaches an instance from the balancer; its PROXY line names the client.
        def login(source, login, password):
            """A device's Login through the balancer from a loopback address of its own, in a
            session of its own."""
            device = DeviceClient(self.balancer.port, OTHER_DEV, source=source)
            return device.call("Login", {"login": login, "password": password})

        guesser, other = "127.0.0.2", "127.0.0.3"
        # The free failures and one more, spread by the balancer over both instances.
        tried = [login(guesser, harness.DEMO_LOGIN, "wrong-%d" % i) for i in range(FREE_FAILURES + 1)]
        self.assertEqual([(8, "登录账号或密码错误")] * (FREE_FAILURES + 1), [(r["code"], r["text"]) for r in tried])
        # Together they hold the guesser's next attempt back at either instance, right or not.
        for password in ("wrong", harness.DEMO_PASSWORD):
            reply = login(guesser, harness.DEMO_LOGIN, password)
            self.assertEqual((8, THROTTLED), (reply["code"], reply["text"]), password)
        # Another client is not the guesser, though both reach the instances from the balancer.
        reply = login(other, harness.DEMO_LOGIN, harness.DEMO_PASSWORD)
        self.assertEqual(0, reply["code"], reply)

    def test_3_the_instance_holding_the_page_dies_in_the_middle_of_a_prompt(self):
        before = self.last_prompt()
        self.act("appraise")
        self.browser.wait_screen("rating", timeout=10)
        first = self.last_prompt()
        self.assertNotEqual(before, first)
        dead, (survivor,) = self.holder(DEV)
        dead_id = dead.state()["pages"]["instance"]
        self.assertTrue(dead_id)

        dead.kill()
        killed_at = time.monotonic()
        # The page comes back through the balancer, to the instance that is left, on the prompt
        # that the database still holds open.
        self.browser.wait_connection("open", timeout=20)
        self.browser.wait_screen("rating", timeout=10)
        harness.wait_for(lambda: DEV in survivor.pages(), timeout=10, what="the page at " + survivor.name)
        self.browser.screenshot("central-page-after-the-kill")

        # The dead instance's presence is cleared within the bound.
        left = PRESENCE_BOUND_S - (time.monotonic() - killed_at)
        harness.wait_for(lambda: self.cluster.scalar(
            "SELECT count(*) FROM site_instances WHERE instance = :'p1'", dead_id) == "0",
            timeout=max(left, 0.1), interval=0.2, what="the killed instance's presence to be cleared")
        self.assertEqual("0", self.cluster.scalar("SELECT count(*) FROM page_presence WHERE instance = :'p1'",
                                                  dead_id))
        print("presence of the killed instance cleared %.1f s after the kill" % (time.monotonic() - killed_at),
              file=sys.stderr)

        # The terminal's next action works, through the balancer, with no change of its own.
        self.act("appraise")
        harness.wait_for(lambda: self.last_prompt() != first, timeout=10, what="a new prompt")
        second = self.last_prompt()
        self.assertEqual("superseded", self.cluster.scalar("SELECT end_kind FROM prompts WHERE id = :'p1'", first))
        self.browser.wait(lambda d: self.browser.run(
            "return document.querySelector('.choice') !== null") and self.browser.screen() == "rating", 10,
            "the choices of the new prompt")
        total = int(self.cluster.scalar("SELECT count(*) FROM ratings"))
        self.browser.click('.choice[data-rating="2"]')
        self.browser.wait_screen("thanks", timeout=5)
        harness.wait_for(lambda: self.ratings_of(second), timeout=10, what="the rating in the database")
        self.browser.wait(lambda d: self.browser.local_storage("vantrel.pending") is None, 10,
                          "the rating acknowledged")
        self.assertEqual([["2", "f", "rated", "2", "demo"]], self.ratings_of(second))
        self.assertEqual(total + 1, int(self.cluster.scalar("SELECT count(*) FROM ratings")), "stored once")
        self.assertEqual([], self.ratings_of(first))

    def test_4_either_instance_reports_the_same_numbers(self):
        dead = next(i for i in self.instances if i.proc.poll() is not None)
        dead.start().wait_ready()
        self.balancer.wait_servers({"a": "UP", "b": "UP"})
        # The manager's session is in the database: one login serves at either instance.
        session = manager.ManagerSession(self.instances[0].port, ADMIN, ADMIN_PASSWORD)
        reports = []
        for instance in self.instances:
            reply = manager.request(instance.port, "GET", "/admin/api/reports?period=today&by=staff",
                                     cookie=session.cookie)
            self.assertEqual(200, reply.status, reply.body)
            reports.append(reply.json())
        self.assertEqual(reports[0], reports[1])
        # And the numbers are those of the raw rows: every prompt, how each ended, each rating.
        invitations, rated, superseded, timeouts = (int(n) for n in self.cluster.query(
            "SELECT count(*), count(*) FILTER (WHERE end_kind = 'rated'), count(*) FILTER (WHERE end_kind = "
            "'superseded'), count(*) FILTER (WHERE end_kind = 'timeout') FROM prompts")[0])
        levels = [int(self.cluster.scalar("SELECT count(*) FROM ratings WHERE NOT late AND rating = :'p1'", level))
                  for level in (1, 2, 3, 4)]
        total = reports[0]["total"]
        self.assertEqual((invitations, rated, superseded, timeouts, levels),
                         (total["invitations"], total["ratings"], total["superseded"], total["timeouts"],
                          total["levels"]))
        self.assertEqual([1, 1, 0, 0], levels, "the two ratings of this module, once each")

    def test_5_while_the_database_is_away_every_instance_answers_and_nothing_is_lost(self):
        for instance in self.instances:
            self.assertEqual(200, instance.get("/healthz")[0])
        # The counter is paired: its calls prove the key its terminal holds.
        driver = DeviceClient(self.balancer.port, DEV, key=harness.device_key(self.terminal.workdir))
        self.assertEqual(0, driver.call("Login", {"login": harness.DEMO_LOGIN,
                                                  "password": harness.DEMO_PASSWORD})["code"])
        self.assertEqual(0, driver.call("Appraise", {"waitAppTimeOut": 600})["code"])
        self.browser.wait(lambda d: self.browser.run(
            "return document.querySelector('.choice') !== null") and self.browser.screen() == "rating", 10,
            "the choices of the prompt")
        prompt = self.last_prompt()
        total = int(self.cluster.scalar("SELECT count(*) FROM ratings"))
        # A prompt's opening is committed without waiting for the log to be written (only ratings
        # and a prompt's end wait): a crash within a fraction of a second of the Appraise would take
        # the prompt with it. This case is about what happens while the database is away, so a
        # commit of its own that waits (txid_current takes a transaction id) writes the log first.
        self.cluster.scalar("SELECT txid_current()")
        self.cluster.stop()
        try:
            for instance in self.instances:
                # For monitoring: the database cannot be written. For routing: the process serves.
                harness.wait_for(lambda: instance.get("/healthz", timeout=2)[0] == 503, timeout=10,
                                 what="503 from " + instance.name)
                self.assertEqual(200, instance.get("/healthz/live", timeout=2)[0])
            # The balancer keeps both: the devices get an answer rather than no instance at all.
            self.assertEqual({"a": "UP", "b": "UP"}, self.balancer.servers())
            for _ in range(4):  # round robin: both instances answer
                started = time.monotonic()
                reply = driver.call("Welcome")
                self.assertEqual(1, reply["code"], reply)
                self.assertTrue(reply["text"])
                self.assertLess(time.monotonic() - started, 5.0, "within the driver's time-out")
            # The customer presses: the server cannot store it yet and says so; the page keeps it
            # and sends it again.
            self.browser.click('.choice[data-rating="1"]')
            self.browser.wait_screen("thanks", timeout=5)
            self.browser.stays(lambda d: self.browser.local_storage("vantrel.pending") is not None, 3,
                               "the rating pending at the page")
            self.assertEqual("open", self.browser.connection(), "the page's connection stays")
            # The manager's login: its page, and its own error on it.
            page = manager.request(self.balancer.port, "GET", "/admin/login")
            self.assertEqual(200, page.status)
            login = manager.request(self.balancer.port, "POST", "/admin/api/login",
                                    {"name": ADMIN, "password": ADMIN_PASSWORD}, origin=self.origin)
            self.assertEqual(503, login.status)
            self.assertEqual("服务暂时不可用，请稍后再试", login.json()["error"])
        finally:
            self.cluster.start()
        # Everything resumes by itself: the rating is stored once, the calls work again.
        for instance in self.instances:
            harness.wait_for(lambda: instance.get("/healthz", timeout=2)[0] == 200, timeout=15,
                             what="200 again from " + instance.name)
        try:
            harness.wait_for(lambda: self.ratings_of(prompt), timeout=15, what="the rating in the database")
        except AssertionError as missing:
            # What the database and the page hold then tells a lost prompt from a rating not sent.
            raise AssertionError("%s; the prompt %r; the device %r; pending at the page %r" % (
                missing, self.cluster.query("SELECT id, end_kind FROM prompts WHERE id = :'p1'", prompt),
                self.cluster.query("SELECT prompt_id, screen FROM device_state WHERE dev = :'p1'", DEV),
                self.browser.local_storage("vantrel.pending"))) from None
        self.browser.wait(lambda d: self.browser.local_storage("vantrel.pending") is None, 10,
                          "the rating acknowledged")
        self.assertEqual([["1", "f", "rated", "1", "demo"]], self.ratings_of(prompt))
        self.assertEqual(total + 1, int(self.cluster.scalar("SELECT count(*) FROM ratings")), "stored once")
        harness.wait_for(lambda: driver.call("Welcome")["code"] == 0, timeout=10, what="a device call to work")


if __name__ == "__main__":
    e2ecase.main("--vantrel", "--site")
