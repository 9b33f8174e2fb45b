"""Deployment: the launcher and its data folder, one terminal per user and display, the control
command for business systems, the diagnostics, and a trace that never holds the password.

Real programs throughout: vantrel with the reference driver against vantrel-site on loopback,
under Xvfb with a window manager and a tray.
"""

import http.server
import json
import os
import pwd
import signal
import stat
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, HERE)
import deploylib  # noqa: E402
import e2ecase  # noqa: E402
import harness  # noqa: E402

PASSWORD = "demo123"
BUSY = "呃，设备还没有返回，请稍候再试"


def run(argv, env, cwd=None, stdin=None, timeout=90):
    return subprocess.run(argv, env=env, cwd=cwd, input=stdin, capture_output=True, text=True, timeout=timeout)


def as_nobody(argv):
    nobody = pwd.getpwnam("nobody")
    return ["setpriv", "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid, "--clear-groups"] + argv


class LauncherTest(e2ecase.E2ECase):
    """vantrel-launch: a per-user data folder as the working directory, seeded from /etc once."""

    def setUp(self):
        self.home = self.work_folder("vantrel-home-")
        self.site = os.path.join(self.home, "site-Config.ini")
        harness.write_config(self.home, 60002, dev_id=42)
        os.rename(os.path.join(self.home, "Config.ini"), self.site)
        self.env = dict(os.environ, HOME=self.home, VANTREL_SITE_CONFIG=self.site)
        for name in ("XDG_DATA_HOME", "VANTREL_TRACE", "DISPLAY"):
            self.env.pop(name, None)

    def launch_diagnose(self):
        return run([os.path.join(self.args.bin_dir, "vantrel-launch"), "--diagnose"], self.env, cwd="/")

    def test_first_start_creates_the_folder_and_copies_the_site_settings_once(self):
        data = os.path.join(self.home, ".local", "share", "vantrel")
        done = self.launch_diagnose()
        self.assertTrue(os.path.isdir(data), done.stderr)
        self.assertEqual(0o700, stat.S_IMODE(os.stat(data).st_mode))
        config = os.path.join(data, "Config.ini")
        # The terminal ran in the data folder: it read the copied settings from there.
        self.assertIn("Config.ini: " + config, done.stdout)
        self.assertIn("DevID = 42", done.stdout)
        with open(config) as f, open(self.site) as g:
            self.assertEqual(g.read(), f.read())

        # The user's own settings are never overwritten by the site's.
        with open(config, "w") as f:
            f.write("[System]\nDevID=9\n")
        self.launch_diagnose()
        with open(config) as f:
            self.assertEqual("[System]\nDevID=9\n", f.read())

    def test_xdg_data_home_and_no_site_settings(self):
        self.env["XDG_DATA_HOME"] = os.path.join(self.home, "xdg")
        os.remove(self.site)
        done = self.launch_diagnose()
        data = os.path.join(self.home, "xdg", "vantrel")
        self.assertIn("Config.ini: %s/Config.ini is missing" % data, done.stdout)
        self.assertFalse(os.path.exists(os.path.join(data, "Config.ini")))


class WsdlServer:
    """A staff service whose description names an endpoint where nothing listens."""

    def __init__(self):
        dead = harness.free_port()
        description = (
            '<?xml version="1.0" encoding="utf-8"?>'
            '<wsdl:definitions xmlns:wsdl="http://schemas.xmlsoap.org/wsdl/" '
            'xmlns:soap="http://schemas.xmlsoap.org/wsdl/soap/" xmlns:tns="http://tempuri.org/" '
            'targetNamespace="http://tempuri.org/">'
            '<wsdl:binding name="ClientInterfaceSoap" type="tns:ClientInterfaceSoap">'
            '<soap:binding transport="http://schemas.xmlsoap.org/soap/http"/>'
            '<wsdl:operation name="ClientLogin"><soap:operation soapAction="http://tempuri.org/ClientLogin"/>'
            '<wsdl:input><soap:body use="literal"/></wsdl:input></wsdl:operation></wsdl:binding>'
            '<wsdl:service name="ClientInterface"><wsdl:port name="ClientInterfaceSoap" '
            'binding="tns:ClientInterfaceSoap"><soap:address location="http://127.0.0.1:%d/API/ClientInterface.asmx"/>'
            '</wsdl:port></wsdl:service></wsdl:definitions>' % dead).encode()
        self.endpoint = "http://127.0.0.1:%d/API/ClientInterface.asmx" % dead

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/xml; charset=utf-8")
                self.send_header("Content-Length", str(len(description)))
                self.end_headers()
                self.wfile.write(description)

            def log_message(self, *args):
                pass

        self.server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.server.timeout = 5
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class DiagnoseTest(e2ecase.E2ECase):
    def setUp(self):
        self.work_folder("vantrel-diagnose-")
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.workdir)
        for name in ("VANTREL_TRACE", "VANTREL_EVALUATOR", "DISPLAY"):
            self.env.pop(name, None)

    def diagnose(self, *extra, stdin=None):
        return run([self.args.vantrel, "--diagnose"] + list(extra), self.env, cwd=self.workdir, stdin=stdin)

    def start_site_for_the_terminal(self):
        """The site, and the work folder made ready for a terminal of device 7 there."""
        site = self.start_site()
        harness.configure_terminal(self.workdir, site)
        return site

    def test_against_the_site_server_everything_passes(self):
        site = self.start_site_for_the_terminal()
        done = self.diagnose()
        self.assertEqual(0, done.returncode, done.stdout + done.stderr)
        self.assertIn("all checks passed", done.stdout)
        self.assertIn("endpoint:   http://127.0.0.1:%d/API/ClientInterface.asmx" % site.port, done.stdout)
        self.assertIn('SOAPAction: "http://tempuri.org/ClientLogin"', done.stdout)
        self.assertNotIn("FAIL", done.stdout)
        self.assertIn("Connect", site.methods())

    def test_login_reads_the_password_from_standard_input_and_never_prints_it(self):
        site = self.start_site_for_the_terminal()
        done = self.diagnose("--login", "demo", stdin=PASSWORD + "\n")
        self.assertEqual(0, done.returncode, done.stdout + done.stderr)
        self.assertIn("ok    staff login demo", done.stdout)
        self.assertIn("ok    device login demo", done.stdout)
        # The device is left as it was: the staff member went off duty again.
        self.assertEqual(["Login", "Logout"], [m for m in site.methods() if m in ("Login", "Logout")])

        wrong = self.diagnose("--login", "demo", stdin="not-" + PASSWORD + "\n")
        self.assertNotEqual(0, wrong.returncode)
        self.assertIn("FAIL  staff login demo: 用户名或密码错误！", wrong.stdout)
        for output in (done.stdout, done.stderr, wrong.stdout, wrong.stderr):
            self.assertNotIn(PASSWORD, output)

    def test_against_nothing_the_refused_connections_are_named(self):
        harness.write_config(self.workdir, harness.free_port())
        done = self.diagnose()
        self.assertNotEqual(0, done.returncode)
        self.assertIn("FAIL  staff service description: Unable to load WSDL File/Location", done.stdout)
        self.assertIn("Connection refused", done.stdout)
        # The device's side in the driver's own words, as the operator's balloon shows them.
        self.assertRegex(done.stdout, r"FAIL  communication server 127\.0\.0\.1:\d+, device 7: \S")
        self.assertIn("check(s) failed", done.stdout)

    def test_a_description_naming_a_dead_endpoint(self):
        wsdl = self.keep(WsdlServer())
        harness.write_config(self.workdir, wsdl.port)
        done = self.diagnose()
        self.assertNotEqual(0, done.returncode)
        self.assertIn("ok    staff service description", done.stdout)
        self.assertIn("endpoint:   " + wsdl.endpoint, done.stdout)
        self.assertIn("FAIL  staff service endpoint: ", done.stdout)
        self.assertIn("Connection refused", done.stdout)
        self.assertIn("URL:" + wsdl.endpoint, done.stdout)


