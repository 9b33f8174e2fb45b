"""Shared pieces of the end-to-end tests: a real X server with a window manager and a tray,
the site server, and the terminal in a working directory of its own.

Everything runs on loopback and in temporary folders; every wait is bounded.
"""

import atexit
import ctypes
import ctypes.util
import json
import os
import re
import select
import shutil
import socket
import sqlite3
import subprocess
import tempfile
import time
import urllib.request

ARTIFACTS = os.environ.get("VANTREL_ARTIFACTS") or os.path.join(tempfile.gettempdir(), "vantrel-e2e-artifacts")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop_processes(procs):
    """Ends processes, the last started first: their input closed, SIGTERM, then SIGKILL after 5 s."""
    for p in reversed(procs):
        if p.stdin:
            p.stdin.close()
        if p.poll() is None:
            p.terminate()
    for p in procs:
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(timeout=5)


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
        # Whatever started is stopped again when the rest fails: nothing outlives a test.
        try:
            # Openbox claims the screen (_NET_SUPPORTING_WM_CHECK) before it has taken stock of the
            # windows already there; a window mapped in between can stay unmanaged and unmapped for
            # good. The startup command runs once that is done, right before its event loop.
            self.procs.append(subprocess.Popen(["openbox", "--sm-disable", "--startup",
                                                "xprop -root -f _E2E_WM_STARTED 8s -set _E2E_WM_STARTED 1"],
                                               env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            wait_for(lambda: "=" in self.run(["xprop", "-root", "_E2E_WM_STARTED"]), what="the window manager")
            if tray:
                self.start_tray()
        except BaseException:
            self.close()
            raise

    def start_tray(self, attempts=2):
        for attempt in range(attempts):
            self.tray = subprocess.Popen(["trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel",
                                          "--width", "120", "--height", "24", "--SetDockType", "true"],
                                         env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.procs.append(self.tray)
            try:
                wait_for(lambda: self.find_window(cls="trayer"), timeout=20, what="the tray")
                return
            except AssertionError:
                # On a loaded machine trayer now and then never maps its window; a second one does.
                self.tray.kill()
                self.tray.wait(timeout=5)
                if attempt + 1 == attempts:
                    raise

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
        """Client area on the screen: x, y, width, height.

        From xwininfo's absolute corner: xdotool getwindowgeometry adds the frame's offset twice for a
        window the window manager has framed (it is right only for frameless ones such as the panel)."""
        out = self.run(["xwininfo", "-id", window])
        values = {}
        for line in out.splitlines():
            if ":" in line:
                key, _, value = line.strip().partition(":")
                values[key] = value.strip()
        return (int(values["Absolute upper-left X"]), int(values["Absolute upper-left Y"]), int(values["Width"]),
                int(values["Height"]))

    def key(self, *keys, window=None):
        """Real key events to the focused window (activated first when one is named)."""
        if window:
            self.activate(window)
        self.run(["xdotool", "key", "--clearmodifiers"] + list(keys), check=True)

    def type(self, text):
        self.run(["xdotool", "type", "--delay", "30", text], check=True)

    def type_secret(self, text):
        """Types text that must not appear on any command line: xdotool reads it as a script."""
        if "'" in text or "\n" in text:
            raise ValueError("a secret for type_secret has no quote and no line break")
        done = subprocess.run(["xdotool", "-"], input="type --delay 30 '%s'\n" % text, env=self.env,
                              capture_output=True, text=True, timeout=10)
        if done.returncode != 0:
            raise AssertionError("xdotool could not type the secret")

    def press(self, key):
        """One key combination as it stands: no --clearmodifiers, which would switch the locks off."""
        self.run(["xdotool", "key", key], check=True)

    def click(self, x, y, button=1):
        self.move_mouse(x, y)
        time.sleep(0.1)
        self.run(["xdotool", "click", str(button)], check=True)

    def mouse_location(self):
        out = self.run(["xdotool", "getmouselocation", "--shell"])
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(values["X"]), int(values["Y"])

    def move_mouse(self, x, y):
        # --sync waits for the pointer to move, which it never does when it is there already.
        if self.mouse_location() != (x, y):
            self.run(["xdotool", "mousemove", "--sync", str(x), str(y)], check=True)

    def hover(self, x, y):
        """Moves the pointer there in two steps, so that the window under it sees a move inside it."""
        self.move_mouse(x - 3, y - 3)
        time.sleep(0.1)
        self.move_mouse(x, y)
        time.sleep(0.2)

    def double_click(self, x, y):
        self.move_mouse(x, y)
        time.sleep(0.1)
        self.run(["xdotool", "click", "--repeat", "2", "--delay", "80", "1"], check=True)

    def drag(self, start, end, steps=8):
        """Button 1 down at start, moved in steps to end, released there."""
        self.move_mouse(*start)
        time.sleep(0.1)
        self.run(["xdotool", "mousedown", "1"], check=True)
        time.sleep(0.2)
        for i in range(1, steps + 1):
            self.move_mouse(start[0] + (end[0] - start[0]) * i // steps, start[1] + (end[1] - start[1]) * i // steps)
            time.sleep(0.05)
        time.sleep(0.2)
        self.run(["xdotool", "mouseup", "1"], check=True)
        time.sleep(0.2)

    def mapped(self, window):
        return "IsViewable" in self.run(["xwininfo", "-id", window])

    def pixel(self, x, y):
        """The colour on screen at x, y as (red, green, blue)."""
        out = self.run(["import", "-window", "root", "-crop", "1x1+%d+%d" % (x, y), "-depth", "8", "txt:-"],
                       timeout=20)
        hexcode = re.search(r"\s#([0-9A-Fa-f]{6})", out).group(1)
        return tuple(int(hexcode[i:i + 2], 16) for i in (0, 2, 4))

    def windows_of(self, pid):
        """The mapped windows of a process (Qt names its pid on each)."""
        return self.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)]).split()

    def window_name(self, window):
        return self.run(["xdotool", "getwindowname", window]).strip()

    def lock_state(self, name):
        """Whether "Caps Lock" or "Num Lock" is on, as the X server's keyboard indicators say."""
        out = self.run(["xset", "q"])
        at = out.index(name + ":")
        return out[at + len(name) + 1:].split()[0] == "on"

    def set_lock(self, name, on):
        if self.lock_state(name) != on:
            self.press(name.replace(" ", "_"))
        wait_for(lambda: self.lock_state(name) == on, timeout=5, what="%s %s" % (name, "on" if on else "off"))

    def activate(self, window):
        self.run(["xdotool", "windowactivate", "--sync", window])

    def tray_children(self):
        """Window ids docked in the tray."""
        tray = self.find_window(cls="trayer")
        if not tray:
            return []
        out = self.run(["xwininfo", "-children", "-id", tray])
        return [line.split()[0] for line in out.splitlines() if line.strip().startswith("0x")]

    def screenshot(self, name, region=None):
        """The whole screen, or region (x, y, width, height), as ARTIFACTS/name.png."""
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, name + ".png")
        argv = ["import", "-window", "root"]
        if region:
            argv += ["-crop", "%dx%d+%d+%d" % (region[2], region[3], region[0], region[1]), "+repage"]
        self.run(argv + [path], timeout=20)
        return path

    def close(self):
        stop_processes(self.procs)


