#!/usr/bin/python3
"""A central site on a database that survives losing its primary (scripts/ha-cluster: three
PostgreSQL nodes under Patroni, synchronous replication, HAProxy to the primary; fsync on), two
vantrel-site instances on it:

- sustained ratings: devices in processes of their own, each inviting (`Appraise` at one instance)
  and rating at its page (held by one instance or the other) as fast as the site takes it; the
  ratings per second, and the prompt latency, from the call to the prompt's screen at the page;
- the primary killed with SIGKILL (its Patroni and its PostgreSQL) in the middle of that: the
  seconds until ratings are stored again, and whether every acknowledged rating is in the
  database once.

Targets: ratings per second >= 1,000 with p99 prompt latency <= 50 ms; writes resume within 15 s;
no acknowledged rating lost or stored twice.

    bench/failover_bench.py --site BUILD/bin/vantrel-site [--devices N] [--seconds S] [--json FILE]
"""

import argparse
import json
import multiprocessing
import os
import sys
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e", "lib"))
import harness  # noqa: E402
import targets  # noqa: E402
from central import HaCluster, Instance  # noqa: E402
from deviceclient import DeviceClient  # noqa: E402
from page_latency import percentile  # noqa: E402
from pageclient import PageClient, paired_token  # noqa: E402

RATINGS_PER_S = targets.FAILOVER_RATINGS_PER_S
P99_MS = targets.FAILOVER_PROMPT_P99_MS
RESUME_S = targets.FAILOVER_RESUME_S
FIRST_DEV = 100


def device_worker(dev, call_port, page_port, token, seconds, start_at, kill_at, out):
    """One device until the run is over: [(acked at, rating id)], [prompt latencies in ms]."""
    acked, latencies, sent = [], [], []
    try:
        run_device(dev, call_port, page_port, token, seconds, start_at, kill_at, acked, latencies, sent)
    finally:
        out.put((dev, acked, latencies, sent))


def run_device(dev, call_port, page_port, token, seconds, start_at, kill_at, acked, latencies, sent):
    page = PageClient(page_port, token).heartbeat(0.5)
    page.expect("screen", timeout=10)
    device = DeviceClient(call_port, dev, timeout=20)
    while time.time() < start_at:
        time.sleep(0.01)
    end = start_at + seconds
    last = 0
    rating = 0
    while time.time() < end:
        started = time.perf_counter()
        try:
            reply = device.call("Appraise", {"waitAppTimeOut": 60})
        except (AssertionError, OSError):
            time.sleep(0.1)
            continue
        if reply.get("code") != 0:
            time.sleep(0.1)
            continue
        prompt = 0
        try:
            while prompt <= last:
                prompt = page.expect("screen", screen="rating", timeout=15)["prompt"]["id"]
        except AssertionError:
            continue
        # Only the steady part counts for the latency: not the seconds around the kill.
        if not kill_at or time.time() < kill_at:
            latencies.append((time.perf_counter() - started) * 1000)
        last = prompt
        rating = rating % 4 + 1
        rating_id = "fo-%d-%s" % (dev, uuid.uuid4().hex[:12])
        sent.append(rating_id)
        while time.time() < end + 30:
            try:
                result = page.rate(rating_id, prompt, rating)["result"]
            except AssertionError:
                result = "retry"
            if result in ("stored", "duplicate"):
                acked.append((time.time(), rating_id))
                break
            if result != "retry":
                break
            time.sleep(0.2)
    page.close()


def run(instances, devices, seconds, kill=None, kill_after=None):
    """Runs the devices for seconds; kill() after kill_after seconds. The workers' results."""
    out = multiprocessing.Queue()
    start_at = time.time() + 3
    kill_at = start_at + kill_after if kill else None
    workers = []
    for i in range(devices):
        dev = FIRST_DEV + i
        page_at = instances[i % 2]
        call_at = instances[(i // 2) % 2]
        token = paired_token(page_at, dev)
        p = multiprocessing.Process(target=device_worker,
                                    args=(dev, call_at.port, page_at.port, token, seconds, start_at, kill_at, out))
        p.start()
        workers.append(p)
    killed = None
    if kill:
        while time.time() < kill_at:
            time.sleep(0.05)
        kill()
        killed = time.time()
    results = [out.get(timeout=seconds + 120) for _ in workers]
    for p in workers:
        p.join(30)
    return results, start_at, killed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--site", required=True)
    parser.add_argument("--devices", type=int, default=48)
    parser.add_argument("--seconds", type=int, default=20)
    parser.add_argument("--json")
    args = parser.parse_args()
    workdir = harness.make_workdir("vantrel-failover-bench-")
    cluster = instances = None
    load = os.getloadavg()
    try:
        cluster = HaCluster(fsync=True)
        instances = [Instance(args.site, workdir, name, cluster.url,
                              extra=["--page-heartbeat-ms", "1000"]) for name in ("a", "b")]
        for instance in instances:
            instance.start()
        for instance in instances:
            instance.wait_ready()
        done = instances[0].command("staff", "import", harness.DEMO_STAFF, "--photos", harness.DEMO_PHOTOS)
        assert done.returncode == 0, done.stderr
        for i in range(args.devices):
            done = instances[0].command("device", "add", str(FIRST_DEV + i))
            assert done.returncode == 0, done.stderr
            DeviceClient(instances[0].port, FIRST_DEV + i).on_duty(harness.DEMO_LOGIN, harness.DEMO_PASSWORD)

        results, started, _ = run(instances, args.devices, args.seconds)
        acked = sum(len(r[1]) for r in results)
        latencies = [ms for r in results for ms in r[2]]
        rate = acked / args.seconds
        p50, p99 = percentile(latencies, 50), percentile(latencies, 99)
        print("sustained: %d ratings in %d s = %.0f ratings/s (target >= %d); prompt latency p50 %.1f ms, "
              "p99 %.1f ms (target <= %d)" % (acked, args.seconds, rate, RATINGS_PER_S, p50, p99, P99_MS))

        primary = cluster.node("leader")
        results, started, killed = run(instances, args.devices, args.seconds + 20,
                                       kill=lambda: cluster.halt(primary), kill_after=5)
        after = sorted(t for r in results for t, _ in r[1] if t > killed)
        resumed = after[0] - killed if after else float("inf")
        acknowledged = [i for r in results for _, i in r[1]]
        rows = cluster.query("SELECT rating_id FROM ratings WHERE rating_id LIKE 'fo-%'")
        stored = [r[0] for r in rows]
        lost = set(acknowledged) - set(stored)
        twice = len(stored) - len(set(stored))
        print("failover: ratings stored again %.1f s after the primary's SIGKILL (target <= %d); %d acknowledged, "
              "%d lost, %d stored twice" % (resumed, RESUME_S, len(acknowledged), len(lost), twice))
        print("load average at the start %.1f %.1f %.1f, at the end %.1f %.1f %.1f (8 cores)" % (
            load + os.getloadavg()))
        figures = {"ratings_per_s": rate, "prompt_p50_ms": p50, "prompt_p99_ms": p99, "resume_s": resumed,
                   "acknowledged": len(acknowledged), "lost": len(lost), "twice": twice,
                   "load": [load, os.getloadavg()]}
        if args.json:
            with open(args.json, "w") as f:
                json.dump(figures, f, indent=1)
        ok = rate >= RATINGS_PER_S and p99 <= P99_MS and resumed <= RESUME_S and not lost and not twice
        return 0 if ok else 1
    finally:
        for instance in instances or []:
            instance.close()
        if cluster:
            cluster.close()
        harness.remove_workdir(workdir)


if __name__ == "__main__":
    sys.exit(main())
