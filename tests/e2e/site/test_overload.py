#!/usr/bin/python3
"""vantrel-site under what would stall it: SOAP envelopes built to cost libxml2 minutes, the
database's write lock held by another program, and a flood of connections from one host. The
devices, the pages and the health check keep their answers within their bounds, and a call that
cannot be served in time is told so and takes no effect.

Everything runs on loopback and in temporary folders; every wait is bounded.
"""

import os
import resource
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import e2ecase  # noqa: E402
import harness  # noqa: E402
from deviceclient import DeviceClient, on_duty  # noqa: E402
from pageclient import PageClient, paired_token  # noqa: E402

DEV = 7
DEMO_WORK_NO = "A1024"
BUSY = "服务器忙，请稍后再试"
# The site's default deadline of a device call (this test's site keeps it), and the driver's own
# wait for a reply.
CALL_DEADLINE_S = 4.0
DRIVER_TIMEOUT_S = 5.0

ENVELOPE = ('<?xml version="1.0"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/" '
            'xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">'
            '<SOAP-ENV:Body><ClientLogin xmlns="http://tempuri.org/"><DevID>7</DevID><UserID>%s</UserID>'
            '<UserPSW>%s</UserPSW></ClientLogin></SOAP-ENV:Body></SOAP-ENV:Envelope>')


def bomb(attributes):
    """A ClientLogin whose operation element carries that many attributes: 80,000 make some 870 KB,
    below the 1 MiB that every other path takes, and minutes of libxml2's attribute checks."""
    names = "".join(' a%d=""' % i for i in range(attributes))
    return ENVELOPE.replace('<ClientLogin xmlns="http://tempuri.org/">',
                            '<ClientLogin xmlns="http://tempuri.org/"%s>' % names) % ("demo", "demo123")


def soap_call(port, body, timeout=10):
    """(status, reply body) of a POST to the staff service."""
    data = body.encode()
    request = urllib.request.Request("http://127.0.0.1:%d/API/ClientInterface.asmx" % port, data=data, method="POST",
                                     headers={"Content-Type": 'text/xml; charset="utf-8"',
                                              "SOAPAction": '"http://tempuri.org/ClientLogin"'})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as reply:
            return reply.status, reply.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def timed_get(port, path, timeout=5):
    """(status, seconds) of a GET."""
    started = time.monotonic()
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=timeout) as reply:
            reply.read()
            status = reply.status
    except urllib.error.HTTPError as e:
        status = e.code
    return status, time.monotonic() - started


class Bombers:
    """Threads that each keep one bomb in flight, sent as fast as the server lets them."""

    def __init__(self, port, count, body):
        self.port = port
        self.body = body.encode()
        self.stop = threading.Event()
        self.sent = 0
        self.answers = set()
        self.threads = [threading.Thread(target=self._run, daemon=True) for _ in range(count)]
        for t in self.threads:
            t.start()

    def _run(self):
        head = (b"POST /API/ClientInterface.asmx HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
                b"SOAPAction: \"http://tempuri.org/ClientLogin\"\r\nContent-Length: %d\r\n\r\n" % len(self.body))
        while not self.stop.is_set():
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
                    s.sendall(head + self.body)
                    self.sent += 1
                    reply = s.recv(64)
                    self.answers.add(reply[:12].decode("latin-1"))
            except OSError:
                # The server refuses it after the header and closes while the body is still going.
                self.sent += 1

    def close(self):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=15)


