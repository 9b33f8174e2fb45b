#!/usr/bin/python3
"""The evaluator page's benchmarks against vantrel-site:

- Appraise from the driver's side to the prompt's screen arriving at the page, with 1,000 other
  pages connected; against the floor, one device call on a fresh connection to a handler that
  does nothing plus one WebSocket echo round trip (bench_page_floor, the site's own HTTP and
  WebSocket core), the two in turns of 50 samples. Target: p99 at most 2x the floor's.
- 2,000 idle pages sending their heartbeats: the server's RSS and CPU.

    bench/page_latency.py --site BUILD/bin/vantrel-site --floor BUILD/bin/bench_page_floor [--json FILE]
"""

import argparse
import json
import os
import resource
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e", "lib"))
import harness  # noqa: E402
import targets  # noqa: E402
import websocket  # noqa: E402
from deviceclient import DeviceClient, on_duty  # noqa: E402
from pageclient import paired_token  # noqa: E402

TARGET = targets.PAGE_P99_RATIO
BLOCK = 50
BLOCK_PAUSE = 0.02
DEV = 7
OTHER_DEV = 8
# A thousand tablets, here all from one loopback address: the site's cap of connections per client
# address is lifted for them, as for a site whose pages reach it through one NAT.
CROWD = ("--connections-per-address", "100000")


def percentile(samples, p):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p / 100))]


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def idle_pages(port, token, count):
    pages = []
    for _ in range(count):
        ws = websocket.create_connection("ws://127.0.0.1:%d/evaluator/ws" % port, timeout=10)
        ws.send(json.dumps({"type": "hello", "token": token, "version": "bench"}))
        pages.append(ws)
    return pages


# What the site pushes for an opened prompt, in size and characters: the floor echoes the same bytes.
SCREEN_LIKE = json.dumps({"ageMs": 0, "notice": "", "prompt": {"id": 123456, "remainingMs": 30000, "waitSeconds": 30},
                          "screen": "rating", "staff": {"dept": "营业部", "name": "演示员工", "photo":
                                                        "/photos/0001", "star": 5, "workNo": "0001"},
                          "type": "screen"}, ensure_ascii=False)


def lean_socket(url):
    # websocket-client checks UTF-8 in pure Python, some 0.25 us a byte here: a browser's check
    # is native. Both sides read without it, so that the client's own cost stays out of the figure.
    return websocket.create_connection(url, timeout=10, skip_utf8_validation=True)


def next_message(ws, test):
    """The first message that passes the test; those before it are read and dropped."""
    while True:
        message = json.loads(ws.recv())
        if test(message):
            return message


