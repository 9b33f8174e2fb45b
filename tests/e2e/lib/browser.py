"""Headless Chromium through Selenium for the pages' end-to-end tests.

The tests run as root; Chromium refuses root without --no-sandbox and should not have it anyway,
so chromedriver (and with it Chromium) runs as an unprivileged user in a folder of its own that
the browser's profile and HOME live in. Every wait is bounded, and close() ends every process the
browser started, whatever state it is in.
"""

import json
import os
import pwd
import grp
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time

from selenium import webdriver
from selenium.common.exceptions import TimeoutException, WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import WebDriverWait

import harness

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


def _session_processes(sid):
    """Pids of every process in session sid: the wrapper's setsid makes chromedriver and all that
    Chromium forks (zygotes, renderers, the crash handler, even ones reparented to init) one session."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        # The command name in brackets may hold spaces; the fields after it are plain.
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[3]) == sid:
            pids.append(int(entry))
    return pids


def _user_namespaces_work(user, group):
    """Chromium's sandbox for an unprivileged user rests on user namespaces; some containers forbid them."""
    try:
        done = subprocess.run(["setpriv", "--reuid=" + user, "--regid=" + group, "--clear-groups",
                               "unshare", "--user", "--map-root-user", "true"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return done.returncode == 0


class Relay:
    """A TCP forwarder on loopback in front of a server, for cutting the network under an open page.

    cut() keeps every connection open but lets nothing through in either direction, as a pulled
    cable or a dead Wi-Fi does: neither end sees a close, only silence, so what is tested is the
    heartbeat's loss detection and not a friendly close. Connections made while cut are held the
    same way (a page load through a silent cut hangs until the browser's page load timeout).
    cut(silent=False) is a server that is gone: open connections are reset and new ones refused.
    restore() drops every connection held silent (their peers would otherwise wait out their own
    timers) and forwards again."""

    def __init__(self, target_port, target_host="127.0.0.1"):
        self.target = (target_host, target_port)
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.pairs = []
        self.is_cut = False
        self.refusing = False
        self.closed = False
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.closed:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            if self.refusing:
                self._reset(client)
                continue
            try:
                upstream = socket.create_connection(self.target, timeout=5)
                upstream.settimeout(None)
            except OSError:
                client.close()
                continue
            pair = [client, upstream, self.is_cut]
            with self.lock:
                self.pairs.append(pair)
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pump, args=(pair, a, b), daemon=True).start()

    def _pump(self, pair, source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                if pair[2]:
                    continue  # cut: swallowed, as a dead link does
                sink.sendall(data)
        except OSError:
            pass
        self._drop(pair)

    def _drop(self, pair):
        with self.lock:
            if pair in self.pairs:
                self.pairs.remove(pair)
        for s in pair[:2]:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    @staticmethod
    def _reset(sock):
        # SO_LINGER 0: the close is an RST, as from a host that forgot the connection.
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        sock.close()

    def cut(self, silent=True):
        with self.lock:
            if silent:
                self.is_cut = True
                for pair in self.pairs:
                    pair[2] = True
                return
            self.refusing = True
            pairs = list(self.pairs)
        for pair in pairs:
            self._drop(pair)

    def restore(self):
        with self.lock:
            self.is_cut = False
            self.refusing = False
            silent = [p for p in self.pairs if p[2]]
        for pair in silent:
            self._drop(pair)

    def close(self):
        self.closed = True
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        with self.lock:
            pairs = list(self.pairs)
        for pair in pairs:
            self._drop(pair)
        self.thread.join(timeout=5)


class Browser:
    """One headless Chromium as an unprivileged user (or a real window, with window=(x, y)).

    autoplay=False leaves out Chromium's kiosk switch, so the page meets the audio policy a tablet
    has after a restart. extra_args are more of Chromium's switches (a test's own, such as
    --ignore-certificate-errors for a self-signed certificate). Screenshots go to the harness's
    ARTIFACTS folder."""

    def __init__(self, width=1280, height=800, autoplay=True, user="nobody", group="nogroup",
                 page_load_timeout=20, script_timeout=10, start_timeout=60, window=None, extra_args=()):
        self.driver = None
        self.service = None
        self.relays = []
        self.folder = tempfile.mkdtemp(prefix="vantrel-browser-")
        try:
            self._start(width, height, autoplay, user, group, page_load_timeout, script_timeout, start_timeout,
                        window, extra_args)
        except BaseException:
            self.close()
            raise

    def _start(self, width, height, autoplay, user, group, page_load_timeout, script_timeout, start_timeout,
               window, extra_args):
        uid = pwd.getpwnam(user).pw_uid
        gid = grp.getgrnam(group).gr_gid
        home = os.path.join(self.folder, "home")
        os.makedirs(home)
        os.chown(self.folder, uid, gid)
        os.chown(home, uid, gid)
        os.chmod(self.folder, 0o755)
        self.log_path = os.path.join(self.folder, "chromedriver.log")
        wrapper = os.path.join(self.folder, "chromedriver-as-" + user)
        with open(wrapper, "w") as f:
            # exec all the way down: the pid Selenium holds is chromedriver's, and the session
            # that setsid opens is the one close() sweeps.
            f.write("#!/bin/sh\nexec setsid setpriv --reuid=%s --regid=%s --clear-groups env HOME=%s "
                    "XDG_CONFIG_HOME=%s/.config XDG_CACHE_HOME=%s/.cache %s \"$@\"\n"
                    % (user, group, home, home, home, CHROMEDRIVER))
        os.chmod(wrapper, 0o755)
        # chromedriver writes its log as the unprivileged user.
        open(self.log_path, "w").close()
        os.chown(self.log_path, uid, gid)

        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        # window=(x, y): a real window on $DISPLAY at that place instead of a headless one (the demo).
        # An app window, as a counter's second screen has it: no tabs, no address bar, no banner.
        placement = ["--window-position=%d,%d" % window, "--app=data:,"] if window else ["--headless=new"]
        if window:
            options.add_experimental_option("excludeSwitches", ["enable-automation"])
        for arg in placement + ["--window-size=%d,%d" % (width, height),
                    "--user-data-dir=" + os.path.join(home, "profile"),
                    "--disable-dev-shm-usage", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                    "--disable-extensions", "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", "--password-store=basic", "--lang=zh-CN",
                    # A page in a headless window counts as hidden to some of Chromium's savings; its
                    # timers are what is under test.
                    "--disable-background-timer-throttling", "--disable-renderer-backgrounding",
                    "--disable-backgrounding-occluded-windows"]:
            options.add_argument(arg)
        if autoplay:
            options.add_argument("--autoplay-policy=no-user-gesture-required")
        else:
            # Named, not left to the default: headless Chromium otherwise lets some pages play
            # sound unasked (engagement scores and the like), and the test of the overlay flips.
            options.add_argument("--autoplay-policy=document-user-activation-required")
            options.add_argument("--disable-features=PreloadMediaEngagementData,MediaEngagementBypassAutoplayPolicies")
        for arg in extra_args:
            options.add_argument(arg)
        self.sandboxed = _user_namespaces_work(user, group)
        if not self.sandboxed:
            options.add_argument("--no-sandbox")
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})

        self.service = Service(executable_path=wrapper, log_path=self.log_path)
        # Selenium waits 30 s for chromedriver's port but not for Chromium itself; a start that
        # hangs beyond start_timeout is ended here, and the constructor's failure path sweeps.
        timer = threading.Timer(start_timeout, self._kill_all)
        timer.start()
        try:
            self.driver = webdriver.Chrome(service=self.service, options=options)
        finally:
            timer.cancel()
        self.driver.set_page_load_timeout(page_load_timeout)
        self.driver.set_script_timeout(script_timeout)
        if not window:
            self.resize(width, height)

    # -- the page -------------------------------------------------------------------------------

    def open(self, url):
        self.driver.get(url)

    def run(self, script, *args):
        """Runs JavaScript in the page and returns its value (`return` it)."""
        return self.driver.execute_script(script, *args)

    def run_async(self, script, *args):
        """Asynchronous JavaScript: the last argument is the callback, bounded by the script timeout."""
        return self.driver.execute_async_script(script, *args)

    def wait(self, condition, timeout=10, what="condition"):
        try:
            return WebDriverWait(self.driver, timeout, poll_frequency=0.1).until(condition)
        except TimeoutException:
            raise AssertionError("timed out after %g s waiting for %s" % (timeout, what)) from None

    def stays(self, condition, seconds, what="condition"):
        """Fails as soon as condition(driver) is false within the next seconds: for a state that
        something late (a timer, an answer still on its way) must not undo."""
        deadline = time.monotonic() + seconds
        while True:
            if not condition(self.driver):
                raise AssertionError("%s no longer holds" % what)
            if time.monotonic() >= deadline:
                return
            time.sleep(0.1)

    def wait_element(self, css, timeout=10, visible=True):
        cond = expected_conditions.visibility_of_element_located if visible else \
            expected_conditions.presence_of_element_located
        return self.wait(cond((By.CSS_SELECTOR, css)), timeout, "%s %s" % (css, "visible" if visible else "present"))

    def wait_gone(self, css, timeout=10):
        return self.wait(expected_conditions.invisibility_of_element_located((By.CSS_SELECTOR, css)), timeout,
                         css + " hidden")

    def wait_text(self, css, text, timeout=10):
        """Waits for a visible element whose text contains text; returns its whole text."""
        def found(driver):
            for element in driver.find_elements(By.CSS_SELECTOR, css):
                try:
                    if element.is_displayed() and text in element.text:
                        return element.text
                except WebDriverException:
                    pass  # replaced under us; the next poll looks again
            return False
        return self.wait(found, timeout, "%r in %s" % (text, css))

    def wait_screen(self, name, timeout=10):
        """Waits for the page's own word for what it shows (body data-screen)."""
        return self.wait(lambda d: d.execute_script("return document.body && document.body.dataset.screen") == name,
                         timeout, "screen %s (now %s)" % (name, self.screen()))

    def connection(self):
        """The page's own word for its link to the site (body data-connection)."""
        return self.run("return document.body.dataset.connection")

    def wait_connection(self, state, timeout=10):
        return self.wait(lambda d: self.connection() == state, timeout,
                         "connection %s (now %s)" % (state, self.connection()))

    def screen(self):
        try:
            return self.run("return document.body && document.body.dataset.screen")
        except WebDriverException:
            return None

    def text(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css).text

    def visible(self, css):
        return any(e.is_displayed() for e in self.driver.find_elements(By.CSS_SELECTOR, css))

    def click(self, css, timeout=10):
        """A real click (pointer events through the browser), once the element can take one."""
        element = self.wait(expected_conditions.element_to_be_clickable((By.CSS_SELECTOR, css)), timeout,
                            css + " clickable")
        element.click()

    def local_storage(self, key=None):
        """All of the page's local storage as a dict of strings, or one key's value (None when absent)."""
        if key is not None:
            return self.run("return localStorage.getItem(arguments[0])", key)
        return self.run("var o = {}; for (var i = 0; i < localStorage.length; i++) {"
                        " var k = localStorage.key(i); o[k] = localStorage.getItem(k); } return o")

    def local_storage_json(self, key):
        value = self.local_storage(key)
        return None if value is None else json.loads(value)

    def console(self):
        """What the page logged since the last call (Chromium hands each entry out once)."""
        return self.driver.get_log("browser")

    # -- the network ----------------------------------------------------------------------------

    def relay(self, port):
        """A cuttable path to a server on loopback; open the page at its port (relay.port)."""
        relay = Relay(port)
        self.relays.append(relay)
        return relay

    def set_offline(self, offline):
        """DevTools' offline switch: new requests and WebSockets fail, but it leaves a WebSocket
        that is already open untouched. Use a relay to cut an open connection."""
        self.driver.execute_cdp_cmd("Network.enable", {})
        self.driver.execute_cdp_cmd("Network.emulateNetworkConditions", {
            "offline": bool(offline), "latency": 0, "downloadThroughput": -1, "uploadThroughput": -1})

    # -- artifacts and the end ------------------------------------------------------------------

    def screenshot(self, name):
        os.makedirs(harness.ARTIFACTS, exist_ok=True)
        path = os.path.join(harness.ARTIFACTS, name + ".png")
        if not self.driver.save_screenshot(path):
            raise AssertionError("no screenshot " + name)
        return path

    def resize(self, width, height):
        """Makes the page's viewport width x height, as the page sees it on a screen of that size.
        Headless Chromium draws a frame of its own inside the window, and a window resize reaches
        the page late, so the viewport is set through DevTools, which is exact at once."""
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
        inner = self.run("return [window.innerWidth, window.innerHeight]")
        if inner != [width, height]:
            raise AssertionError("the viewport is %s, not %dx%d" % (inner, width, height))

    def _session(self):
        process = self.service.process if self.service is not None else None
        return process.pid if process is not None else None

    def _kill_all(self):
        sid = self._session()
        if sid is None:
            return
        for pid in _session_processes(sid):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass

    def close(self):
        for relay in self.relays:
            relay.close()
        self.relays = []
        if self.driver is not None:
            # A wedged chromedriver must not hold the test: quit in a thread, then the sweep.
            quitter = threading.Thread(target=self._quit, daemon=True)
            quitter.start()
            quitter.join(timeout=15)
            self.driver = None
        sid = self._session()
        self._kill_all()
        if sid is not None:
            deadline = time.monotonic() + 5
            while _session_processes(sid) and time.monotonic() < deadline:
                time.sleep(0.05)
        if self.service is not None and self.service.process is not None:
            try:
                self.service.process.kill()
            except OSError:
                pass
            try:
                self.service.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
            for stream in (self.service.process.stdin, self.service.process.stdout, self.service.process.stderr):
                if stream:
                    stream.close()
            self.service.process = None
        shutil.rmtree(self.folder, ignore_errors=True)

    def _quit(self):
        try:
            self.driver.quit()
        except Exception:
            pass  # the sweep after it ends whatever quit left

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