class SoapBombs(e2ecase.E2ECase):
    """Envelopes built to cost libxml2 minutes are refused before it sees them, unauthenticated
    though they are, and nobody else waits for them."""

    @classmethod
    def setUpClass(cls):
        cls.work_folder("vantrel-overload-soap-")
        cls.site = cls.start_site()
        # The bound is the site's queueing, not Argon2's deliberate cost on a loaded machine.
        harness.cheapen_password(os.path.join(cls.site.data, "site.db"), harness.DEMO_LOGIN, harness.DEMO_PASSWORD)

    def test_eight_bombs_in_flight_leave_the_devices_and_the_pages_answered(self):
        bombers = Bombers(self.site.port, 8, bomb(80000))
        self.on_close(bombers.close)
        harness.wait_for(lambda: bombers.sent >= 16, timeout=10, what="the bombs on their way")
        for _ in range(3):
            started = time.monotonic()
            device = DeviceClient(self.site.port, DEV, timeout=5)
            self.assertEqual(0, device.call("Login", {"login": harness.DEMO_LOGIN,
                                                      "password": harness.DEMO_PASSWORD})["code"])
            self.assertLess(time.monotonic() - started, 2.0, "Connect and Login")
            status, seconds = timed_get(self.site.port, "/evaluator/")
            self.assertEqual(200, status)
            self.assertLess(seconds, 2.0, "GET /evaluator/")
        bombers.close()
        self.assertTrue(bombers.answers <= {"HTTP/1.1 413"}, bombers.answers)

    def test_envelopes_within_the_byte_cap_are_judged_before_libxml2_and_the_terminals_still_log_on(self):
        cases = [
            ("800 attributes on one element", bomb(800), "more than 16 attributes"),
            ("nesting 40 deep", ENVELOPE % ("<x>" * 40 + "</x>" * 40, "demo123"), "nested deeper than 16"),
            ("a document type", '<?xml version="1.0"?><!DOCTYPE r [<!ENTITY a "a">]>' +
             ENVELOPE[len('<?xml version="1.0"?>'):] % ("&a;", "demo123"), "DTD is prohibited"),
        ]
        for what, body, refusal in cases:
            with self.subTest(what):
                self.assertLessEqual(len(body), 8 * 1024)
                started = time.monotonic()
                status, reply = soap_call(self.site.port, body)
                self.assertEqual(500, status)
                self.assertIn("<faultstring>", reply)
                self.assertIn(refusal, reply)
                self.assertLess(time.monotonic() - started, 1.0)
        # The terminal's own envelope, escaped characters and all, is answered as before.
        status, reply = soap_call(self.site.port, ENVELOPE % ("demo", "demo123"))
        self.assertEqual(200, status, reply)
        self.assertIn("<st_vCode>" + DEMO_WORK_NO + "</st_vCode>", reply)
        status, _ = soap_call(self.site.port, ENVELOPE % ("demo", "x" * 9000))
        self.assertEqual(413, status)


class DatabaseHeldByAnotherProgram(e2ecase.E2ECase):
    """Another program holds the SQLite write lock for 12 s (a backup tool, sqlite3 at a prompt).
    What needs no database answers at once; a device call is told "busy" within its deadline and
    opens nothing; the health check says so at once; then everything goes on by itself."""

    @classmethod
    def setUpClass(cls):
        cls.work_folder("vantrel-overload-lock-")
        cls.site = cls.start_site(pages_connected=False,
                                  extra=("--call-deadline-ms", str(int(CALL_DEADLINE_S * 1000))))
        done = cls.site.command("device", "add", str(DEV))
        assert done.returncode == 0, done.stderr
        cls.page = cls.keep(PageClient(cls.site.port, paired_token(cls.site, DEV)))
        cls.page.expect("hello")
        cls.device = on_duty(cls.site.port, DEV, harness.DEMO_LOGIN, harness.DEMO_PASSWORD, timeout=10)
        cls.page.expect("screen")

    def hold(self, seconds):
        """A process of its own holding the write lock from now on for that long."""
        holder = subprocess.Popen(
            ["/usr/bin/python3", "-c",
             "import sqlite3, sys, time\n"
             "c = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=10)\n"
             "c.execute('BEGIN IMMEDIATE')\n"
             "print('held', flush=True)\n"
             "time.sleep(float(sys.argv[2]))\n",
             os.path.join(self.site.data, "site.db"), str(seconds)],
            stdout=subprocess.PIPE, text=True)
        self.on_close(holder.stdout.close)
        self.on_close(harness.stop_processes, [holder])
        self.assertEqual("held\n", holder.stdout.readline())
        return holder

    def prompts(self):
        with self.site.database() as db:
            return db.execute("SELECT count(*) FROM prompts").fetchone()[0]

    def test_what_needs_no_database_answers_and_a_call_that_would_wait_is_refused_in_time(self):
        photo = "/photos/%s.jpg" % DEMO_WORK_NO
        self.assertEqual(200, timed_get(self.site.port, photo)[0])
        self.assertEqual(200, timed_get(self.site.port, "/healthz")[0])
        before = self.prompts()
        holder = self.hold(12)
        held_at = time.monotonic()

        for path in ("/healthz/live", "/evaluator/", photo):
            with self.subTest(path):
                status, seconds = timed_get(self.site.port, path)
                self.assertEqual(200, status)
                self.assertLess(seconds, 1.0)
        started = time.monotonic()
        self.page.send({"type": "ping"})
        self.page.expect("pong", timeout=1.0)
        self.assertLess(time.monotonic() - started, 1.0, "the page's heartbeat")

        started = time.monotonic()
        reply = self.device.call("Appraise", {"waitAppTimeOut": 30})
        took = time.monotonic() - started
        self.assertEqual({"code": 1, "text": BUSY}, reply)
        self.assertLess(took, DRIVER_TIMEOUT_S, "before the driver gives up")
        self.assertGreater(took, CALL_DEADLINE_S - 0.5, "it waited for the database until its deadline")

        # The health check says it at once, from its probe of at most 2 s ago.
        def unfit():
            status, seconds = timed_get(self.site.port, "/healthz")
            self.assertLess(seconds, 1.0, "/healthz")
            return status == 503
        harness.wait_for(unfit, timeout=3, what="/healthz to say 503")
        self.assertLess(time.monotonic() - held_at, 12, "all of it while the lock was held")

        holder.wait(timeout=20)
        harness.wait_for(lambda: timed_get(self.site.port, "/healthz")[0] == 200, timeout=5, what="/healthz 200")
        # The refused call opened nothing, then or since; the next one opens its prompt.
        self.assertEqual(before, self.prompts())
        self.assertFalse([m for m in self.page.seen if m.get("screen") == "rating"])
        self.page.send({"type": "ping"})
        self.page.expect("pong")
        self.assertEqual(0, self.device.call("Appraise", {"waitAppTimeOut": 30})["code"])
        self.page.expect("screen", screen="rating", timeout=5)
        self.assertEqual(before + 1, self.prompts())


