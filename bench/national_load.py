#!/usr/bin/python3
"""A national bank's load: N counters, each a paired terminal's device calls and an evaluator page
of its own, against K vantrel-site instances on one database, for a stated time.

Each counter serves one customer every --cycle seconds (from a random offset, so the calls
spread): Welcome, the service (--service seconds), Appraise, then the customer presses a choice
1 to 4 seconds after the prompt reaches the page (--rate-share of the customers; the others walk
away and the next Welcome ends their prompt). Besides, per customer: a Pause and, --pause-seconds
later, a Resume (--pause-share) and a Notice shown (--notice-share). Reasons with a rating: the
page protocol has none yet (--reason-share stays 0 until it has). The defaults are a busy hour:
a customer a minute at every counter, 85% of them rating, a pause per 20 customers, a notice per 10.

Terminals speak as paired ones (Connect proves the device key, every call carries its counter and
MAC, every reply's MAC is checked), one connection per call as the driver makes them; the pages
answer the server's pings, send their own every heartbeat and rate with an id of their own. The
terminal of counter d calls instance d mod K and its page is at instance (d div 2) mod K, so that
half of the prompts travel between instances (LISTEN/NOTIFY on PostgreSQL).

Printed, for the measured window after --warmup: ratings stored per second, p50/p99 of the prompt
at the page (Appraise sent to the rating screen received), CPU (share of one core) and RSS of each
instance, database round trips per call (the instances' statements over the device calls and the
ratings), and whether p99 held the target (bench/targets.py NATIONAL_PROMPT_P99_MS). --ramp N1,N2,...
runs each size in turn and prints the largest that held.

Pairing is once per counter and costs an Argon2id hash on both sides: counter 1 is paired through
the product (`device pair-terminal` + `vantrel --pair-device`, `device pair` + the page's redeem),
the others get their device key and page token written into the database as pairing writes them.
The member of staff on duty everywhere is the demo account with a hash of the least cost.

    bench/national_load.py --site BUILD/bin/vantrel-site --counters 1000 --instances 2 --backend postgres
    bench/national_load.py --site BUILD/bin/vantrel-site --backend sqlite --ramp 500,1000,2000
    --backend ha: the HA cluster (tests/e2e/lib/central.py HaCluster) where the branch has one;
    --database-url URL: instances on a database of yours instead of one the benchmark starts.
"""

import argparse
import asyncio
import base64
import hashlib
import json
import multiprocessing
import os
import random
import resource
import secrets
import shutil
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e", "lib"))
import central  # noqa: E402
import harness  # noqa: E402
import targets  # noqa: E402
from deviceclient import MAC_HEADER, PATH, call_mac, connect_proof, reply_mac, session_key  # noqa: E402
from page_latency import CROWD, percentile  # noqa: E402
from pageclient import paired_token  # noqa: E402

TARGET_MS = targets.NATIONAL_PROMPT_P99_MS
CALL_TIMEOUT = 10.0  # every connect and read of the benchmark's clients
HEARTBEAT_MS = 10000  # the site's default; the pages ping at it
SETUPS_AT_ONCE = 32  # counters connecting and logging on at once, per worker


# --- the counters' side (in the worker processes) -------------------------------------------

