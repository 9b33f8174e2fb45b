"""Runs every benchmark against its floor, measured in the same run on the same machine, and
prints each figure with its ratio and target.

    python3 bench/run_bench.py --bin BUILD/bin [--runs 7] [--idle-seconds 30] [--json FILE]
                               [--only reply|login|control|startup|hotkey]

Start-up and memory run under Xvfb + openbox + trayer, the real terminal against vantrel-site.
"""

import argparse
import json
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

# The desktop, the reference server and the XTEST key sender are the e2e tests' own.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e", "lib"))
import harness  # noqa: E402
from harness import Site  # noqa: E402
import targets  # noqa: E402
from xkeys import KeyInput  # noqa: E402

DEMO_USER = "demo"
# The site's demo account (site/demo); it is typed through XTEST and handed over stdin, never
# put on a command line or printed.
DEMO_SECRET = os.environ.get("VANTREL_DEMO_PASSWORD", "demo123")
# Login sequences per program and run.
LOGIN_ITERATIONS = 100
# Ctrl+F5 as a hotkey word: 0x4000 Ctrl, 0x74 VK_F5.
WELCOME_HOTKEY = 0x4074

RESULTS = []


def report(name, ours, floor, unit, ratio, target, ok, note=""):
    RESULTS.append(dict(name=name, ours=ours, floor=floor, unit=unit, ratio=ratio, target=target, ok=ok, note=note))
    print("%-26s ours %10.2f %-4s floor %10.2f %-4s  %-12s target %-14s %s %s" % (
        name, ours, unit, floor, unit, ratio, target, "ok  " if ok else "MISS", note), flush=True)


class Desktop(harness.Desktop):
    """The e2e tests' desktop (Xvfb + openbox + trayer) with an XTEST key sender of its own."""

    def __init__(self):
        super().__init__(tray=True)
        self.keys = KeyInput(self.display)

    def window(self, name):
        return self.find_window(name=name)

    def close(self):
        self.keys.close()
        super().close()


def wait_for(predicate, timeout, what):
    return harness.wait_for(predicate, timeout=timeout, interval=0.05, what=what)


# The device of bench_login_sequence (LoginSequence.cpp).
BENCH_DEV = 7


def configure_terminal(workdir, site, welcome_key=0):
    harness.configure_terminal(workdir, site, hotkeys={"Welcom": welcome_key})


def vm_hwm_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM")


def private_dirty_kib(pid):
    """Memory of the process's own (not file pages shared with every other Qt program)."""
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Private_Dirty:"):
                return int(line.split()[1])
    raise RuntimeError("no Private_Dirty")


def stop(proc):
    if proc.poll() is None:
        proc.kill()
    proc.wait(timeout=5)