# The sockets of the flood, from two source addresses, as measured. A test process whose open-file
# limit cannot be raised that far floods with as many as it may open, the same way.
FLOOD_SOCKETS = 20000
PER_ADDRESS_CAP = 512


class ConnectionFlood(e2ecase.E2ECase):
    """Half-sent headers from one host fill its own share of the connections and no more: another
    client's Connect is answered at once."""

    @classmethod
    def setUpClass(cls):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, FLOOD_SOCKETS + 512)), hard))
        cls.sockets = min(FLOOD_SOCKETS, resource.getrlimit(resource.RLIMIT_NOFILE)[0] - 512)
        cls.work_folder("vantrel-overload-flood-")
        cls.site = cls.start_site(extra=("--connections-per-address", str(PER_ADDRESS_CAP)))

    def test_a_flood_from_one_host_leaves_another_client_answered(self):
        flood = []
        self.on_close(lambda: [s.close() for s in flood])
        stop = threading.Event()

        def open_sockets(source, count):
            for _ in range(count):
                if stop.is_set():
                    return
                try:
                    s = socket.create_connection(("127.0.0.1", self.site.port), timeout=5,
                                                 source_address=(source, 0))
                    s.send(b"GET /evaluator/ HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
                    flood.append(s)
                except OSError:
                    pass

        print("flooding with %d sockets" % self.sockets, file=sys.stderr)
        floods = [threading.Thread(target=open_sockets, args=(source, self.sockets // 2), daemon=True)
                  for source in ("127.0.0.3", "127.0.0.4")]
        for t in floods:
            t.start()
        self.on_close(stop.set)
        harness.wait_for(lambda: len(flood) >= min(self.sockets, 4 * PER_ADDRESS_CAP), timeout=30,
                         what="the flood under way")
        worst = 0.0
        for _ in range(10):
            started = time.monotonic()
            reply = DeviceClient(self.site.port, DEV, timeout=5, source="127.0.0.2", connect=False).connect()
            self.assertEqual(0, reply["code"])
            worst = max(worst, time.monotonic() - started)
        self.assertLess(worst, 1.0, "another address's Connect")
        for t in floods:
            t.join(timeout=60)
        print("%d flood sockets opened; the slowest Connect of another address %.3f s" % (len(flood), worst),
              file=sys.stderr)
        # The flood's own share held and no more: the server closed the rest at once.
        def still_open(s):
            try:
                return s.recv(1, socket.MSG_DONTWAIT | socket.MSG_PEEK) != b""
            except BlockingIOError:
                return True
            except OSError:
                return False
        self.assertLessEqual(sum(1 for s in flood if still_open(s)), 2 * PER_ADDRESS_CAP)


if __name__ == "__main__":
    e2ecase.main("--site")