class Page:
    """An evaluator page's WebSocket on asyncio streams: masked frames out, pings answered."""

    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer
        self.screens = asyncio.Queue()
        self.acks = {}
        self.closed = False

    @classmethod
    async def open(cls, port, token):
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), CALL_TIMEOUT)
        key = base64.b64encode(os.urandom(16)).decode()
        writer.write(("GET /evaluator/ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                      % (port, key)).encode())
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), CALL_TIMEOUT)
        if not head.startswith(b"HTTP/1.1 101"):
            raise ConnectionError("page refused: %r" % head[:80])
        page = cls(reader, writer)
        page.send({"type": "hello", "token": token, "version": "bench"})
        page.task = asyncio.ensure_future(page.read())
        return page

    def frame(self, opcode, payload):
        mask = os.urandom(4)
        length = len(payload)
        head = bytes([0x80 | opcode]) + (bytes([0x80 | length]) if length < 126 else
                                         bytes([0x80 | 126]) + struct.pack("!H", length))
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.writer.write(head + mask + masked)

    def send(self, message):
        self.frame(0x1, json.dumps(message).encode())

    async def read(self):
        try:
            while True:
                b0, b1 = await self.reader.readexactly(2)
                length = b1 & 0x7f
                if length == 126:
                    length = struct.unpack("!H", await self.reader.readexactly(2))[0]
                elif length == 127:
                    length = struct.unpack("!Q", await self.reader.readexactly(8))[0]
                payload = await self.reader.readexactly(length)
                opcode = b0 & 0x0f
                if opcode == 0x9:
                    self.frame(0xA, payload)
                elif opcode == 0x8:
                    break
                elif opcode == 0x1:
                    message = json.loads(payload)
                    if message.get("type") == "screen":
                        self.screens.put_nowait((time.perf_counter(), message))
                    elif message.get("type") == "ack":
                        waiter = self.acks.pop(message.get("id"), None)
                        if waiter and not waiter.done():
                            waiter.set_result(message)
        except (asyncio.IncompleteReadError, ConnectionError, OSError):
            pass
        self.closed = True

    async def heartbeat(self, stop_at):
        while time.monotonic() < stop_at and not self.closed:
            await asyncio.sleep(HEARTBEAT_MS / 1000 * random.uniform(0.9, 1.0))
            self.send({"type": "ping"})

    async def prompt(self, after, timeout):
        """The first rating screen with a prompt received after `after` (perf_counter): (when, id)."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no rating screen")
            at, message = await asyncio.wait_for(self.screens.get(), left)
            if at >= after and message.get("screen") == "rating" and message.get("prompt"):
                return at, message["prompt"]["id"]

    async def rate(self, rating_id, prompt, rating, timeout):
        waiter = asyncio.get_running_loop().create_future()
        self.acks[rating_id] = waiter
        self.send({"type": "rate", "id": rating_id, "prompt": prompt, "rating": rating})
        return await asyncio.wait_for(waiter, timeout)

    def close(self):
        self.task.cancel()
        self.writer.close()


class Terminal:
    """A paired terminal's device session, a connection per call."""

    def __init__(self, port, dev, key):
        self.port, self.dev, self.key = port, dev, key
        self.session = None
        self.session_key = None
        self.counter = 0

    async def call(self, method, args=None):
        body = dict(args or {})
        check = None
        headers = b""
        if method == "Connect":
            nonce = os.urandom(32)
            body.update(dev=self.dev, nonce=nonce.hex(), proof=connect_proof(self.key, self.dev, nonce).hex())
        else:
            self.counter += 1
            body.update(session=self.session, counter=self.counter)
        data = json.dumps(body).encode()
        if method != "Connect":
            check = (self.session_key, self.counter)
            headers = b"%s: %s\r\n" % (MAC_HEADER.encode(), call_mac(self.session_key, method, data).hex().encode())
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", self.port), CALL_TIMEOUT)
        try:
            writer.write(b"POST %s%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n%s"
                         b"Content-Length: %d\r\nConnection: close\r\n\r\n%s"
                         % (PATH.encode(), method.encode(), self.port, headers, len(data), data))
            received = await asyncio.wait_for(reader.read(-1), CALL_TIMEOUT)
        finally:
            writer.close()
        head, _, raw = received.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 200 "):
            raise ConnectionError("%s: %r" % (method, head[:40]))
        answer = json.loads(raw)
        mac = None
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == MAC_HEADER.lower().encode():
                mac = bytes.fromhex(value.strip().decode())
        if method == "Connect" and answer.get("code") == 0:
            self.session = answer["session"]
            self.counter = 0
            self.session_key = session_key(self.key, nonce, bytes.fromhex(answer["nonce"]))
            if mac != reply_mac(self.session_key, "Connect", 0, raw):
                raise AssertionError("Connect: the reply does not carry the site's MAC")
        elif check and mac is not None and mac != reply_mac(check[0], method, check[1], raw):
            raise AssertionError("%s: the reply does not carry the site's MAC" % method)
        return answer


