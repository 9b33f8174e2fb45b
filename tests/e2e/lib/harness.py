"""Shared pieces of the end-to-end tests: a real X server with a window manager and a tray,
the reference server, and the terminal in a working directory of its own.

Everything runs on loopback and in temporary folders; every wait is bounded.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.request

ARTIFACTS = os.environ.get("VANTREL_ARTIFACTS") or os.path.join(tempfile.gettempdir(), "vantrel-e2e-artifacts")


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

    def __init__(self, tray=True, size="1280x800x24"):
        self.procs = []
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", size, "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number
        self.env = dict(os.environ, DISPLAY=self.display)
        self.env.pop("QT_QPA_PLATFORM", None)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.procs.append(self.xvfb)
        self.procs.append(subprocess.Popen(["openbox", "--sm-disable"], env=self.env,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_for(lambda: self.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"]).find("window id") >= 0,
                 what="the window manager")
        if tray:
            self.start_tray()

    def start_tray(self):
        self.tray = subprocess.Popen(["trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel",
                                      "--width", "120", "--height", "24", "--SetDockType", "true"],
                                     env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(self.tray)
        wait_for(lambda: self.find_window(cls="trayer"), timeout=30, what="the tray")

    def run(self, argv, check=False, timeout=10):
        done = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=timeout)
        if check and done.returncode != 0:
            raise AssertionError("%s failed: %s" % (argv, done.stderr))
        return done.stdout

    def find_window(self, name=None, cls=None, visible=True):
        argv = ["xdotool", "search"]
        if visible:
            argv.append("--onlyvisible")
        if name is not None:
            argv += ["--name", "^" + name + "$"]
        else:
            argv += ["--class", cls]
        ids = self.run(argv).split()
        return ids[0] if ids else None

    def wait_window(self, name=None, cls=None, timeout=15):
        return wait_for(lambda: self.find_window(name=name, cls=cls), timeout=timeout,
                        what="window %s" % (name or cls))

    def geometry(self, window):
        out = self.run(["xdotool", "getwindowgeometry", "--shell", window])
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def key(self, *keys, window=None):
        """Real key events to the focused window (activated first when one is named)."""
        if window:
            self.activate(window)
        self.run(["xdotool", "key", "--clearmodifiers"] + list(keys), check=True)

    def type(self, text):
        self.run(["xdotool", "type", "--delay", "30", text], check=True)

    def click(self, x, y, button=1):
        self.run(["xdotool", "mousemove", "--sync", str(x), str(y)], check=True)
        time.sleep(0.1)
        self.run(["xdotool", "click", str(button)], check=True)

    def move_mouse(self, x, y):
        self.run(["xdotool", "mousemove", "--sync", str(x), str(y)], check=True)

    def activate(self, window):
        self.run(["xdotool", "windowactivate", "--sync", window])

    def tray_children(self):
        """Window ids docked in the tray."""
        tray = self.find_window(cls="trayer")
        if not tray:
            return []
        out = self.run(["xwininfo", "-children", "-id", tray])
        return [line.split()[0] for line in out.splitlines() if line.strip().startswith("0x")]

    def screenshot(self, name):
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, name + ".png")
        self.run(["import", "-window", "root", path], timeout=20)
        return path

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

    def __init__(self, binary, workdir, extra=()):
        self.port = free_port()
        self.record = os.path.join(workdir, "sim-record.jsonl")
        self.log = open(os.path.join(workdir, "sim.log"), "w")
        self.proc = subprocess.Popen([binary, "--headless", "--port", str(self.port), "--record", self.record]
                                     + list(extra), stdout=subprocess.PIPE, stderr=self.log, text=True)
        line = self.proc.stdout.readline()
        if "ready" not in line:
            raise RuntimeError("vantrel-sim did not start: " + line)

    def records(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def methods(self):
        return [r.get("method") for r in self.records()]

    def wait_method(self, method, count=1, timeout=10):
        return wait_for(lambda: self.methods().count(method) >= count, timeout=timeout,
                        what="%s at the server" % method)

    def post(self, path, body):
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path),
                                         data=json.dumps(body).encode(), method="POST",
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=5) as reply:
            return reply.read()

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        self.log.close()


def write_config(workdir, port, dev_id=7, hotkeys=None):
    hotkeys = hotkeys or {}
    lines = ["[System]", "DevID=%d" % dev_id, "[Server]", "IP=127.0.0.1", "Port=%d" % port, "[HotKey]"]
    for key in ("Appraise", "Welcom", "Notice", "Pause"):
        lines.append("%s=%d" % (key, hotkeys.get(key, 0)))
    with open(os.path.join(workdir, "Config.ini"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


class Terminal:
    """The real vantrel in a working directory of its own."""

    def __init__(self, binary, desktop, workdir, env=None):
        self.workdir = workdir
        self.output = open(os.path.join(workdir, "vantrel.log"), "w")
        run_env = dict(desktop.env)
        run_env.update(env or {})
        self.proc = subprocess.Popen([binary], cwd=workdir, env=run_env, stdout=self.output,
                                     stderr=subprocess.STDOUT)

    def wait_exit(self, timeout=15):
        return self.proc.wait(timeout=timeout)

    def running(self):
        return self.proc.poll() is None

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=5)
        self.output.close()


def make_workdir(prefix):
    return tempfile.mkdtemp(prefix=prefix)


def remove_workdir(path):
    shutil.rmtree(path, ignore_errors=True)