class TerminalTest(e2ecase.E2ECase):
    """The running terminal: a second start, the control command, the socket's owner, the trace."""

    def setUp(self):
        self.runtime = harness.make_workdir("vantrel-runtime-")
        self.on_close(harness.remove_workdir, self.runtime)
        os.chmod(self.runtime, 0o700)
        self.work_folder("vantrel-deploy-")
        self.desktop = self.keep(deploylib.Desktop())
        self.site = self.start_site()
        self.trace = os.path.join(self.workdir, "trace.jsonl")
        # The control command and a second start as the first: the same runtime folder and trace.
        self.env = dict(self.desktop.env, XDG_RUNTIME_DIR=self.runtime, VANTREL_TRACE=self.trace)

    def start(self):
        self.terminal = self.start_terminal(self.desktop, self.site, env={"XDG_RUNTIME_DIR": self.runtime},
                                            trace=True)
        return self.desktop.wait_window("用户登录")

    def socket_path(self):
        return os.path.join(self.runtime, "vantrel-%d-%s.sock" % (os.geteuid(), self.desktop.display.lstrip(":")))

    def ctl(self, *args, env=None, user=None):
        argv = [self.args.vantrel, "--ctl"] + list(args)
        return run(as_nobody(argv) if user == "nobody" else argv, env or self.env)

    def login(self):
        self.terminal.login("demo", PASSWORD)
        self.site.wait_method("Login", timeout=20)
        harness.wait_for(lambda: "on_duty=yes" in self.ctl("status").stdout, timeout=10, what="on duty")

    def panel_visible(self):
        return bool(self.desktop.find_windows(name="Vantrel"))

    def test_second_start_comes_to_the_front_and_ends(self):
        dialog = self.start()
        # While the login dialog is open, that dialog is brought back, also from a minimized state.
        self.desktop.run(["xdotool", "windowminimize", "--sync", dialog])
        harness.wait_for(lambda: not self.desktop.find_window(name="用户登录"), what="the dialog minimized")
        second = run([self.args.vantrel], self.env, cwd=self.workdir, timeout=30)
        self.assertEqual(0, second.returncode, second.stderr)
        self.assertIn("already running", second.stderr)
        harness.wait_for(lambda: self.desktop.find_windows(name="用户登录") == [dialog], what="the dialog back")
        harness.wait_for(lambda: self.desktop.active_window() == dialog, timeout=5, what="the dialog in front")
        self.assertEqual(1, self.site.methods().count("Connect"), "the second start touched the device")

        self.login()
        harness.wait_for(self.panel_visible, what="the panel")
        self.desktop.run(["xdotool", "search", "--onlyvisible", "--name", "^Vantrel$", "windowminimize"])
        harness.wait_for(lambda: not self.panel_visible(), what="the panel in the tray")
        second = run([self.args.vantrel], self.env, cwd=self.workdir, timeout=30)
        self.assertEqual(0, second.returncode, second.stderr)
        harness.wait_for(self.panel_visible, what="the panel back in front")
        self.assertEqual(1, self.site.methods().count("Connect"))
        self.assertTrue(self.terminal.running())

    def test_control_command_runs_the_buttons(self):
        self.start()
        refused = self.ctl("appraise")
        self.assertEqual(1, refused.returncode)
        self.assertIn("not logged on", refused.stderr)
        self.assertIn("on_duty=no", self.ctl("status").stdout)
        self.login()

        status = self.ctl("status")
        self.assertEqual(0, status.returncode)
        for line in ("on_duty=yes", "login=demo", "work_no=A1024", "paused=no", "busy=no"):
            self.assertIn(line, status.stdout.splitlines())

        done = self.ctl("appraise")
        self.assertEqual(0, done.returncode, done.stderr)
        self.site.wait_method("Appraise")
        again = self.ctl("appraise")
        self.assertEqual(1, again.returncode)
        self.assertEqual(BUSY, again.stderr.strip())
        self.assertIn("busy=yes", self.ctl("status").stdout)
        time.sleep(0.5)
        self.assertEqual(1, self.site.methods().count("Appraise"), "the busy guard let a call through")

        time.sleep(3.2)
        self.site.fault(method="Welcome", code=1, text="设备忙，请稍后", times=1)
        failed = self.ctl("welcome")
        self.assertEqual(1, failed.returncode)
        self.assertEqual("设备忙，请稍后", failed.stderr.strip())
        # A failure whose text is "null" shows no balloon, and is still no success.
        time.sleep(3.2)
        self.site.fault(method="Welcome", code=1, text="null", times=1)
        failed = self.ctl("welcome")
        self.assertEqual(1, failed.returncode)
        self.assertEqual("null", failed.stderr.strip())

        time.sleep(3.2)
        too_long = self.ctl("notice", "--mode", "display", "一二三四五六七八九十一二三四五六")
        self.assertEqual(1, too_long.returncode)
        self.assertIn("通知内容最大长度不超过30个字符", too_long.stderr)
        sent = self.ctl("notice", "--mode", "voice", "一二三四五六七八九十一二三四五")
        self.assertEqual(0, sent.returncode, sent.stderr)
        notice = self.site.calls("Notice")
        self.assertEqual(1, len(notice))
        self.assertEqual({"mode": 1, "text": "一二三四五六七八九十一二三四五"}, notice[0])

        time.sleep(3.2)
        self.assertEqual(0, self.ctl("pause").returncode)
        self.assertIn("paused=yes", self.ctl("status").stdout)
        self.assertEqual(1, self.ctl("pause").returncode, "pause while paused")
        self.assertEqual(0, self.ctl("resume").returncode)
        self.assertIn("paused=no", self.ctl("status").stdout)
        self.assertEqual(2, self.ctl("appraise", "extra").returncode)

    def test_the_socket_is_this_users_alone(self):
        self.start()
        path = self.socket_path()
        harness.wait_for(lambda: os.path.exists(path), what="the socket")
        info = os.stat(self.runtime)
        self.assertEqual(os.geteuid(), info.st_uid)
        self.assertEqual(0o700, stat.S_IMODE(info.st_mode))

        probe = ("import socket,sys\n"
                 "s=socket.socket(socket.AF_UNIX); s.settimeout(5)\n"
                 "try:\n s.connect(sys.argv[1])\nexcept OSError as e:\n print('connect:', e.errno); sys.exit(0)\n"
                 "try:\n s.sendall(b'{\"command\":\"status\"}\\n')\nexcept OSError:\n pass\n"
                 "print('reply:', s.recv(4096).decode())\n")
        if os.geteuid() != 0:
            self.skipTest("another user can only be played by root")
        # The folder keeps other users out.
        blocked = run(as_nobody(["/usr/bin/python3", "-c", probe, path]), self.env)
        self.assertIn("connect: 13", blocked.stdout, blocked.stderr)
        # The control command of another user finds no terminal of its own and touches nothing.
        theirs = self.ctl("status", user="nobody")
        self.assertEqual(3, theirs.returncode, theirs.stderr)

        # Even with the folder opened up, the terminal refuses a peer of another user.
        os.chmod(self.runtime, 0o755)
        os.chmod(path, 0o777)
        try:
            refused = run(as_nobody(["/usr/bin/python3", "-c", probe, path]), self.env)
        finally:
            os.chmod(self.runtime, 0o700)
        self.assertIn("reply:", refused.stdout, refused.stderr)
        self.assertIn("refused", refused.stdout)
        self.assertNotIn("onDuty", refused.stdout)

    def test_a_whole_session_leaves_no_password_in_any_file(self):
        self.start()
        self.login()
        self.assertEqual(0, self.ctl("welcome").returncode)
        time.sleep(3.2)
        self.assertEqual(0, self.ctl("notice", "请稍候").returncode)
        self.terminal.proc.send_signal(signal.SIGTERM)
        self.assertEqual(0, self.terminal.wait_exit(timeout=20))
        self.site.wait_method("Logout")

        with open(self.trace, encoding="utf-8") as f:
            lines = [json.loads(line) for line in f]
        methods = [line.get("method") for line in lines if line["kind"] == "control"]
        for method in ("Connect", "Login", "Welcome", "Notice", "Logout"):
            self.assertIn(method, methods)
        login = [line for line in lines if line.get("method") == "Login"][0]
        self.assertEqual(["demo"], login["arguments"])
        self.assertTrue(any(line["kind"] == "http" and line["url"].endswith("?WSDL") for line in lines))

        written = []
        for folder in (self.workdir, self.runtime):
            for root, _, files in os.walk(folder):
                written += [os.path.join(root, name) for name in files]
        self.assertIn(self.trace, written)
        for path in written:
            if stat.S_ISSOCK(os.lstat(path).st_mode):
                continue
            with open(path, "rb") as f:
                self.assertNotIn(PASSWORD.encode(), f.read(), path)


if __name__ == "__main__":
    e2ecase.main("--vantrel", "--site", "--bin-dir")