async def counter(spec, mix, ports, window, stats):
    """One counter: set up, then a customer every cycle until the end of the run."""
    dev, key, token = spec["dev"], bytes.fromhex(spec["key"]), spec["token"]
    k = len(ports)
    terminal = Terminal(ports[dev % k], dev, key)
    async with stats["setups"]:
        page = await Page.open(ports[(dev // 2) % k], token)
        for _ in range(50):  # a busy answer while every counter logs on at once: once more
            if (await terminal.call("Connect"))["code"] == 0:
                reply = await terminal.call("Login", {"login": harness.DEMO_LOGIN, "password": harness.DEMO_PASSWORD})
                if reply["code"] == 0:
                    break
            await asyncio.sleep(0.5)
        else:
            raise AssertionError("counter %d could not log on" % dev)
    start, measure_from, stop_at = window
    heart = asyncio.ensure_future(page.heartbeat(stop_at))
    rng = random.Random(dev)
    await asyncio.sleep(max(0.0, start - time.monotonic()) + rng.uniform(0, mix.cycle))
    customer = 0
    counts = stats["counts"]

    async def do(method, args=None):
        try:
            code = (await terminal.call(method, args))["code"]
        except (OSError, asyncio.TimeoutError, ConnectionError, ValueError) as e:
            code = "error:" + type(e).__name__
        if time.monotonic() >= measure_from:
            counts[(method, code)] = counts.get((method, code), 0) + 1
        return code

    # A customer is begun while there is time for the invitation; the page stays until the end, so
    # that the last figures count it.
    while time.monotonic() + mix.service + mix.pause_seconds + 1 < stop_at:
        began = time.monotonic()
        customer += 1
        if rng.random() < mix.pause_share:
            await do("Pause", {"arg": 0})
            await asyncio.sleep(mix.pause_seconds)
            await do("Resume")
        if rng.random() < mix.notice_share:
            await do("Notice", {"mode": 0, "text": "请携带身份证件办理业务", "expireSeconds": 60})
        await do("Welcome", {"arg": 0})
        await asyncio.sleep(mix.service)
        sent = time.perf_counter()
        if await do("Appraise", {"arg": 0, "waitAppTimeOut": 30}) == 0:
            try:
                seen, prompt = await page.prompt(sent, CALL_TIMEOUT)
                measured = time.monotonic() >= measure_from
                if measured:
                    stats["prompts"].append((seen - sent) * 1000)
                if rng.random() < mix.rate_share:
                    await asyncio.sleep(rng.uniform(1, 4))
                    ack = await page.rate("bench-%06d-%06d" % (dev, customer), prompt, rng.choice((1, 1, 1, 2, 2, 3, 4)),
                                          CALL_TIMEOUT)
                    if measured:
                        counts[("rate", ack.get("result"))] = counts.get(("rate", ack.get("result")), 0) + 1
            except (asyncio.TimeoutError, TimeoutError):
                if time.monotonic() >= measure_from:
                    counts[("prompt", "missed")] = counts.get(("prompt", "missed"), 0) + 1
        await asyncio.sleep(max(0.0, mix.cycle - (time.monotonic() - began)))
    await asyncio.sleep(max(0.0, stop_at + 2 - time.monotonic()))
    heart.cancel()
    page.close()


def worker(specs, mix, ports, window, pipe):
    """A process of counters; sends its figures through the pipe when the run is over."""

    async def run():
        stats = {"setups": asyncio.Semaphore(SETUPS_AT_ONCE), "prompts": [], "counts": {}}
        results = await asyncio.gather(*(counter(s, mix, ports, window, stats) for s in specs),
                                       return_exceptions=True)
        failures = [repr(r) for r in results if isinstance(r, BaseException)]
        return {"prompts": stats["prompts"], "failures": failures[:5], "failed": len(failures),
                "counts": [[m, str(c), n] for (m, c), n in stats["counts"].items()]}

    pipe.send(asyncio.run(run()))
    pipe.close()


# --- the site's side --------------------------------------------------------------------------

def scrape(port):
    """The figures of one instance that the run reads: {name{labels}: value}."""
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=CALL_TIMEOUT) as reply:
        text = reply.read().decode()
    figures = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, _, value = line.rpartition(" ")
            figures[name] = float(value)
    return figures


def total(figures, prefix):
    return sum(v for k, v in figures.items() if k == prefix or k.startswith(prefix + "{"))


def provision(n, first_key, first_token):
    """Counters 2..n as pairing leaves them (a device key, a page token), and counter 1's own:
    [{dev, key, token}], with the rows for the database."""
    specs = [{"dev": 1, "key": first_key.hex(), "token": first_token}]
    for dev in range(2, n + 1):
        specs.append({"dev": dev, "key": secrets.token_bytes(32).hex(), "token": secrets.token_hex(32)})
    now = int(time.time() * 1000)
    devices = [(s["dev"], "柜台 %d" % s["dev"], "", now, s["key"], now) for s in specs[1:]]
    tokens = [(hashlib.sha256(s["token"].encode()).hexdigest(), s["dev"], now) for s in specs[1:]]
    return specs, devices, tokens


DEVICE_COLUMNS = "dev, name, branch, added_at, terminal_key, terminal_paired_at"
TOKEN_COLUMNS = "token_hash, dev, created_at"


def provision_sqlite(database, devices, tokens):
    connection = sqlite3.connect(database, timeout=30)
    with connection:
        connection.executemany("INSERT INTO devices (%s) VALUES (?, ?, ?, ?, ?, ?)" % DEVICE_COLUMNS, devices)
        connection.executemany("INSERT INTO page_tokens (%s) VALUES (?, ?, ?)" % TOKEN_COLUMNS, tokens)
    connection.close()


def provision_postgres(url, devices, tokens, password_hash):
    """COPY the rows in (data, not SQL text), and the demo account's cheap hash as a bound variable."""
    def copy_text(rows):
        return "".join("\t".join(str(v) for v in row) + "\n" for row in rows)
    script = ("COPY devices (%s) FROM STDIN;\n%s\\.\nCOPY page_tokens (%s) FROM STDIN;\n%s\\.\n"
              "UPDATE staff SET password_hash = :'hash' WHERE login = :'login';\n"
              % (DEVICE_COLUMNS, copy_text(devices), TOKEN_COLUMNS, copy_text(tokens)))
    done = subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-v", "hash=" + password_hash, "-v",
                           "login=" + harness.DEMO_LOGIN, url], input=script, capture_output=True, text=True,
                          timeout=300)
    if done.returncode != 0:
        raise RuntimeError("psql: " + done.stderr)