REPO = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
DEMO_STAFF = os.path.join(REPO, "site", "demo", "staff.csv")
DEMO_PHOTOS = os.path.join(REPO, "site", "demo", "photos")
# The demo account of site/demo/staff.csv.
DEMO_LOGIN = "demo"
DEMO_PASSWORD = "demo123"
# The tests' device clients wait 10 s for a reply (DeviceClient's timeout): the sites they start
# answer a call within a deadline below that, as a deployment's 4 s stand below the driver's 5 s.
# A password hash alone takes seconds on a loaded machine. Tests of the deadline set their own.
CALL_DEADLINE = ("--call-deadline-ms", "9000")
_demo_databases = {}


def demo_database(binary):
    """A site database with the demo staff, made once per test process with the administrator's
    own command (hashing the passwords is the slow part); each site gets a copy."""
    if binary not in _demo_databases:
        folder = tempfile.mkdtemp(prefix="vantrel-site-demo-")
        atexit.register(shutil.rmtree, folder, True)
        done = subprocess.run([binary, "staff", "import", DEMO_STAFF, "--photos", DEMO_PHOTOS, "--data", folder],
                              capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            raise RuntimeError("cannot make the demo database: " + done.stderr)
        _demo_databases[binary] = os.path.join(folder, "site.db")
    return _demo_databases[binary]


def pairing_code(output):
    """The one-time code that `vantrel-site device pair-terminal` printed."""
    found = re.search(r"terminal pairing code for device -?\d+: (\S+)", output)
    if not found:
        raise AssertionError("no terminal pairing code in: " + output)
    return found.group(1)


def terminal_binary(site_binary):
    """The terminal built beside the site server."""
    return os.path.join(os.path.dirname(os.path.abspath(site_binary)), "vantrel")


def cheap_password_hash(password):
    """A password hash of libsodium's least cost (Argon2id, one pass over 8 KiB), in the form the
    site stores; the site verifies a hash with the cost written in it."""
    sodium = ctypes.CDLL(ctypes.util.find_library("sodium"))
    sodium.crypto_pwhash_str.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulonglong, ctypes.c_ulonglong,
                                         ctypes.c_size_t]
    for limit in (sodium.crypto_pwhash_strbytes, sodium.crypto_pwhash_opslimit_min, sodium.crypto_pwhash_memlimit_min):
        limit.restype = ctypes.c_size_t
    hashed = ctypes.create_string_buffer(sodium.crypto_pwhash_strbytes())
    secret = password.encode()
    if sodium.sodium_init() < 0 or sodium.crypto_pwhash_str(
            hashed, secret, len(secret), sodium.crypto_pwhash_opslimit_min(), sodium.crypto_pwhash_memlimit_min()):
        raise RuntimeError("libsodium cannot hash")
    return hashed.value.decode()


