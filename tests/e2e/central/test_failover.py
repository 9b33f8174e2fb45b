#!/usr/bin/python3
"""A central site on a database that survives losing its primary: scripts/ha-cluster (etcd, three
PostgreSQL nodes under Patroni with synchronous replication, HAProxy to the primary), two
vantrel-site instances on it behind their own HAProxy, the real terminal and the evaluator page in
Chromium through that balancer. A burst of ratings runs while the primary is killed with SIGKILL:
every acknowledged rating is in the database once after the failover, the terminal's next
Appraise works and the page shows its prompt. Then a standby is killed, etcd stopped and the
database's HAProxy restarted: while nothing is writable the device calls answer code 1 with a text
within the call deadline, /healthz says 503, and the site resumes by itself. One cluster, one
balancer, one browser for the module; the tests follow one another in the order of their
numbers."""

import faulthandler
import os
import sys
import threading
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import e2ecase  # noqa: E402
import harness  # noqa: E402
from central import Balancer, HaCluster, Instance  # noqa: E402
from deviceclient import DeviceClient  # noqa: E402
from pageclient import PageClient, pair_code, paired_token  # noqa: E402

DEV = 7
# The devices of the burst: a page each, held by the two instances in turn.
BURST_DEVS = (21, 22, 23, 24)
HEARTBEAT_MS = 1000
CTRL = 0x4000
VK_F6 = 0x75
HOTKEYS = {"Appraise": CTRL | VK_F6}
CALL_DEADLINE_S = int(harness.CALL_DEADLINE[1]) / 1000
# What a loaded machine adds to an answer given at the call deadline: the reply's way back.
ANSWER_SLACK_S = 2.0
# Patroni's ttl of 10 s and HAProxy's checks make a failover of about 12 s; the bench measures
# it. The test allows for a loaded machine.
RESUME_BOUND_S = 30


class Burst:
    """Ratings as fast as the devices of the burst take them: each device's worker invites
    (Appraise through the balancer), waits for the prompt at its page, and rates it with an id of
    its own; a rating the site could not store yet ("retry") is sent again with the same id, as
    the page does. It records every device call's answer and how long it took, and which ratings
    were acknowledged."""

    def __init__(self, balancer_port, pages):
        self.balancer_port = balancer_port
        self.pages = pages  # {dev: PageClient}
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.acknowledged = {}  # rating id -> (dev, rating)
        self.sent = set()
        self.calls = []  # (started, seconds, code, text) of every device call
        self.faults = []  # what no call may do: a plain error, no answer
        self.stored_at = []  # monotonic times of the acknowledgements
        self.unacknowledged = []  # (rating id, the last answer) of those given up
        self.threads = [threading.Thread(target=self.work, args=(dev,), daemon=True) for dev in pages]

    def summary(self):
        with self.lock:
            return "%d acknowledged, %d calls (last %r), faults %r, given up %r" % (
                len(self.acknowledged), len(self.calls), self.calls[-3:], self.faults[-3:], self.unacknowledged[-3:])

    def wait(self, count, timeout, what):
        """Until count ratings more than now are acknowledged."""
        goal = len(self.acknowledged) + count
        try:
            harness.wait_for(lambda: len(self.acknowledged) >= goal, timeout=timeout, what=what)
        except AssertionError as e:
            raise AssertionError("%s; %s" % (e, self.summary())) from None

    def start(self):
        for t in self.threads:
            t.start()

    def finish(self, timeout=60):
        self.stop.set()
        for t in self.threads:
            t.join(timeout)
            if t.is_alive():
                faulthandler.dump_traceback(all_threads=True)
            assert not t.is_alive(), "a worker of the burst did not end; " + self.summary()

    def call(self, device, method, args=None):
        started = time.monotonic()
        try:
            reply = device.call(method, args)
        except (AssertionError, OSError, ValueError) as e:
            with self.lock:
                self.faults.append("%s: %s" % (method, e))
            return None
        seconds = time.monotonic() - started
        with self.lock:
            self.calls.append((started, seconds, reply.get("code"), reply.get("text")))
        return reply

    def work(self, dev):
        page = self.pages[dev]
        device = DeviceClient(self.balancer_port, dev, timeout=CALL_DEADLINE_S + 10)
        rating = 0
        last_prompt = 0
        while not self.stop.is_set():
            reply = self.call(device, "Appraise", {"waitAppTimeOut": 60})
            if not reply or reply["code"] != 0:
                time.sleep(0.2)
                if reply and reply["code"] == 3:  # a session the outage let expire
                    device.connect()
                continue
            # The prompt that this Appraise opened; a resync sends the screens of earlier ones again.
            prompt = 0
            given_up = time.monotonic() + 10
            try:
                while prompt <= last_prompt and time.monotonic() < given_up and not self.stop.is_set():
                    prompt = page.expect("screen", screen="rating", timeout=10)["prompt"]["id"]
                # The screen of an earlier Appraise that came late may stand before this one's.
                while True:
                    prompt = max(prompt, page.expect("screen", screen="rating", timeout=0.2)["prompt"]["id"])
            except AssertionError:
                pass
            if prompt <= last_prompt:
                continue
            last_prompt = prompt
            rating = rating % 4 + 1
            rating_id = "burst-%d-%s" % (dev, uuid.uuid4().hex[:12])
            with self.lock:
                self.sent.add(rating_id)
            # Until it is stored or the burst is over, as the page keeps a pending rating.
            while True:
                try:
                    ack = page.rate(rating_id, prompt, rating)
                except AssertionError:
                    ack = {"result": "retry"}
                result = ack["result"]
                if result in ("stored", "duplicate"):
                    with self.lock:
                        self.acknowledged[rating_id] = (dev, rating)
                        self.stored_at.append(time.monotonic())
                    break
                if result != "retry" or self.stop.is_set():
                    with self.lock:
                        self.unacknowledged.append((rating_id, result, ack.get("text")))
                    break
                time.sleep(0.3)