class Sites:
    """K instances on the chosen database, counter 1 paired through the product, the rest provisioned."""

    def __init__(self, args, n):
        self.workdir = tempfile.mkdtemp(prefix="vantrel-national-")
        self.cluster = None
        self.instances = []
        extra = list(CROWD) + ["--require-device-keys", "--threads", str(args.threads)]
        if args.backend == "sqlite":
            if args.instances != 1:
                raise SystemExit("national_load: SQLite serves one instance (its data folder is the server's)")
            data = os.path.join(self.workdir, "site-data")
            os.makedirs(data)
            database = os.path.join(data, "site.db")
            shutil.copy(harness.demo_database(args.site), database)
            harness.cheapen_password(database, harness.DEMO_LOGIN, harness.DEMO_PASSWORD)
            site = harness.Site(args.site, self.workdir, data=data, open_devices=False, test_hooks=False,
                                pages_connected=False, record=False, extra=extra)
            self.instances.append(site)
            first_key = site.pair_terminal(1, self.workdir)
            first_token = paired_token(site, 1)
            self.specs, devices, tokens = provision(n, first_key, first_token)
            provision_sqlite(database, devices, tokens)
        else:
            if args.database_url:
                url = args.database_url
            elif args.backend == "ha":
                if not hasattr(central, "HaCluster"):
                    raise SystemExit("national_load: this branch has no HA cluster (central.HaCluster); "
                                     "give --database-url of one")
                self.cluster = central.HaCluster()
                url = self.cluster.url
            else:
                # Commits synced to the disk, as SQLite's are and a bank's database's are.
                self.cluster = central.PostgresCluster(durable=True)
                url = self.cluster.url
            for i in range(args.instances):
                self.instances.append(central.Instance(args.site, self.workdir, "i%d" % i, url, extra=extra).start())
                if i == 0:
                    first = self.instances[0].wait_ready()
                    done = first.command("staff", "import", harness.DEMO_STAFF, "--photos", harness.DEMO_PHOTOS)
                    if done.returncode != 0:
                        raise RuntimeError("staff import: " + done.stderr)
            for instance in self.instances[1:]:
                instance.wait_ready()
            first_key = self.instances[0].pair_terminal(1, self.workdir)
            first_token = paired_token(self.instances[0], 1)
            self.specs, devices, tokens = provision(n, first_key, first_token)
            provision_postgres(url, devices, tokens, harness.cheap_password_hash(harness.DEMO_PASSWORD))
        self.ports = [s.port for s in self.instances]
        self.pids = [s.proc.pid for s in self.instances]

    def close(self):
        for instance in self.instances:
            instance.close()
        if self.cluster:
            self.cluster.close()
        shutil.rmtree(self.workdir, ignore_errors=True)