def cheapen_password(database, login, password):
    """Gives the login in a site's SQLite database a password hash of the least cost
    (cheap_password_hash), for a figure of the site's own path that the deliberately slow check
    would otherwise make, on a loaded machine, a figure of the machine's load."""
    connection = sqlite3.connect(database)
    with connection:
        connection.execute("UPDATE staff SET password_hash=? WHERE login=?", (cheap_password_hash(password), login))
    connection.close()


class SiteServer:
    """What a test asks of any running vantrel-site, whichever database it keeps its data in."""

    def pair_terminal(self, dev, workdir, fresh=False):
        """Makes the terminal in workdir the one that drives device dev at this site: the device is
        registered when it is not, and the terminal paired by `vantrel --pair-device` against this
        site itself (whatever port workdir's Config.ini names), so that its Device.key is there
        before it starts. The tests, the benchmarks and the guides' pictures pair every terminal
        they start against a site here (configure_terminal). Returns the device key (bytes).

        A device is paired once per site: later terminals of it get a copy of its Device.key, as
        a counter PC's folder copied to its replacement would, unless fresh. That keeps the key of
        a terminal still running good, and the site's clock, which tests move on, out of the
        code's 15 minutes."""
        keys = self.__dict__.setdefault("_device_keys", {})
        if dev in keys and not fresh:
            write_device_key(workdir, dev, keys[dev])
            return keys[dev]
        self.command("device", "add", str(dev))  # "registered already" is as good
        made = self.command("device", "pair-terminal", str(dev))
        if made.returncode != 0:
            raise AssertionError("device pair-terminal failed: " + made.stderr)
        with tempfile.TemporaryDirectory(prefix="vantrel-pair-") as scratch:
            write_config(scratch, self.port, dev_id=dev)
            done = subprocess.run([terminal_binary(self.binary), "--pair-device", "-"], cwd=scratch,
                                  input=pairing_code(made.stdout) + "\n", capture_output=True, text=True,
                                  timeout=60)
            if done.returncode != 0:
                raise AssertionError("vantrel --pair-device failed: " + done.stdout + done.stderr)
            shutil.copy2(os.path.join(scratch, "Device.key"), os.path.join(workdir, "Device.key"))
        keys[dev] = device_key(workdir)
        return keys[dev]