class Bench:
    def __init__(self, args):
        self.args = args
        self.bin = os.path.abspath(args.bin)
        self.work = tempfile.mkdtemp(prefix="vantrel-bench-")

    def exe(self, name):
        return os.path.join(self.bin, name)

    def start_and_map(self, desktop, argv, cwd):
        """Starts a program and returns (seconds to its login dialog mapped, process)."""
        waiter = subprocess.Popen([self.exe("bench_wait_window"), "用户登录", "30000"], env=desktop.env,
                                  stdout=subprocess.PIPE, text=True)
        if waiter.stdout.readline().strip() != "ready":
            raise RuntimeError("bench_wait_window did not start")
        start = time.monotonic()
        proc = subprocess.Popen(argv, cwd=cwd, env=desktop.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        mapped = waiter.stdout.readline().strip()
        waiter.wait(timeout=5)
        if not mapped:
            stop(proc)
            raise RuntimeError("%s: the login dialog never mapped" % argv[0])
        return float(mapped) - start, proc

    def login_gui(self, desktop, site, proc):
        dialog = wait_for(lambda: desktop.window("用户登录"), 15, "the login dialog")
        desktop.activate(dialog)
        time.sleep(0.2)
        desktop.keys.type(DEMO_USER)
        desktop.keys.combo("Return")
        time.sleep(0.1)
        desktop.keys.type(DEMO_SECRET)
        desktop.keys.combo("Return")
        wait_for(lambda: desktop.window("Vantrel"), 20, "the main panel")
        wait_for(lambda: any(r.get("method") == "Login" for r in site.records()), 10, "the device Login")
        if proc.poll() is not None:
            raise RuntimeError("vantrel ended during the login")

    def startup_and_memory(self, desktop):
        runs = self.args.runs
        ours_start, floor_start, ours_mem, floor_mem, ours_own, floor_own = [], [], [], [], [], []
        for i in range(runs):
            # The floor makes the terminal's Connect exchange at start too, against a site of its own.
            wd = os.path.join(self.work, "floor%d" % i)
            os.makedirs(wd)
            site = Site(self.exe("vantrel-site"), wd)
            try:
                seconds, proc = self.start_and_map(desktop, [self.exe("bench_floor_dialog"), str(site.port), "7"], wd)
                floor_start.append(seconds)
                time.sleep(0.5)
                floor_mem.append(vm_hwm_kib(proc.pid))
                floor_own.append(private_dirty_kib(proc.pid))
                stop(proc)
            finally:
                site.close()

            wd = os.path.join(self.work, "ours%d" % i)
            os.makedirs(wd)
            site = Site(self.exe("vantrel-site"), wd)
            configure_terminal(wd, site)
            try:
                seconds, proc = self.start_and_map(desktop, [self.exe("vantrel")], wd)
                ours_start.append(seconds)
                self.login_gui(desktop, site, proc)
                time.sleep(0.5)
                ours_mem.append(vm_hwm_kib(proc.pid))
                ours_own.append(private_dirty_kib(proc.pid))
                stop(proc)
            finally:
                site.close()
        so, sf = statistics.median(ours_start) * 1000, statistics.median(floor_start) * 1000
        report("start to login dialog", so, sf, "ms", "%.2fx" % (so / sf), "<= %gx" % targets.STARTUP_RATIO,
               so <= targets.STARTUP_RATIO * sf)
        mo, mf = statistics.median(ours_mem) / 1024, statistics.median(floor_mem) / 1024
        report("peak RSS after login", mo, mf, "MiB", "+%.1f MiB" % (mo - mf),
               "<= +%g MiB" % targets.PEAK_RSS_EXTRA_MIB, mo - mf <= targets.PEAK_RSS_EXTRA_MIB)
        po, pf = statistics.median(ours_own) / 1024, statistics.median(floor_own) / 1024
        # Not a target: what of the peak is the process's own rather than shared library and font pages.
        print("%-26s ours %10.2f MiB  floor %10.2f MiB  +%.1f MiB (Private_Dirty, not a target)" % (
            "private memory after login", po, pf, po - pf), flush=True)
        RESULTS.append(dict(name="private memory after login", ours=po, floor=pf, unit="MiB"))

    def login_sequence(self):
        wd = os.path.join(self.work, "login")
        os.makedirs(wd)
        site = Site(self.exe("vantrel-site"), wd, data=self.cheap_check_data(wd))
        ours, floor = [], []
        try:
            # Keys on: the driver proves its device key at Connect and MACs every call.
            site.pair_terminal(BENCH_DEV, wd)
            for _ in range(self.args.runs):
                for name, argv, out in (
                        ("bench_login_curl", [self.exe("bench_login_curl"), str(site.port), DEMO_USER,
                                              str(LOGIN_ITERATIONS)], floor),
                        ("bench_login_sequence", [self.exe("bench_login_sequence"), "login", str(site.port),
                                                  DEMO_USER, str(LOGIN_ITERATIONS)], ours)):
                    done = subprocess.run(argv, input=DEMO_SECRET + "\n", capture_output=True, text=True, timeout=120,
                                          cwd=wd)
                    if done.returncode != 0:
                        raise RuntimeError("%s failed: %s" % (name, done.stderr.strip()))
                    out.append(parse_figures(done.stdout)["median_us"])
        finally:
            site.close()
        o, f = statistics.median(ours), statistics.median(floor)
        report("login sequence", o / 1000, f / 1000, "ms", "%.2fx" % (o / f), "<= %gx" % targets.LOGIN_RATIO,
               o <= targets.LOGIN_RATIO * f)

        # What the staff member waits for at a real site: the same sequence with the account's
        # own Argon2id hash, checked twice (ClientLogin and the device Login). Not a target.
        wd = os.path.join(self.work, "login-hashed")
        os.makedirs(wd)
        site = Site(self.exe("vantrel-site"), wd)
        try:
            done = subprocess.run([self.exe("bench_login_sequence"), "login", str(site.port), DEMO_USER, "10"],
                                  input=DEMO_SECRET + "\n", capture_output=True, text=True, timeout=300)
            if done.returncode != 0:
                raise RuntimeError("bench_login_sequence failed: " + done.stderr.strip())
        finally:
            site.close()
        fig = parse_figures(done.stdout)
        print("%-26s ours %10.2f ms   (median of 10, min %.2f ms; two Argon2id checks at the site, not a target)" % (
            "login with password hashes", fig["median_us"] / 1000, fig["min_us"] / 1000), flush=True)
        RESULTS.append(dict(name="login with password hashes", ours=fig["median_us"] / 1000, unit="ms"))

    def cheap_check_data(self, wd):
        """A copy of the demo database in which the demo account's password hash has libsodium's
        least cost (Argon2id, one pass over 8 KiB), so that the login figure measures the terminal's
        exchanges rather than the site's deliberately slow password checks, which both sides would
        wait for alike. The site verifies a hash with the cost written in it."""
        data = os.path.join(wd, "site-data")
        os.makedirs(data)
        database = os.path.join(data, "site.db")
        shutil.copy(harness.demo_database(self.exe("vantrel-site")), database)
        harness.cheapen_password(database, DEMO_USER, DEMO_SECRET)
        return data

    def reply_read(self):
        # Interleaved repetitions, so that a burst of load from elsewhere hits both alike.
        done = subprocess.run([self.exe("bench_reply_read"), "--benchmark_repetitions=%d" % (3 * self.args.runs),
                               "--benchmark_enable_random_interleaving=true",
                               "--benchmark_report_aggregates_only=true", "--benchmark_format=json"],
                              capture_output=True, text=True, timeout=300)
        if done.returncode != 0:
            raise RuntimeError("bench_reply_read failed: " + done.stderr)
        # CPU time: on a shared machine the wall clock also counts the time other processes ran.
        medians = {b["run_name"]: b["cpu_time"] for b in json.loads(done.stdout)["benchmarks"]
                   if b.get("aggregate_name") == "median"}
        o, f = medians["ReadStaff"], medians["ParseAlone"]
        report("reply into Staff record", o / 1000, f / 1000, "us", "%.2fx" % (o / f), "<= %gx" % targets.REPLY_RATIO,
               o <= targets.REPLY_RATIO * f)

    def control_latency(self):
        wd = os.path.join(self.work, "welcome")
        os.makedirs(wd)
        site = Site(self.exe("vantrel-site"), wd)
        try:
            site.pair_terminal(BENCH_DEV, wd)  # keys on, as every terminal of the benchmarks
            done = subprocess.run([self.exe("bench_login_sequence"), "welcome", str(site.port), DEMO_USER, "1000"],
                                  input=DEMO_SECRET + "\n", capture_output=True, text=True, timeout=120, cwd=wd)
            if done.returncode != 0:
                raise RuntimeError("bench_login_sequence welcome failed: " + done.stderr)
        finally:
            site.close()
        fig = parse_figures(done.stdout)
        report("Welcome call (driver)", fig["p99_us"] / 1000, fig["median_us"] / 1000, "ms", "p99 vs p50",
               "p99 <= %g ms" % targets.WELCOME_P99_MS, fig["p99_us"] <= targets.WELCOME_P99_MS * 1000,
               "(floor column: the median)")

    def hotkey_and_idle(self, desktop):
        wd = os.path.join(self.work, "hotkey")
        os.makedirs(wd)
        site = Site(self.exe("vantrel-site"), wd)
        configure_terminal(wd, site, welcome_key=WELCOME_HOTKEY)
        proc = subprocess.Popen([self.exe("vantrel")], cwd=wd, env=desktop.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            self.login_gui(desktop, site, proc)
            time.sleep(1.0)
            self.idle_cost(proc.pid)

            latencies = self.key_latencies(desktop, site)
        finally:
            stop(proc)
            site.close()

        # The same keys to the floor: a bare xcb grab that sends the same call on a new connection.
        wd = os.path.join(self.work, "hotkey-floor")
        os.makedirs(wd)
        site = Site(self.exe("vantrel-site"), wd)
        floor = subprocess.Popen([self.exe("bench_hotkey_floor"), str(site.port)], env=desktop.env,
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            ready, _, _ = select.select([floor.stdout], [], [], 20)
            if not ready or floor.stdout.readline().strip() != "ready":
                raise RuntimeError("bench_hotkey_floor did not start")
            floor_latencies = self.key_latencies(desktop, site)
        finally:
            floor.stdin.close()
            floor.wait(timeout=5)
            site.close()

        def p99(values):
            return values[min(len(values) - 1, int(0.99 * len(values)))]

        ours, base = p99(latencies), p99(floor_latencies)
        report("hotkey to server", ours, base, "ms", "p99 vs p99", "p99 <= %g ms" % targets.HOTKEY_P99_MS,
               ours <= targets.HOTKEY_P99_MS,
               "(%d keys; server clock in ms; ours: %s; floor: %s)" % (
                   len(latencies), " ".join("%.0f" % v for v in latencies),
                   " ".join("%.0f" % v for v in floor_latencies)))

    def key_latencies(self, desktop, site):
        """Ctrl+F5 sent --hotkeys times; the sorted milliseconds from each send to its Welcome's arrival."""
        latencies = []
        for _ in range(self.args.hotkeys):
            before = sum(1 for r in site.records() if r.get("method") == "Welcome")
            sent = desktop.keys.combo("Control_L", "F5")
            wait_for(lambda: sum(1 for r in site.records() if r.get("method") == "Welcome") > before, 10,
                     "Welcome at the server")
            arrived = [r for r in site.records() if r.get("method") == "Welcome"][-1]["time"] / 1000.0
            latencies.append((arrived - sent) * 1000)
            # The terminal's busy guard refuses another action for 3 s; the floor waits as long.
            time.sleep(3.2)
        return sorted(latencies)

    def idle_cost(self, pid):
        seconds = self.args.idle_seconds
        if seconds <= 0:
            return
        out = os.path.join(self.work, "strace-idle.txt")
        tracer = subprocess.Popen(["strace", "-f", "-c", "-o", out, "-p", str(pid)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(seconds)
        # strace detaches and writes its summary on SIGINT.
        tracer.send_signal(signal.SIGINT)
        tracer.wait(timeout=30)
        calls = 0
        lines = []
        with open(out) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
                    calls += int(parts[3])
                    lines.append("%s=%s" % (parts[-1], parts[3]))
        print("idle %d s after login: %d system calls %s" % (seconds, calls, " ".join(lines)), flush=True)
        RESULTS.append(dict(name="idle system calls", seconds=seconds, calls=calls, detail=lines))

    def run(self):
        only = self.args.only
        if only in (None, "reply"):
            self.reply_read()
        if only in (None, "login"):
            self.login_sequence()
        if only in (None, "control"):
            self.control_latency()
        if only in ("reply", "login", "control"):
            return
        desktop = Desktop()
        try:
            if only in (None, "startup"):
                self.startup_and_memory(desktop)
            if only in (None, "hotkey"):
                self.hotkey_and_idle(desktop)
        finally:
            desktop.close()


def parse_figures(text):
    return {k: float(v) for k, v in (item.split("=") for item in text.split())}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--hotkeys", type=int, default=12)
    parser.add_argument("--idle-seconds", type=int, default=30)
    parser.add_argument("--json")
    # One figure alone, to measure it again: start-up and memory, or the hotkey and idle pair.
    parser.add_argument("--only", choices=["reply", "login", "control", "startup", "hotkey"])
    args = parser.parse_args()
    bench = Bench(args)
    bench.run()
    if args.json:
        with open(args.json, "w") as f:
            json.dump(RESULTS, f, indent=1, ensure_ascii=False)
    return 0 if all(r.get("ok", True) for r in RESULTS) else 1


if __name__ == "__main__":
    sys.exit(main())