class FailoverTest(e2ecase.E2ECase):
    @classmethod
    def setUpClass(cls):
        cls.work_folder("vantrel-failover-")
        # The database cluster starts while the desktop and the browser do.
        clusters = []
        starting = threading.Thread(target=lambda: clusters.append(HaCluster()), daemon=True)

        def close_cluster():
            starting.join(180)
            for cluster in clusters:
                cluster.close()

        # Closed last, whatever of the rest started.
        cls.on_close(close_cluster)
        starting.start()
        cls.desktop = cls.start_desktop()
        cls.browser = cls.start_browser(1280, 800)
        starting.join(180)
        if not clusters:
            raise RuntimeError("the database cluster did not start")
        cls.cluster = clusters[0]
        extra = ["--page-heartbeat-ms", str(HEARTBEAT_MS)]
        cls.instances = [cls.keep(Instance(cls.args.site, cls.workdir, name, cls.cluster.url, extra=extra))
                         for name in ("a", "b")]
        for instance in cls.instances:
            instance.start()
        for instance in cls.instances:
            instance.wait_ready()
        first = cls.instances[0]
        done = first.command("staff", "import", harness.DEMO_STAFF, "--photos", harness.DEMO_PHOTOS)
        assert done.returncode == 0, done.stderr
        for dev in (DEV,) + BURST_DEVS:
            done = first.command("device", "add", str(dev))
            assert done.returncode == 0, done.stderr
        cls.balancer = cls.keep(Balancer(cls.workdir, cls.instances, heartbeat_s=HEARTBEAT_MS // 1000))
        cls.balancer.wait_servers({"a": "UP", "b": "UP"})
        cls.pages = {}
        for i, dev in enumerate(BURST_DEVS):
            holder = cls.instances[i % 2]
            page = cls.keep(PageClient(holder.port, paired_token(holder, dev)).heartbeat(HEARTBEAT_MS / 2000))
            page.expect("screen")
            cls.pages[dev] = page
            DeviceClient(cls.balancer.port, dev).on_duty(harness.DEMO_LOGIN, harness.DEMO_PASSWORD)
        cls.terminal = cls.start_terminal(cls.desktop, first, port=cls.balancer.port, dev_id=DEV, hotkeys=HOTKEYS)
        cls.origin = cls.balancer.origin()

    # -- helpers ------------------------------------------------------------------------------

    def appraise(self):
        """The terminal's hotkey, once the busy window of its last action is over."""
        self.terminal.idle()
        self.desktop.press("ctrl+F6")
        self.terminal.acted()

    def last_prompt(self):
        return int(self.cluster.scalar("SELECT coalesce(max(id), 0) FROM prompts WHERE dev = :'p1'", DEV))

    def stored_ratings(self):
        """{rating id: (dev, rating)} of the burst's devices, and how often each id is there."""
        rows = self.cluster.query("SELECT rating_id, dev, rating FROM ratings WHERE dev >= :'p1'", min(BURST_DEVS))
        ids = [r[0] for r in rows]
        return {r[0]: (int(r[1]), int(r[2])) for r in rows}, len(ids) - len(set(ids))

    def health(self):
        return [i.get("/healthz", timeout=2)[0] for i in self.instances]

    def check_answers(self, burst):
        """Every device call had an answer in time: done (0) or, while nothing was writable, code 1
        with a text; never a plain error."""
        self.assertEqual([], burst.faults)
        late = [c for c in burst.calls if c[1] > CALL_DEADLINE_S + ANSWER_SLACK_S]
        self.assertEqual([], late, "answers past the call deadline")
        odd = [c for c in burst.calls if c[2] not in (0, 1) or (c[2] == 1 and not c[3])]
        self.assertEqual([], odd, "answers other than done or code 1 with a text")

    def check_stored_once(self, burst):
        stored, twice = self.stored_ratings()
        self.assertEqual(0, twice, "ratings stored twice")
        lost = {i: r for i, r in burst.acknowledged.items() if stored.get(i) != r}
        self.assertEqual({}, lost, "acknowledged ratings missing or changed")
        self.assertEqual(set(), set(stored) - burst.sent - set(self.stored_before), "ratings nobody sent")

    def check_rollups(self):
        """The reports' roll-ups count what the raw rows hold: each prompt once, each end once."""
        lo, hi = min(BURST_DEVS), max(BURST_DEVS)
        rolled = self.cluster.query(
            "SELECT coalesce(sum(invitations), 0), coalesce(sum(superseded), 0), coalesce(sum(rated), 0) "
            "FROM rollup_daily WHERE dev BETWEEN :'p1' AND :'p2'", lo, hi)[0]
        raw = self.cluster.query(
            "SELECT count(*), count(*) FILTER (WHERE end_kind = 'superseded'), count(*) FILTER (WHERE end_kind = "
            "'rated') FROM prompts WHERE dev BETWEEN :'p1' AND :'p2'", lo, hi)[0]
        self.assertEqual(raw, rolled, "invitations, superseded, rated: raw rows against the roll-ups")

    def watch_health(self, until):
        """/healthz of both instances, sampled until the event is set: [(time, [status, ...])]."""
        samples = []

        def sample():
            while not until.is_set():
                try:
                    samples.append((time.monotonic(), self.health()))
                except OSError:
                    pass
                until.wait(0.25)

        thread = threading.Thread(target=sample, daemon=True)
        thread.start()
        return samples, thread

    def wait_writes(self, since, what):
        """A device call that takes effect, again; the seconds since the fault."""
        device = DeviceClient(self.balancer.port, BURST_DEVS[0], timeout=CALL_DEADLINE_S + 10)
        harness.wait_for(lambda: device.call("Welcome")["code"] == 0, timeout=RESUME_BOUND_S, interval=0.3,
                         what="a device call to work again after " + what)
        return time.monotonic() - since

    # -- the cases ----------------------------------------------------------------------------

    def test_1_terminal_and_page_through_the_balancer(self):
        code, _ = pair_code(self.instances[0], DEV, "--url", self.origin)
        self.browser.open("%s/evaluator/?pair=%s" % (self.origin, code))
        self.browser.wait_screen("greeting", timeout=15)
        self.browser.wait_connection("open")
        self.terminal.login(harness.DEMO_LOGIN, harness.DEMO_PASSWORD)
        self.terminal.panel()
        self.browser.wait_screen("card", timeout=10)

    def test_2_the_primary_killed_in_the_middle_of_a_burst_of_ratings(self):
        type(self).stored_before = set(self.stored_ratings()[0])
        primary = self.cluster.node("leader")
        burst = Burst(self.balancer.port, self.pages)
        burst.start()
        done = threading.Event()
        samples, watcher = self.watch_health(done)
        try:
            burst.wait(10, 30, "the burst under way")
            self.cluster.halt(primary)
            killed_at = time.monotonic()
            harness.wait_for(lambda: any(t > killed_at for t in burst.stored_at), timeout=RESUME_BOUND_S,
                             interval=0.1, what="a rating stored after the primary's death")
            resumed = min(t for t in burst.stored_at if t > killed_at) - killed_at
            print("ratings stored again %.1f s after the primary's SIGKILL" % resumed, file=sys.stderr)
            # On for a while on the new primary.
            burst.wait(10, 20, "the burst going on")
        finally:
            burst.finish()
            done.set()
            watcher.join(5)
        self.assertNotEqual(primary, self.cluster.node("leader"), "a standby took over")
        self.check_answers(burst)
        self.check_stored_once(burst)
        self.check_rollups()
        # For monitoring: 503 while the database could not be written, 200 again after.
        self.assertTrue(any(503 in statuses for t, statuses in samples if t > killed_at), "503 during the failover")
        harness.wait_for(lambda: self.health() == [200, 200], timeout=10, what="/healthz 200 again")
        print("%d ratings acknowledged, %d device calls, %d answered code 1" % (
            len(burst.acknowledged), len(burst.calls), sum(1 for c in burst.calls if c[2] == 1)), file=sys.stderr)

        # The terminal's next Appraise works with nothing restarted, and the page shows its prompt.
        before = self.last_prompt()
        self.appraise()
        harness.wait_for(lambda: self.last_prompt() != before, timeout=10, what="the terminal's prompt")
        self.browser.wait(lambda d: self.browser.run(
            "return document.querySelector('.choice') !== null") and self.browser.screen() == "rating", 15,
            "the page's prompt")
        self.browser.screenshot("failover-page-after-the-primary-died")
        self.browser.click('.choice[data-rating="1"]')
        self.browser.wait_screen("thanks", timeout=5)
        prompt = self.last_prompt()
        harness.wait_for(lambda: self.cluster.query("SELECT rating FROM ratings WHERE prompt_id = :'p1'", prompt),
                         timeout=10, what="the page's rating in the database")
        self.browser.wait(lambda d: self.browser.local_storage("vantrel.pending") is None, 10,
                          "the page's rating acknowledged")
        self.assertEqual([["1"]], self.cluster.query("SELECT rating FROM ratings WHERE prompt_id = :'p1'", prompt))

    def test_3_a_standby_killed_etcd_stopped_and_the_database_balancer_restarted(self):
        # After the failover the primary has one standby, made the synchronous one once it follows
        # the new primary. Its loss leaves the primary alone, and Patroni lets it take writes
        # without a standby rather than none at all.
        harness.wait_for(lambda: sorted(self.cluster.members().values()) == ["leader", "sync_standby"], timeout=30,
                         interval=0.5, what="the standby left synchronous with the new primary")
        faults = [
            ("a standby killed", lambda: self.cluster.halt(self.cluster.node("sync_standby")), None),
            ("etcd stopped", lambda: self.cluster.halt("etcd"), lambda: self.cluster.resume("etcd")),
            ("the database's HAProxy restarted", lambda: self.cluster.halt("haproxy"),
             lambda: self.cluster.resume("haproxy")),
        ]
        for what, fault, mend in faults:
            with self.subTest(what):
                type(self).stored_before = set(self.stored_ratings()[0])
                burst = Burst(self.balancer.port, self.pages)
                burst.start()
                try:
                    burst.wait(5, 30, "ratings before: " + what)
                    fault()
                    at = time.monotonic()
                    if what == "etcd stopped":
                        # Without its etcd a primary stops taking writes once retry_timeout is over.
                        harness.wait_for(lambda: 503 in self.health(), timeout=20, interval=0.25,
                                         what="/healthz 503 without etcd")
                    if mend:
                        mend()
                    seconds = self.wait_writes(at, what)
                    burst.wait(5, 20, "ratings after: " + what)
                finally:
                    burst.finish()
                print("%s: device calls work again %.1f s after" % (what, seconds), file=sys.stderr)
                self.check_answers(burst)
                self.check_stored_once(burst)
                self.check_rollups()
                harness.wait_for(lambda: self.health() == [200, 200], timeout=15, what="/healthz 200 again")


if __name__ == "__main__":
    e2ecase.main("--vantrel", "--site")