class Site(SiteServer):
    """vantrel-site on a loopback port (a free one unless given), with the test hooks, any device
    address without a key admitted, evaluator pages over plain HTTP (plain_pages), a stand-in
    evaluator page for every device (pages_connected), the demo staff in its database, and a
    record of every request it receives. A site started again on the same data folder carries on
    where the last one stopped."""

    def __init__(self, binary, workdir, extra=(), port=None, record_name="site-record.jsonl", data=None,
                 open_devices=True, test_hooks=True, pages_connected=True, record=True, plain_pages=True):
        self.binary = binary
        self.port = port or free_port()
        self.data = data or os.path.join(workdir, "site-data")
        if not os.path.exists(os.path.join(self.data, "site.db")):
            os.makedirs(self.data, exist_ok=True)
            shutil.copy(demo_database(binary), os.path.join(self.data, "site.db"))
        self.record = os.path.join(workdir, record_name)
        self.log = open(os.path.join(workdir, "site.log"), "a")
        argv = [binary, "--data", self.data, "--port", str(self.port)] + list(CALL_DEADLINE)
        if record:
            argv += ["--record", self.record]
        if test_hooks:
            argv.append("--test-hooks")
        if open_devices:
            argv.append("--open-devices")
        if plain_pages:
            argv.append("--allow-plain-pages")
        self.proc = subprocess.Popen(argv + list(extra), stdout=subprocess.PIPE, stderr=self.log, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 20)
        line = self.proc.stdout.readline() if ready else "(nothing within 20 s)"
        if "ready" not in line:
            self.close()
            raise RuntimeError("vantrel-site did not start: " + line)
        # Without a browser, a stand-in page for every device lets the terminal's actions through.
        if test_hooks and pages_connected:
            self.post("/test/attach", {"all": True})

    def command(self, *args, stdin=None):
        """An administrator's command against this site's data folder; its completed process."""
        return subprocess.run([self.binary] + list(args) + ["--data", self.data], input=stdin, capture_output=True,
                              text=True, timeout=60)

    def database(self):
        """The site's database, read-only, for checking what was stored."""
        connection = sqlite3.connect("file:%s?mode=ro" % os.path.join(self.data, "site.db"), uri=True, timeout=10)
        connection.row_factory = sqlite3.Row
        return connection

    def records(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def methods(self):
        return [r.get("method") for r in self.records() if "args" in r]

    def wait_method(self, method, count=1, timeout=10):
        return wait_for(lambda: self.methods().count(method) >= count, timeout=timeout,
                        what="%s at the server" % method)

    def calls(self, method):
        """The device calls of that method that arrived, in order: their recorded arguments."""
        return [r.get("args") or {} for r in self.records() if r.get("method") == method and "args" in r]

    def wait_calls(self, method, count=1, timeout=10):
        return wait_for(lambda: len(self.calls(method)) >= count and self.calls(method), timeout=timeout,
                        what="%d %s call(s) at the server" % (count, method))

    def fault(self, **spec):
        """Makes device methods fail as the test hook describes (method, code, text, times, ...)."""
        self.post("/test/fault", spec)

    def rate(self, dev, rating, rating_id=None):
        """The customer presses a rating on the device."""
        body = {"dev": dev, "rating": rating}
        if rating_id:
            body["id"] = rating_id
        return json.loads(self.post("/test/rate", body))

    def post(self, path, body):
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path),
                                         data=json.dumps(body).encode(), method="POST",
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=5) as reply:
            return reply.read()

    def close(self):
        stop_processes([self.proc])
        self.proc.stdout.close()
        self.log.close()


