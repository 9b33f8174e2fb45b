#!/usr/bin/python3
"""The site server's device calls under load, against nginx answering a fixed reply.

Both are driven with 64 concurrent clients and a new connection per call, as the driver makes
them: by ab (apache2-utils), keyless as before device keys, and by bench_device_load, whose
clients speak as paired terminals (a session each, every call with its counter and MAC, every
reply's MAC checked) and, for the same figure without keys, as keyless ones. vantrel-site carries
out a real Welcome for a staff member on duty and stores its call event; nginx returns
{"code":0}. Target: at least half of nginx's throughput, with keys on and off. Then 64 terminals
go on duty and the server's resident memory is reported.

    bench/site_throughput.py --site BUILD/bin/vantrel-site [--requests N] [--json FILE]
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e", "lib"))
import deviceclient  # noqa: E402
import harness  # noqa: E402
import targets  # noqa: E402

CONCURRENCY = 64
TARGET = targets.DEVICE_CALLS_SHARE
# Two devices take the 64 sessions: a device keeps 32 at most.
DEVICES = 2


def ab(port, path, body_file, requests):
    done = subprocess.run(["ab", "-q", "-n", str(requests), "-c", str(CONCURRENCY), "-s", "30", "-p", body_file,
                           "-T", "application/json", "http://127.0.0.1:%d%s" % (port, path)],
                          capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        raise RuntimeError("ab failed: " + done.stderr[-500:])
    rate = float(re.search(r"Requests per second:\s+([\d.]+)", done.stdout).group(1))
    failed = int(re.search(r"Failed requests:\s+(\d+)", done.stdout).group(1))
    non2xx = re.search(r"Non-2xx responses:\s+(\d+)", done.stdout)
    return rate, failed + (int(non2xx.group(1)) if non2xx else 0)


def load(tool, port, requests, devices=(), connect=True):
    """bench_device_load: calls per second and failures. devices: (dev, key or None) pairs."""
    argv = [tool, "--port", str(port), "--requests", str(requests), "--clients", str(CONCURRENCY)]
    for dev, key in devices:
        argv += ["--device", "%d:%s" % (dev, key.hex() if key else "")]
    if not connect:
        argv.append("--no-connect")
    done = subprocess.run(argv, capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        raise RuntimeError("bench_device_load failed: " + done.stderr[-500:])
    figures = json.loads(done.stdout)
    return figures["calls_per_s"], figures["failed"]


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def nginx_rate(workdir, requests, body_file, tool):
    port = harness.free_port()
    conf = os.path.join(workdir, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""worker_processes auto;
daemon off;
pid %(dir)s/nginx.pid;
error_log %(dir)s/nginx-error.log;
events { worker_connections 4096; }
http {
    access_log off;
    client_body_temp_path %(dir)s/body;
    server {
        listen 127.0.0.1:%(port)d;
        location / { default_type application/json; return 200 '{"code":0}'; }
    }
}
""" % {"dir": workdir, "port": port})
    proc = subprocess.Popen(["nginx", "-c", conf, "-p", workdir], stderr=subprocess.DEVNULL)
    try:
        harness.wait_for(lambda: subprocess.run(["curl", "-s", "-o", "/dev/null", "http://127.0.0.1:%d/" % port])
                         .returncode == 0, timeout=10, what="nginx")
        ab(port, deviceclient.path("Welcome"), body_file, 2000)  # warm-up
        return ab(port, deviceclient.path("Welcome"), body_file, requests), load(tool, port, requests, connect=False)
    finally:
        proc.terminate()
        proc.wait(timeout=10)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--site", required=True)
    parser.add_argument("--requests", type=int, default=40000)
    parser.add_argument("--json")
    parser.add_argument("--site-arg", dest="site_args", action="append", default=[],
                        help="an option for vantrel-site, e.g. --site-arg=--threads --site-arg=1")
    args = parser.parse_args()
    tool = os.path.join(os.path.dirname(os.path.abspath(args.site)), "bench_device_load")
    for tool_name in ("ab", "nginx"):
        if not shutil.which(tool_name):
            sys.exit("site_throughput: %s is missing (scripts/bench installs apache2-utils and nginx-light)"
                     % tool_name)

    workdir = tempfile.mkdtemp(prefix="vantrel-site-bench-")
    figures = {}
    try:
        # As a site runs: no record of every request (a test aid).
        site = harness.Site(args.site, workdir, record=False, extra=tuple(args.site_args))
        try:
            device = deviceclient.on_duty(site.port, 1, harness.DEMO_LOGIN, harness.DEMO_PASSWORD, timeout=30)
            body_file = os.path.join(workdir, "welcome.json")
            with open(body_file, "wb") as f:
                f.write(device.body("Welcome", {"arg": 0}))
            ab(site.port, deviceclient.path("Welcome"), body_file, 2000)  # warm-up
            ours, our_failures = ab(site.port, deviceclient.path("Welcome"), body_file, args.requests)
            site.post("/test/flush", {})
            with site.database() as db:
                stored = db.execute("SELECT count(*) FROM call_events WHERE method='Welcome'").fetchone()[0]

            # Paired terminals and keyless ones, each 64 sessions over two devices.
            keyed = []
            for dev in range(10, 10 + DEVICES):
                folder = tempfile.mkdtemp(dir=workdir)
                key = site.pair_terminal(dev, folder)
                deviceclient.DeviceClient(site.port, dev, key=key, timeout=30).on_duty(harness.DEMO_LOGIN,
                                                                                         harness.DEMO_PASSWORD)
                keyed.append((dev, key))
            keyless = []
            for dev in range(20, 20 + DEVICES):
                deviceclient.on_duty(site.port, dev, harness.DEMO_LOGIN, harness.DEMO_PASSWORD, timeout=30)
                keyless.append((dev, None))
            load(tool, site.port, 2000, keyed)  # warm-up
            keys_on, keys_on_failures = load(tool, site.port, args.requests, keyed)
            keys_off, keys_off_failures = load(tool, site.port, args.requests, keyless)

            # 64 terminals on duty.
            before = rss_kib(site.proc.pid)
            for dev in range(100, 100 + CONCURRENCY):
                deviceclient.on_duty(site.port, dev, harness.DEMO_LOGIN, harness.DEMO_PASSWORD, timeout=30)
            time.sleep(1)
            on_duty = rss_kib(site.proc.pid)
        finally:
            site.close()
        (floor, floor_failures), (tool_floor, tool_floor_failures) = nginx_rate(workdir, args.requests, body_file,
                                                                                tool)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    ratio = ours / floor
    on_ratio = keys_on / tool_floor
    off_ratio = keys_off / tool_floor
    ok = (ratio >= TARGET and on_ratio >= TARGET and off_ratio >= TARGET and
          our_failures + keys_on_failures + keys_off_failures == 0)
    print("device calls, %d clients, a connection per call (target >= %.1fx nginx's fixed reply):" %
          (CONCURRENCY, TARGET))
    print("  ab, keyless: vantrel-site %.0f/s, nginx %.0f/s, %.2fx" % (ours, floor, ratio))
    print("  paired terminals, keys on: vantrel-site %.0f/s, nginx %.0f/s, %.2fx" % (keys_on, tool_floor, on_ratio))
    print("  the same clients keyless, keys off: vantrel-site %.0f/s, %.2fx  %s" %
          (keys_off, off_ratio, "ok" if ok else "MISSED"))
    print("  failed or non-2xx: vantrel-site %d (ab), %d (keys on), %d (keys off), nginx %d and %d; "
          "Welcome events stored by ab's run: %d" % (our_failures, keys_on_failures, keys_off_failures,
                                                    floor_failures, tool_floor_failures, stored))
    print("server RSS: %.1f MiB after the load, %.1f MiB with %d terminals on duty" %
          (before / 1024, on_duty / 1024, CONCURRENCY))
    figures.update({"site_calls_per_s": ours, "nginx_calls_per_s": floor, "ratio": ratio,
                    "keys_on_calls_per_s": keys_on, "keys_off_calls_per_s": keys_off,
                    "nginx_calls_per_s_same_clients": tool_floor, "keys_on_ratio": on_ratio,
                    "keys_off_ratio": off_ratio,
                    "rss_kib_64_on_duty": on_duty, "stored_events": stored})
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=1)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
