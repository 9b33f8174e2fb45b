"""What the deployment tests need from an X desktop, the reference server and the terminal.

Kept apart from tests/e2e/lib/harness.py on purpose (another area's, and changing): the pieces
used here are copied, not imported. Everything runs on loopback and in temporary folders;
every wait is bounded.
"""

import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout=10.0, interval=0.1, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(interval)


class Desktop:
    """Xvfb + openbox + trayer: a real X server, window manager and system tray."""

    def __init__(self, size="1280x800x24"):
        self.procs = []
        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", size, "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        self.procs.append(xvfb)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            self.close()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number
        self.env = dict(os.environ, DISPLAY=self.display)
        for name in ("QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "VANTREL_TRACE", "VANTREL_EVALUATOR"):
            self.env.pop(name, None)
        try:
            self.procs.append(subprocess.Popen(["openbox", "--sm-disable"], env=self.env,
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            wait_for(lambda: "window id" in self.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"]),
                     timeout=30, what="the window manager")
            self.procs.append(subprocess.Popen(
                ["trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel", "--width", "120",
                 "--height", "24", "--SetDockType", "true"], env=self.env,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            # A busy machine (two cores, several builds) can take its time here.
            wait_for(lambda: self.find_window(cls="trayer"), timeout=60, what="the tray")
        except BaseException:
            self.close()
            raise

    def run(self, argv, check=False, timeout=10):
        done = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=timeout)
        if check and done.returncode != 0:
            raise AssertionError("%s failed: %s" % (argv, done.stderr))
        return done.stdout

    def find_windows(self, name=None, cls=None, visible=True):
        argv = ["xdotool", "search"]
        if visible:
            argv.append("--onlyvisible")
        if name is not None:
            argv += ["--name", "^" + name + "$"]
        else:
            argv += ["--class", cls]
        return self.run(argv).split()

    def find_window(self, name=None, cls=None, visible=True):
        ids = self.find_windows(name=name, cls=cls, visible=visible)
        return ids[0] if ids else None

    def wait_window(self, name, timeout=20):
        return wait_for(lambda: self.find_window(name=name), timeout=timeout, what="window " + name)

    def active_window(self):
        return self.run(["xdotool", "getactivewindow"]).strip()

    def activate(self, window):
        self.run(["xdotool", "windowactivate", "--sync", window])

    def key(self, *keys):
        self.run(["xdotool", "key", "--clearmodifiers"] + list(keys), check=True)

    def type(self, text):
        self.run(["xdotool", "type", "--delay", "30", text], check=True)

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
        for p in self.procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()


class Sim:
    """vantrel-sim --headless on a free loopback port, recording every request it receives."""

    def __init__(self, binary, workdir):
        self.port = free_port()
        self.record = os.path.join(workdir, "sim-record.jsonl")
        self.log = open(os.path.join(workdir, "sim.log"), "w")
        self.proc = subprocess.Popen([binary, "--headless", "--port", str(self.port), "--record", self.record],
                                     stdout=subprocess.PIPE, stderr=self.log, text=True)
        line = self.proc.stdout.readline()
        if "ready" not in line:
            self.close()
            raise RuntimeError("vantrel-sim did not start: " + line)

    def methods(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record, encoding="utf-8") as f:
            return [json.loads(line).get("method") for line in f if line.strip()]

    def calls(self, method):
        with open(self.record, encoding="utf-8") as f:
            return [r for r in (json.loads(line) for line in f if line.strip()) if r.get("method") == method]

    def wait_method(self, method, count=1, timeout=10):
        return wait_for(lambda: self.methods().count(method) >= count, timeout=timeout,
                        what="%s at the server" % method)

    def fault(self, spec):
        request = urllib.request.Request("http://127.0.0.1:%d/sim/fault" % self.port, data=json.dumps(spec).encode(),
                                         method="POST", headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=5) as reply:
            return reply.read()

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        self.proc.stdout.close()
        self.log.close()


def write_config(workdir, port, dev_id=7, host="127.0.0.1"):
    lines = ["[System]", "DevID=%d" % dev_id, "[Server]", "IP=" + host, "Port=%d" % port, "[HotKey]",
             "Appraise=0", "Welcom=0", "Notice=0", "Pause=0"]
    with open(os.path.join(workdir, "Config.ini"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def make_dir(prefix):
    return tempfile.mkdtemp(prefix=prefix)


def remove_dir(path):
    shutil.rmtree(path, ignore_errors=True)
