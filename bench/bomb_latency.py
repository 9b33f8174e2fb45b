#!/usr/bin/python3
"""The prompt's latency while the staff service is being bombed: Appraise from the driver's side
to the prompt's screen arriving at the page (as bench/page_latency.py measures it), in turns of
50 samples quiet and 50 with eight SOAP envelopes of 80,000 attributes each (870 KB, built for
libxml2's slowest path) kept coming by as many clients of their own, unauthenticated, each
sending its next 50 ms after the last was refused. Target: p99 with the
bombs at most 2x the quiet p99 of the same run.

    bench/bomb_latency.py --site BUILD/bin/vantrel-site [--samples N] [--json FILE]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e", "lib"))
import harness  # noqa: E402
from deviceclient import on_duty  # noqa: E402
from page_latency import BLOCK, BLOCK_PAUSE, DEV, lean_socket, next_message, percentile  # noqa: E402
from pageclient import paired_token  # noqa: E402

TARGET = 2.0
BOMBERS = 8
ATTRIBUTES = 80000


def bomb_bytes():
    names = "".join(' a%d=""' % i for i in range(ATTRIBUTES))
    body = ('<?xml version="1.0"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/">'
            '<SOAP-ENV:Body><ClientLogin xmlns="http://tempuri.org/"%s><DevID>7</DevID><UserID>demo</UserID>'
            '<UserPSW>demo123</UserPSW></ClientLogin></SOAP-ENV:Body></SOAP-ENV:Envelope>' % names).encode()
    head = (b"POST /API/ClientInterface.asmx HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
            b"SOAPAction: \"http://tempuri.org/ClientLogin\"\r\nContent-Length: %d\r\n\r\n" % len(body))
    return head + body


# A bomber sends its next bomb this long after the last was refused: eight bombers then keep some
# 160 bombs a second (140 MB) coming. Unpaced, the eight clients themselves take every core of the
# machine copying 870 KB a bomb, and the figure would be theirs, not the server's.
PACE_S = 0.05

BOMBER = """
import socket, sys, time
port, data = int(sys.argv[1]), open(sys.argv[2], "rb").read()
while True:
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(data)
            s.recv(64)
    except OSError:
        pass  # refused after its header, closed while its body was on the way
    sys.stdout.write("."); sys.stdout.flush()
    time.sleep(%f)
"""


class Bombers:
    """Processes of their own (the attack comes from elsewhere, not from the measuring client's
    interpreter), each keeping a bomb in flight while it runs; stopped between the bombed blocks."""

    def __init__(self, port, workdir):
        self.port = port
        self.file = os.path.join(workdir, "bomb.bin")
        with open(self.file, "wb") as f:
            f.write(bomb_bytes())
        self.procs = []
        self.sent = 0

    def start(self):
        self.procs = [subprocess.Popen([sys.executable, "-c", BOMBER % PACE_S, str(self.port), self.file],
                                       stdout=subprocess.PIPE) for _ in range(BOMBERS)]
        # Each has a bomb on its way before the block starts.
        for proc in self.procs:
            proc.stdout.read(1)

    def stop(self):
        for proc in self.procs:
            proc.kill()
            self.sent += 1 + len(proc.stdout.read())
            proc.wait(timeout=10)
            proc.stdout.close()
        self.procs = []


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--site", required=True)
    parser.add_argument("--samples", type=int, default=1000)
    parser.add_argument("--json")
    args = parser.parse_args()
    workdir = tempfile.mkdtemp(prefix="vantrel-bomb-bench-")
    quiet, bombed = [], []
    try:
        site = harness.Site(args.site, workdir, open_devices=False, pages_connected=False, test_hooks=False,
                            record=False)
        try:
            site.command("device", "add", str(DEV))
            page = lean_socket("ws://127.0.0.1:%d/evaluator/ws" % site.port)
            page.send(json.dumps({"type": "hello", "token": paired_token(site, DEV), "version": "bench"}))
            next_message(page, lambda m: m.get("type") == "screen")
            device = on_duty(site.port, DEV, harness.DEMO_LOGIN, harness.DEMO_PASSWORD)
            bombers = Bombers(site.port, workdir)
            calls = [0]

            def appraise():
                started = time.perf_counter()
                call = device.send("Appraise", {"waitAppTimeOut": 30})
                prompt = next_message(page, lambda m: m.get("type") == "screen" and m.get("screen") == "rating")
                elapsed = (time.perf_counter() - started) * 1000
                assert call.reply()["code"] == 0
                rating_id = "bomb-%06d" % calls[0]
                calls[0] += 1
                page.send(json.dumps({"type": "rate", "id": rating_id, "prompt": prompt["prompt"]["id"], "rating": 1}))
                next_message(page, lambda m: m.get("type") == "ack" and m.get("id") == rating_id)
                return elapsed

            try:
                # Quiet and bombed blocks take turns, so that a change of the machine's load
                # moves both alike; each block's first sample is not counted.
                while len(bombed) < args.samples:
                    for series, on in ((quiet, False), (bombed, True)):
                        if on:
                            bombers.start()
                        else:
                            time.sleep(BLOCK_PAUSE)
                        appraise()
                        series.extend(appraise() for _ in range(BLOCK))
                        if on:
                            bombers.stop()
            finally:
                bombers.stop()
            page.close()
            print("bombs sent: %d" % bombers.sent)
        finally:
            site.close()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    quiet_p99, bombed_p99 = percentile(quiet, 99), percentile(bombed, 99)
    ratio = bombed_p99 / quiet_p99
    ok = ratio <= TARGET
    print("Appraise to the page's prompt with %d SOAP bombs of %d attributes in flight: p50 %.2f ms, p99 %.2f ms; "
          "quiet p50 %.2f ms, p99 %.2f ms: %.2fx (target <= %.1fx) %s" %
          (BOMBERS, ATTRIBUTES, percentile(bombed, 50), bombed_p99, percentile(quiet, 50), quiet_p99, ratio, TARGET,
           "ok" if ok else "MISSED"))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"bombed_p50_ms": percentile(bombed, 50), "bombed_p99_ms": bombed_p99,
                       "quiet_p50_ms": percentile(quiet, 50), "quiet_p99_ms": quiet_p99, "ratio": ratio}, f, indent=1)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
