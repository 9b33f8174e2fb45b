"""The fault matrix against the real terminal, driver and vantrel-site: the server killed and
restarted on its port, a late answer, garbage and oversized replies on the device channel and on
the staff service, a read-only working directory at a settings save, SIGKILL during saves, and
SIGTERM on duty.

The desktop has no tray, so that every balloon is a window of its own ("Vantrel 提示") that can
be seen from outside. The password is typed through XTEST: it is on no command line."""

import http.client
import http.server
import os
import random
import signal
import socketserver
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
import deviceclient  # noqa: E402
import e2ecase  # noqa: E402
import harness  # noqa: E402
from xkeys import KeyInput  # noqa: E402

USER = "demo"
SECRET = os.environ.get("VANTREL_DEMO_PASSWORD", "demo123")
WELCOME_KEY = 0x4074  # Ctrl+F5
BALLOON = "Vantrel 提示"
DEVICE_TIMEOUT_S = 5.0


class FaultProxy:
    """Sits between the terminal and vantrel-site on loopback and spoils staff service replies on
    demand; every other request goes through unchanged, Host header included, so that the
    description names the proxy as the endpoint, and every other reply with the site's MAC of a
    device call."""

    HUGE_BYTES = 64 * 1024 * 1024

    def __init__(self, upstream_port):
        self.mode = None
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            timeout = 15

            def log_message(self, *args):
                pass

            def do_GET(self):
                self.relay()

            def do_POST(self):
                self.relay()

            def relay(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else None
                staff = self.path.lower().startswith("/api/clientinterface.asmx")
                is_wsdl = staff and self.command == "GET"
                mode = proxy.mode
                if staff and mode == "wsdl-garbage" and is_wsdl:
                    return self.reply(200, b"\x00\xff<wsdl:definitions <<< not xml", "text/xml")
                if staff and mode == "soap-garbage" and not is_wsdl:
                    return self.reply(200, b"<?xml version=\"1.0\"?><soap:Envelope>\x01garbage", "text/xml")
                if staff and mode == "soap-huge" and not is_wsdl:
                    return self.stream_huge()
                upstream = http.client.HTTPConnection("127.0.0.1", upstream_port, timeout=15)
                headers = {k: v for k, v in self.headers.items() if k.lower() not in ("connection", "content-length")}
                upstream.request(self.command, self.path, body=body, headers=headers)
                answer = upstream.getresponse()
                data = answer.read()
                upstream.close()
                mac = answer.getheader(deviceclient.MAC_HEADER)
                self.reply(answer.status, data, answer.getheader("Content-Type", "application/octet-stream"),
                           {deviceclient.MAC_HEADER: mac} if mac else {})

            def reply(self, status, data, content_type, headers=None):
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                for name, value in (headers or {}).items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Connection", "close")
                self.end_headers()
                try:
                    self.wfile.write(data)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the terminal stopped reading an oversized reply
                self.close_connection = True

            def stream_huge(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/xml; charset=utf-8")
                self.send_header("Content-Length", str(FaultProxy.HUGE_BYTES))
                self.send_header("Connection", "close")
                self.end_headers()
                chunk = b"<x>" + b"y" * 65533
                try:
                    for _ in range(FaultProxy.HUGE_BYTES // len(chunk)):
                        self.wfile.write(chunk)
                except (BrokenPipeError, ConnectionResetError):
                    pass
                self.close_connection = True

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class TerminalCase(e2ecase.E2ECase):
    """A desktop without a tray, vantrel-site, and the terminal in a working directory of its own."""

    def setUp(self):
        self.work_folder("vantrel-faults-")
        # A test may leave the folder read-only.
        self.on_close(os.chmod, self.workdir, 0o700)
        self.desktop = self.start_desktop(tray=False)
        self.keys = self.keep(KeyInput(self.desktop.display))
        self.site = self.start_site()

    def start(self, port=None, argv_prefix=(), config=True):
        binary = self.args.vantrel
        if argv_prefix:
            # harness.Terminal runs one binary; a wrapper script puts the prefix in front.
            binary = self.workdir.rstrip("/") + "-run"
            with open(binary, "w") as f:
                f.write("#!/bin/sh\nexec %s %s \"$@\"\n" % (" ".join(argv_prefix), self.args.vantrel))
            os.chmod(binary, 0o755)
            self.addCleanup(os.remove, binary)
        self.terminal = self.start_terminal(self.desktop, self.site, port=port, hotkeys={"Welcom": WELCOME_KEY},
                                            config=config, binary=binary)
        return self.desktop.wait_window(name="用户登录", timeout=20)

    def submit_login(self, dialog, first=True):
        self.desktop.activate(dialog)
        time.sleep(0.2)
        if first:
            self.keys.type(USER)
            self.keys.combo("Return")
            time.sleep(0.1)
            self.keys.type(SECRET)
        self.keys.combo("Return")

    def login(self):
        dialog = self.start()
        self.submit_login(dialog)
        self.wait_panel()

    def wait_panel(self):
        harness.wait_for(lambda: not self.desktop.find_window(name="用户登录") and self.desktop.find_window(
            name="Vantrel"), timeout=20, what="the main panel")
        self.site.wait_method("Login")

    def wait_error_box(self, dialog):
        """An error box over the still open login dialog; closes it and checks the program lives."""
        box = harness.wait_for(lambda: self.desktop.find_window(name="用户登录") and self.desktop.find_window(
            name="Vantrel"), timeout=15, what="the error box")
        self.assertTrue(self.terminal.running())
        self.desktop.key("Return", window=box)
        harness.wait_for(lambda: not self.desktop.find_window(name="Vantrel"), timeout=10, what="the box to close")
        self.assertTrue(self.terminal.running())
        return dialog

    def welcome_count(self, site=None):
        return (site or self.site).methods().count("Welcome")

    def press_welcome(self):
        return self.keys.combo("Control_L", "F5")


class ServerFaults(TerminalCase):
    def test_server_killed_then_restarted_on_the_same_port_and_data(self):
        self.login()
        port = self.site.port
        self.site.proc.kill()
        self.site.proc.wait(timeout=5)

        # While the server is gone an action fails at once with a balloon, the program lives.
        sent = self.press_welcome()
        self.desktop.wait_window(name=BALLOON, timeout=DEVICE_TIMEOUT_S + 3)
        self.assertLess(time.time() - sent, DEVICE_TIMEOUT_S + 3)
        self.assertTrue(self.terminal.running())

        self.site.close()
        self.site = self.start_site(port=port, record_name="site-record-2.jsonl")
        time.sleep(3.3)  # past the busy guard of the failed action
        harness.wait_for(lambda: not self.desktop.find_window(name=BALLOON), timeout=15, what="the balloon to go")
        self.press_welcome()
        # Sessions are kept in the site's database: the restarted server knows this one.
        self.site.wait_method("Welcome", timeout=DEVICE_TIMEOUT_S + 2)
        time.sleep(0.5)
        self.assertEqual(["Welcome"], self.site.methods())
        self.assertIsNone(self.desktop.find_window(name=BALLOON))

        # A server that has lost its sessions refuses the next Welcome; the driver opens a session,
        # logs in again and repeats the call, and the staff member notices nothing.
        self.site.post("/test/forget-sessions", {})
        time.sleep(3.3)  # past the busy guard
        self.press_welcome()
        self.site.wait_method("Welcome", count=3, timeout=DEVICE_TIMEOUT_S + 2)
        self.assertEqual(["Welcome", "Welcome", "Connect", "Login", "Welcome"], self.site.methods())
        time.sleep(0.5)
        self.assertIsNone(self.desktop.find_window(name=BALLOON))

    def test_late_answer_fails_within_the_bound_and_the_panel_stays_responsive(self):
        self.login()
        panel = self.desktop.find_window(name="Vantrel")
        self.site.post("/test/fault", {"method": "Welcome", "delay_ms": 9000, "times": 1})
        self.desktop.move_mouse(1000, 700)
        sent = self.press_welcome()
        self.site.wait_method("Welcome", timeout=5)
        self.desktop.wait_window(name=BALLOON, timeout=DEVICE_TIMEOUT_S + 4)
        waited = time.time() - sent
        self.assertGreater(waited, DEVICE_TIMEOUT_S - 0.5)
        self.assertLess(waited, DEVICE_TIMEOUT_S + 3)

        # Right after: hovering a small button shows its large picture.
        x, y, _, _ = self.desktop.geometry(panel)
        before = self.panel_pixels(panel)
        self.desktop.move_mouse(x + 30 + 48, y + 163 + 33)
        harness.wait_for(lambda: self.panel_pixels(panel) != before, timeout=2, interval=0.05,
                         what="the hover picture")
        self.assertTrue(self.terminal.running())

    def panel_pixels(self, window):
        return subprocess.run(["import", "-window", window, "rgb:-"], env=self.desktop.env, capture_output=True,
                              timeout=10).stdout

    def test_sigterm_on_duty_goes_off_duty_and_ends(self):
        self.login()
        self.terminal.proc.send_signal(signal.SIGTERM)
        self.assertEqual(0, self.terminal.wait_exit(timeout=DEVICE_TIMEOUT_S + 5))
        self.assertIn("Logout", self.site.methods())


class BadReplies(TerminalCase):
    def test_garbage_and_oversized_replies_show_an_error_box_and_the_program_lives_on(self):
        self.proxy = self.keep(FaultProxy(self.site.port))
        dialog = self.start(port=self.proxy.port)
        cases = [
            ("device garbage", {"method": "Login", "garbage": True, "times": 1}, None),
            ("device oversized", {"method": "Login", "huge": 8 * 1024 * 1024, "times": 1}, None),
            ("description garbage", None, "wsdl-garbage"),
            ("staff reply garbage", None, "soap-garbage"),
            ("staff reply oversized", None, "soap-huge"),
        ]
        first = True
        for name, device_fault, proxy_mode in cases:
            with self.subTest(name):
                if device_fault:
                    self.site.post("/test/fault", device_fault)
                self.proxy.mode = proxy_mode
                self.submit_login(dialog, first=first)
                first = False
                self.wait_error_box(dialog)
        self.proxy.mode = None
        self.submit_login(dialog, first=False)
        self.wait_panel()


class FileFaults(TerminalCase):
    # Any successful save would rewrite these spellings ("DevID = 0x7" becomes "DevID=7").
    CONFIG = ("[System]\nDevID = 0x7\n[Server]\nIP = 127.0.0.1\nPort = %d\n[HotKey]\nAppraise=0\nWelcom=0\n"
              "Notice=0\nPause=0\n; kept\n")

    def test_settings_save_in_a_read_only_directory_keeps_the_old_file(self):
        path = os.path.join(self.workdir, "Config.ini")
        content = (self.CONFIG % self.site.port).encode()
        with open(path, "wb") as f:
            f.write(content)
        open(os.path.join(self.workdir, "vantrel.log"), "w").close()
        os.chmod(self.workdir, 0o555)
        # root ignores directory modes; without CAP_DAC_OVERRIDE it does not.
        prefix = ("setpriv", "--bounding-set=-dac_override,-dac_read_search,-fowner") if os.geteuid() == 0 else ()
        dialog = self.start(argv_prefix=prefix, config=False)
        self.desktop.activate(dialog)
        # The settings button is the last in the tab order: name, password, log in, settings.
        for _ in range(3):
            self.keys.combo("Tab")
        self.keys.combo("space")
        settings = self.desktop.wait_window(name="参数设置")
        x, y, _, _ = self.desktop.geometry(settings)
        self.desktop.click(x + 157 + 37, y + 168 + 12)
        box = self.desktop.wait_window(name="Vantrel")
        self.desktop.key("Return", window=box)
        time.sleep(0.5)
        self.assertTrue(self.terminal.running())
        with open(path, "rb") as f:
            self.assertEqual(content, f.read())
        self.assertEqual(["Config.ini"], sorted(n for n in os.listdir(self.workdir) if n.startswith("Config")))
        # A save that failed is not reported as done: the dialog stays open with its values.
        self.assertIsNotNone(self.desktop.find_window(name="参数设置"))


class KilledDuringSave(e2ecase.E2ECase):
    """A program that saves Config.ini in a loop, SIGKILLed at random moments: the file is always
    one complete set of values and keeps what it held besides them."""

    KEPT = "[Notes]\n" + "".join("line%d=%s\n" % (i, "z" * 60) for i in range(2000))

    def test_file_is_always_complete(self):
        workdir = self.work_folder("vantrel-saveloop-")
        path = os.path.join(workdir, "Config.ini")
        with open(path, "w", encoding="utf-8") as f:
            f.write(self.KEPT)
        rng = random.Random(20240601)
        for round_ in range(30):
            proc = subprocess.Popen([self.args.save_loop], cwd=workdir, stdout=subprocess.PIPE, text=True)
            self.assertEqual("ready", proc.stdout.readline().strip())
            time.sleep(rng.uniform(0, 0.05))
            proc.kill()
            proc.wait(timeout=5)
            with open(path, encoding="utf-8") as f:
                text = f.read()
            with self.subTest(round=round_):
                self.assertTrue(text.startswith(self.KEPT), "the kept section is damaged")
                values = dict(line.split("=", 1) for line in text[len(self.KEPT):].splitlines() if "=" in line)
                sets = [{"DevID": str(100 + i), "IP": ("a", "b")[i] * 4000, "Port": str(60000 + i),
                         "Appraise": str(0x4070 + i), "Welcom": str(0x4071 + i), "Notice": str(0x4072 + i),
                         "Pause": str(0x4073 + i)} for i in (0, 1)]
                self.assertIn(values, sets)
        leftovers = [n for n in os.listdir(workdir) if n != "Config.ini"]
        # A temporary file may be left by a kill between its creation and the rename; it is
        # never the settings file and the next save replaces the settings file regardless.
        self.assertTrue(all(n.startswith("Config.ini") for n in leftovers), leftovers)


if __name__ == "__main__":
    e2ecase.main("--vantrel", "--site", "--save-loop")