def write_text(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def write_device_key(workdir, dev, key):
    """workdir's Device.key as the driver writes it: the device and its key, mode 0600."""
    path = os.path.join(workdir, "Device.key")
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(descriptor, "w", encoding="utf-8") as f:
        json.dump({"dev": dev, "key": key.hex()}, f)


def device_key(workdir):
    """The device key in workdir's Device.key (bytes), as the driver keeps it."""
    with open(os.path.join(workdir, "Device.key"), encoding="utf-8") as f:
        return bytes.fromhex(json.load(f)["key"])


def write_config(workdir, port, dev_id=7, hotkeys=None, host="127.0.0.1"):
    hotkeys = hotkeys or {}
    lines = ["[System]", "DevID=%d" % dev_id, "[Server]", "IP=" + host, "Port=%d" % port, "[HotKey]"]
    for key in ("Appraise", "Welcom", "Notice", "Pause"):
        lines.append("%s=%d" % (key, hotkeys.get(key, 0)))
    with open(os.path.join(workdir, "Config.ini"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def configure_terminal(workdir, site=None, dev_id=7, hotkeys=None, port=None, config=True):
    """workdir made ready for a terminal of device dev_id: its Config.ini names the site's port, or
    port (a balancer's, or one nobody serves), unless config=False keeps the file there; paired
    with its device at the site, when there is one."""
    if config:
        write_config(workdir, port or site.port, dev_id=dev_id, hotkeys=hotkeys)
    if site:
        site.pair_terminal(dev_id, workdir)


def start_terminal(binary, desktop, workdir, site=None, dev_id=7, hotkeys=None, port=None, config=True, **options):
    """The real vantrel in workdir made ready by configure_terminal (Terminal's options besides)."""
    configure_terminal(workdir, site, dev_id=dev_id, hotkeys=hotkeys, port=port, config=config)
    return Terminal(binary, desktop, workdir, **options)


# A guarded action (welcome, invite, pause, notice) within this long of the last is refused.
BUSY_SECONDS = 3.0


class Terminal:
    """The real vantrel in a working directory of its own."""

    def __init__(self, binary, desktop, workdir, env=None, trace=False):
        self.desktop = desktop
        self.workdir = workdir
        self.last_action = 0.0
        self.output = open(os.path.join(workdir, "vantrel.log"), "w")
        run_env = dict(desktop.env)
        # The program's own opt-in trace says what each balloon said, which a screenshot only shows.
        self.trace = os.path.join(workdir, "trace.jsonl") if trace else None
        if self.trace:
            run_env["VANTREL_TRACE"] = self.trace
        run_env.update(env or {})
        self.proc = subprocess.Popen([binary], cwd=workdir, env=run_env, stdout=self.output,
                                     stderr=subprocess.STDOUT)

    @property
    def pid(self):
        return self.proc.pid

    def login(self, name, password, dialog_timeout=20):
        """Types name, Enter, password, Enter into the login dialog, as the staff member does."""
        dialog = self.desktop.wait_window(name="用户登录", timeout=dialog_timeout)
        self.desktop.activate(dialog)
        self.desktop.type(name)
        self.desktop.key("Return")
        self.desktop.type_secret(password)
        self.desktop.key("Return")
        return dialog

    def panel(self, timeout=15):
        """The main panel once it is on screen."""
        return Panel(self.desktop, wait_for(lambda: self._panel_window(), timeout=timeout, what="the main panel"))

    def _panel_window(self):
        for window in self.desktop.windows_of(self.pid):
            if self.desktop.window_name(window) == "Vantrel" and self.desktop.geometry(window)[2:] == Panel.SIZE:
                return window
        return None

    def tooltip_windows(self):
        """The program's mapped tooltip-type windows: the tray balloon (and any hint shown)."""
        found = []
        for window in self.desktop.windows_of(self.pid):
            kind = self.desktop.run(["xprop", "-id", window, "_NET_WM_WINDOW_TYPE"])
            if "_NET_WM_WINDOW_TYPE_TOOLTIP" in kind:
                found.append(window)
        return found

    def tips(self):
        """The texts ShowTip was given so far, from the trace (Terminal(..., trace=True))."""
        if not self.trace or not os.path.exists(self.trace):
            return []
        with open(self.trace, encoding="utf-8") as f:
            lines = [json.loads(line) for line in f if line.strip()]
        return [line.get("text") for line in lines if line.get("kind") == "notification" and
                line.get("call") == "ShowTip" and line.get("shown")]

    def wait_tip(self, text, count=1, timeout=10):
        """Waits until text (exactly) has been shown count times in all."""
        return wait_for(lambda: self.tips().count(text) >= count, timeout=timeout, what="the balloon " + text)

    def wait_balloon(self, besides=(), timeout=10):
        """A balloon window that is not one of those given; its id."""
        return wait_for(lambda: next((w for w in self.tooltip_windows() if w not in besides), None),
                        timeout=timeout, what="a balloon")

    def tray_icon(self):
        """The program's icon docked in the tray: the window of ours that lies inside the tray's."""
        tray = self.desktop.find_window(cls="trayer")
        if not tray:
            return None
        tx, ty, tw, th = self.desktop.geometry(tray)
        for window in self.desktop.windows_of(self.pid):
            x, y, w, h = self.desktop.geometry(window)
            if tx <= x and x + w <= tx + tw and ty <= y and y + h <= ty + th:
                return window
        return None

    def wait_tray_icon(self, timeout=15):
        return wait_for(self.tray_icon, timeout=timeout, what="the tray icon")

    def open_tray_menu(self, timeout=5):
        """Right-click on the tray icon; the menu's window, once it is open with no item active."""
        icon = self.wait_tray_icon()
        before = set(self.desktop.windows_of(self.pid))
        x, y, w, h = self.desktop.geometry(icon)
        self.desktop.click(x + w // 2, y + h // 2, button=3)
        menu = wait_for(lambda: next(iter(set(self.desktop.windows_of(self.pid)) - before), None), timeout=timeout,
                        what="the tray menu")
        # The menu opens under the pointer, which may rest on an item; away from it no item is active.
        self.desktop.move_mouse(5, 5)
        time.sleep(0.2)
        return menu

    def tray_menu(self, item, timeout=5):
        """The tray menu's item at that position (0 the first) chosen; the menu's window."""
        menu = self.open_tray_menu(timeout)
        # The menu, which has the keyboard, steps onto the first item with the first Down.
        for _ in range(item + 1):
            self.desktop.press("Down")
        self.desktop.press("Return")
        return menu

    def acted(self):
        """Called once a guarded action's click or key press is done: its busy window began before now."""
        self.last_action = time.monotonic()

    def idle(self):
        """Waits until the busy window of the last guarded action is over."""
        left = self.last_action + BUSY_SECONDS + 0.3 - time.monotonic()
        if left > 0:
            time.sleep(left)

    def wait_exit(self, timeout=15):
        return self.proc.wait(timeout=timeout)

    def running(self):
        return self.proc.poll() is None

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=5)
        self.output.close()


class Panel:
    """The main panel on screen: places are those of its client area, as the panel was designed."""

    SIZE = (256, 330)
    # The small buttons; hovering one shows its large picture, which takes the click.
    BUTTONS = {
        "imgWelcome": (30, 163, 96, 66),
        "imgEvl": (130, 163, 96, 66),
        "imgPause": (30, 233, 96, 66),
        "imgNotice": (130, 233, 96, 66),
        "imgLogin": (30, 233, 96, 66),
    }
    BIG = {
        "imgWelcomeBig": (17, 149, 109, 80),
        "imgEvlBig": (130, 149, 109, 80),
        "imgPauseBig": (17, 233, 109, 80),
        "imgNoticeBig": (130, 233, 109, 80),
        "imgLoginBig": (17, 233, 109, 80),
    }
    BTN_MIN = (200, 8, 23, 23)
    BTN_CLOSE = (223, 8, 23, 23)
    # Background no other component covers: right of the photo frame, below the labels.
    BACKGROUND = (190, 124)

    def __init__(self, desktop, window):
        self.desktop = desktop
        self.window = window

    def origin(self):
        x, y, _, _ = self.desktop.geometry(self.window)
        return x, y

    def at(self, x, y):
        ox, oy = self.origin()
        return ox + x, oy + y

    @staticmethod
    def centre(place):
        return place[0] + place[2] // 2, place[1] + place[3] // 2

    def hover(self, button):
        self.desktop.hover(*self.at(*self.centre(self.BUTTONS[button])))

    def press(self, button):
        """Over the small button so that the large one shows, then a click on the large one."""
        self.hover(button)
        self.desktop.click(*self.at(*self.centre(self.BUTTONS[button])))

    def click(self, place):
        self.desktop.click(*self.at(*self.centre(place)))

    def region(self):
        return self.desktop.geometry(self.window)

    def screenshot(self, name):
        return self.desktop.screenshot(name, region=self.region())

    def visible(self):
        return self.desktop.mapped(self.window)

    def pixel(self, x, y):
        return self.desktop.pixel(*self.at(x, y))

    def paused(self):
        """The green resume button lies where the red pause button was: its body left of the icon."""
        red, green, _ = self.pixel(36, 255)
        return green > red


def make_workdir(prefix):
    return tempfile.mkdtemp(prefix=prefix)


def remove_workdir(path):
    shutil.rmtree(path, ignore_errors=True)