def run_size(args, n):
    sites = Sites(args, n)
    try:
        # The counters connect and log on, SETUPS_AT_ONCE per worker at a time; the warm-up covers
        # the last of them.
        setup = max(10.0, n / 250)
        start = time.monotonic() + setup
        window = (start, start + args.warmup, start + args.warmup + args.duration)
        workers = []
        chunks = [sites.specs[i::args.workers] for i in range(args.workers)]
        for chunk in chunks:
            ours, theirs = multiprocessing.Pipe(duplex=False)
            process = multiprocessing.Process(target=worker, args=(chunk, args, sites.ports, window, theirs))
            process.start()
            workers.append((process, ours))
        time.sleep(max(0.0, window[1] - time.monotonic()))
        before = [scrape(p) for p in sites.ports]
        time.sleep(max(0.0, window[2] - time.monotonic()))
        after = [scrape(p) for p in sites.ports]
        results = []
        for process, pipe in workers:
            if not pipe.poll(args.cycle + 60):
                raise RuntimeError("a worker did not finish")
            results.append(pipe.recv())
            process.join(30)
    finally:
        sites.close()

    seconds = args.duration
    prompts = [p for r in results for p in r["prompts"]]
    counts = {}
    for r in results:
        for method, code, count in r["counts"]:
            counts["%s=%s" % (method, code)] = counts.get("%s=%s" % (method, code), 0) + count
    delta = [{k: a.get(k, 0) - b.get(k, 0) for k in a} for a, b in zip(after, before)]
    ratings = sum(total(d, "vantrel_ratings_stored_total") for d in delta)
    calls = sum(total(d, "vantrel_device_calls_total") for d in delta)
    trips = sum(total(d, "vantrel_database_round_trips_total") for d in delta)
    figure = {
        "counters": n, "instances": len(sites.ports), "backend": args.backend, "seconds": seconds,
        "ratings_per_s": ratings / seconds, "device_calls_per_s": calls / seconds,
        "prompt_p50_ms": percentile(prompts, 50) if prompts else None,
        "prompt_p99_ms": percentile(prompts, 99) if prompts else None, "prompts": len(prompts),
        "round_trips_per_call": trips / max(1.0, calls + ratings),
        "instances_cpu_share": [total(d, "process_cpu_seconds_total") / seconds for d in delta],
        "instances_rss_mib": [total(a, "process_resident_memory_bytes") / 2**20 for a in after],
        "pages_paired": [total(a, 'vantrel_pages_connected{state="paired"}') for a in after],
        "counts": counts, "failed_counters": sum(r["failed"] for r in results),
        "failures": [f for r in results for f in r["failures"]][:5],
        "load_average": os.getloadavg(),
    }
    figure["held"] = (figure["prompt_p99_ms"] is not None and figure["prompt_p99_ms"] <= TARGET_MS
                      and figure["failed_counters"] == 0 and not counts.get("prompt=missed"))
    return figure