class Floor:
    """bench_page_floor and a page of its own: one sample is the call and the echo."""

    def __init__(self, floor_bin):
        self.proc = subprocess.Popen([floor_bin], stdout=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        line = self.proc.stdout.readline() if ready else ""
        self.port = int(line.split()[-1])
        self.ws = lean_socket("ws://127.0.0.1:%d/echo" % self.port)
        # The floor takes any session: no Connect.
        self.device = DeviceClient(self.port, session="x")

    def sample(self):
        started = time.perf_counter()
        self.device.call("Appraise", {"waitAppTimeOut": 30})
        self.ws.send(SCREEN_LIKE)
        next_message(self.ws, lambda m: True)
        return (time.perf_counter() - started) * 1000

    def close(self):
        self.ws.close()
        self.proc.terminate()
        self.proc.wait(timeout=10)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--site", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--samples", type=int, default=1000)
    parser.add_argument("--others", type=int, default=1000)
    parser.add_argument("--idle", type=int, default=2000)
    parser.add_argument("--idle-seconds", type=int, default=30)
    parser.add_argument("--json")
    args = parser.parse_args()
    # Every page is a socket at both ends.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 2 * args.idle + 512)), hard))

    workdir = tempfile.mkdtemp(prefix="vantrel-page-bench-")
    figures = {}
    try:
        # The idle pages' heartbeats are those of the default; the latency run wants no closes. The
        # site runs as at a bank: no record of the calls, no test hooks.
        site = harness.Site(args.site, workdir, open_devices=False, pages_connected=False, test_hooks=False,
                            record=False, extra=CROWD)
        try:
            for dev in (DEV, OTHER_DEV):
                site.command("device", "add", str(dev))
            page = lean_socket("ws://127.0.0.1:%d/evaluator/ws" % site.port)
            page.send(json.dumps({"type": "hello", "token": paired_token(site, DEV), "version": "bench"}))
            next_message(page, lambda m: m.get("type") == "screen")
            others = idle_pages(site.port, paired_token(site, OTHER_DEV), args.others)
            device = on_duty(site.port, DEV, harness.DEMO_LOGIN, harness.DEMO_PASSWORD)
            ours, floor, both = [], [], []
            floor_server = Floor(args.floor)

            def appraise(i):
                # The figure is the screen's arrival at the page; the call's reply is read after it
                # and timed too, so that the figure with both in hand is there to compare.
                started = time.perf_counter()
                call = device.send("Appraise", {"waitAppTimeOut": 30})
                prompt = next_message(page, lambda m: m.get("type") == "screen" and m.get("screen") == "rating")
                shown = time.perf_counter()
                reply = call.reply()
                both.append((time.perf_counter() - started) * 1000)
                assert reply["code"] == 0, reply
                elapsed = (shown - started) * 1000
                # The customer rates before the next invitation, as at a counter: the next Appraise
                # opens a prompt rather than ending one. What the page is sent in between (the
                # prompt's speech, the thanks) is read here, outside the timing.
                rating_id = "bench-%06d" % i
                page.send(json.dumps({"type": "rate", "id": rating_id, "prompt": prompt["prompt"]["id"], "rating": 1}))
                ack = next_message(page, lambda m: m.get("type") == "ack" and m.get("id") == rating_id)
                assert ack["result"] == "stored", ack
                return elapsed

            try:
                # The two sides take turns in blocks, so that a machine whose load changes from one
                # second to the next moves both alike. Each block starts after a pause that lets
                # the other side's work in the background (a group commit of the call events)
                # finish, and with one sample that is not counted.
                calls = 0
                while len(ours) < args.samples:
                    time.sleep(BLOCK_PAUSE)
                    floor_server.sample()
                    floor.extend(floor_server.sample() for _ in range(BLOCK))
                    time.sleep(BLOCK_PAUSE)
                    for n in range(BLOCK + 1):
                        ms = appraise(calls)
                        calls += 1
                        if n == 0:
                            both.pop()
                        else:
                            ours.append(ms)
            finally:
                floor_server.close()
            for ws in others:
                ws.close()
            page.close()
        finally:
            site.close()

        site = harness.Site(args.site, os.path.join(workdir), open_devices=False, pages_connected=False,
                            data=os.path.join(workdir, "site-data"), extra=CROWD)
        try:
            pid = site.proc.pid
            base_rss = rss_kib(pid)
            token = paired_token(site, OTHER_DEV)
            pages = idle_pages(site.port, token, args.idle)
            stop = threading.Event()

            def heartbeats():
                # Each page pings every 10 s, spread evenly, as the page does.
                interval = 10.0 / max(1, len(pages))
                while not stop.is_set():
                    for ws in pages:
                        if stop.wait(interval):
                            return
                        ws.send('{"type":"ping"}')
                        ws.sock.setblocking(False)
                        try:
                            ws.sock.recv(65536)
                        except OSError:
                            pass
                        ws.sock.setblocking(True)

            beat = threading.Thread(target=heartbeats, daemon=True)
            time.sleep(2)
            beat.start()
            cpu_before = cpu_seconds(pid)
            time.sleep(args.idle_seconds)
            cpu = cpu_seconds(pid) - cpu_before
            idle_rss = rss_kib(pid)
            stop.set()
            beat.join(timeout=15)
            for ws in pages:
                ws.close()
        finally:
            site.close()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    ours_p99, floor_p99 = percentile(ours, 99), percentile(floor, 99)
    ratio = ours_p99 / floor_p99
    ok = ratio <= TARGET
    print("Appraise to the page's prompt, %d other pages connected: p50 %.2f ms, p99 %.2f ms; floor (call to a "
          "handler doing nothing + WebSocket echo) p50 %.2f ms, p99 %.2f ms: %.2fx (target <= %.1fx) %s" %
          (args.others, percentile(ours, 50), ours_p99, percentile(floor, 50), floor_p99, ratio, TARGET,
           "ok" if ok else "MISSED"))
    print("  the same calls with their replies read as well: p50 %.2f ms, p99 %.2f ms (%.2fx the floor's p99)" %
          (percentile(both, 50), percentile(both, 99), percentile(both, 99) / floor_p99))
    print("%d idle pages with heartbeats: server RSS %.1f MiB (%.1f MiB before them), CPU %.1f%% of a core "
          "over %d s" % (args.idle, idle_rss / 1024, base_rss / 1024, 100 * cpu / args.idle_seconds,
                         args.idle_seconds))
    figures.update({"appraise_p50_ms": percentile(ours, 50), "appraise_p99_ms": ours_p99,
                    "with_reply_p50_ms": percentile(both, 50), "with_reply_p99_ms": percentile(both, 99),
                    "floor_p50_ms": percentile(floor, 50), "floor_p99_ms": floor_p99, "ratio": ratio,
                    "idle_pages": args.idle, "idle_rss_kib": idle_rss, "idle_cpu_share": cpu / args.idle_seconds})
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=1)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
