#!/usr/bin/python3
"""A central site's prompt latency: `Appraise` from the driver's side to the prompt's screen at the
page, on PostgreSQL (a temporary cluster of the benchmark's own), with other pages connected.

- one instance: the call and the page at the same vantrel-site, the path of bench/page_latency.py
  on a central site's database;
- two instances: the call at one, the page at the other, so that the change travels through
  PostgreSQL's LISTEN/NOTIFY.

Target: the two instances' p99 at most 2x the one instance's, measured in the same run.

    bench/central_latency.py --site BUILD/bin/vantrel-site [--samples N] [--others N] [--json FILE]
"""

import argparse
import json
import os
import resource
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e", "lib"))
import harness  # noqa: E402
import targets  # noqa: E402
from central import Instance, PostgresCluster  # noqa: E402
from deviceclient import on_duty  # noqa: E402
from page_latency import CROWD, idle_pages, percentile  # noqa: E402
from pageclient import PageClient, paired_token  # noqa: E402

TARGET = targets.CENTRAL_P99_RATIO
DEV = 7
OTHER_DEV = 8


def measure(call_at, page_at, samples, others, tag):
    """Appraise at call_at to the prompt's screen at a page of page_at, others more pages there."""
    page = PageClient(page_at.port, paired_token(page_at, DEV))
    page.expect("hello")
    page.expect("screen")
    crowd = idle_pages(page_at.port, paired_token(page_at, OTHER_DEV), others)
    try:
        device = on_duty(call_at.port, DEV, harness.DEMO_LOGIN, harness.DEMO_PASSWORD)
        page.expect("screen", timeout=10)
        results = []
        for i in range(samples + 20):
            started = time.perf_counter()
            reply = device.call("Appraise", {"waitAppTimeOut": 30})
            assert reply["code"] == 0, reply
            prompt = page.expect("screen", screen="rating", timeout=10)["prompt"]
            if i >= 20:
                results.append((time.perf_counter() - started) * 1000)
            # Rated before the next invitation, as at a counter.
            assert page.rate("%s-%06d" % (tag, i), prompt["id"], 1)["result"] == "stored"
        return results
    finally:
        for ws in crowd:
            ws.close()
        page.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--site", required=True)
    parser.add_argument("--samples", type=int, default=400)
    parser.add_argument("--others", type=int, default=1000)
    parser.add_argument("--json")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 2 * args.others + 512)), hard))

    workdir = tempfile.mkdtemp(prefix="vantrel-central-bench-")
    cluster = None
    instances = []
    try:
        cluster = PostgresCluster()
        a = Instance(args.site, workdir, "a", cluster.url, extra=CROWD).start().wait_ready()
        instances.append(a)
        done = a.command("staff", "import", harness.DEMO_STAFF, "--photos", harness.DEMO_PHOTOS)
        assert done.returncode == 0, done.stderr
        for dev in (DEV, OTHER_DEV):
            assert a.command("device", "add", str(dev)).returncode == 0
        one = measure(a, a, args.samples, args.others, "one")
        b = Instance(args.site, workdir, "b", cluster.url, extra=CROWD).start().wait_ready()
        instances.append(b)
        two = measure(a, b, args.samples, args.others, "two")
    finally:
        for instance in instances:
            instance.close()
        if cluster:
            cluster.close()
        shutil.rmtree(workdir, ignore_errors=True)

    one_p99, two_p99 = percentile(one, 99), percentile(two, 99)
    ratio = two_p99 / one_p99
    ok = ratio <= TARGET
    print("Appraise to the page's prompt on PostgreSQL, %d other pages connected: call and page at two instances "
          "p50 %.2f ms, p99 %.2f ms; at one instance p50 %.2f ms, p99 %.2f ms: %.2fx (target <= %.1fx) %s" %
          (args.others, percentile(two, 50), two_p99, percentile(one, 50), one_p99, ratio, TARGET,
           "ok" if ok else "MISSED"))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"two_p50_ms": percentile(two, 50), "two_p99_ms": two_p99, "one_p50_ms": percentile(one, 50),
                       "one_p99_ms": one_p99, "ratio": ratio}, f, indent=1)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