def show(f):
    print("%d counters, %d instance(s) on %s, %d s: %.1f ratings/s, %.1f device calls/s; prompt at the page "
          "p50 %.1f ms, p99 %.1f ms (%d prompts; target p99 <= %d ms) %s" %
          (f["counters"], f["instances"], f["backend"], f["seconds"], f["ratings_per_s"], f["device_calls_per_s"],
           f["prompt_p50_ms"] or 0, f["prompt_p99_ms"] or 0, f["prompts"], TARGET_MS,
           "held" if f["held"] else "MISSED"))
    print("  per instance: CPU %s of a core, RSS %s MiB, pages paired %s; %.2f database round trips per call; "
          "load average %s" % (", ".join("%.2f" % c for c in f["instances_cpu_share"]),
                               ", ".join("%.0f" % r for r in f["instances_rss_mib"]),
                               ", ".join("%d" % p for p in f["pages_paired"]), f["round_trips_per_call"],
                               ", ".join("%.1f" % x for x in f["load_average"])))
    print("  calls: " + ", ".join("%s %d" % kv for kv in sorted(f["counts"].items())))
    if f["failed_counters"]:
        print("  %d counters failed: %s" % (f["failed_counters"], "; ".join(f["failures"])))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--site", required=True)
    parser.add_argument("--counters", type=int, default=1000)
    parser.add_argument("--ramp", help="sizes to run in turn, e.g. 1000,2000,5000: the largest that holds")
    parser.add_argument("--instances", type=int, default=2)
    parser.add_argument("--backend", choices=("sqlite", "postgres", "ha"), default="postgres")
    parser.add_argument("--database-url", help="instances on this PostgreSQL instead of one the benchmark starts")
    parser.add_argument("--threads", type=int, default=2, help="each instance's I/O threads")
    parser.add_argument("--duration", type=float, default=60)
    parser.add_argument("--warmup", type=float, default=20)
    parser.add_argument("--workers", type=int, default=4, help="client processes")
    parser.add_argument("--cycle", type=float, default=60, help="seconds from one customer to the next")
    parser.add_argument("--service", type=float, default=5, help="seconds from Welcome to Appraise")
    parser.add_argument("--rate-share", type=float, default=0.85)
    parser.add_argument("--reason-share", type=float, default=0.0)
    parser.add_argument("--pause-share", type=float, default=0.05)
    parser.add_argument("--pause-seconds", type=float, default=3)
    parser.add_argument("--notice-share", type=float, default=0.10)
    parser.add_argument("--json")
    args = parser.parse_args()
    if args.reason_share:
        raise SystemExit("national_load: the evaluator page protocol has no reasons yet")
    if args.backend == "sqlite" and "--instances" not in sys.argv:
        args.instances = 1
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    sizes = [int(s) for s in args.ramp.split(",")] if args.ramp else [args.counters]
    figures, held = [], None
    for n in sizes:
        figure = run_size(args, n)
        show(figure)
        figures.append(figure)
        if figure["held"]:
            held = n
        else:
            break
    if args.ramp:
        print("largest number of counters within the prompt's p99 target: %s" % (held or "none of those run"))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=1, ensure_ascii=False)
    return 0 if held == sizes[-1] else 1


if __name__ == "__main__":
    sys.exit(main())
