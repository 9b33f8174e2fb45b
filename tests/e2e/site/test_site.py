#!/usr/bin/python3
"""vantrel-site end to end: its administrator's commands, its refusals, what it keeps.

Everything runs on loopback and in temporary folders; every wait is bounded.
"""

import concurrent.futures
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import e2ecase  # noqa: E402
import harness  # noqa: E402
from deviceclient import DeviceClient, on_duty  # noqa: E402

DEV_ID = 31
NEW_SECRET = "Zhao#2026"
PHOTO = os.path.join(harness.DEMO_PHOTOS, "wangfang.jpg")


def status_of(port, path, body=None, headers=None):
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path),
                                     data=None if body is None else json.dumps(body).encode(),
                                     headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=10) as reply:
            return reply.status
    except urllib.error.HTTPError as e:
        return e.code


def trace_texts(terminal):
    if not os.path.exists(terminal.trace):
        return []
    with open(terminal.trace, encoding="utf-8") as f:
        return [json.loads(line).get("text") for line in f if '"notification"' in line]


class StaffAtTheTerminal(e2ecase.E2ECase):
    """Staff added with `staff add` log on at the real terminal; refusals reach the staff member."""

    @classmethod
    def setUpClass(cls):
        cls.work_folder("vantrel-site-e2e-")
        cls.desktop = cls.start_desktop()
        cls.site = cls.start_site(extra=("--login-failures", "3"), open_devices=False)
        added = cls.site.command("staff", "add", "zhao", "--work-no", "B2001", "--name", "赵六", "--dept",
                                 "对公业务部", "--dept-code", "D09", "--branch", "0102", "--photo", PHOTO,
                                 stdin=NEW_SECRET + "\n")
        assert added.returncode == 0, added.stderr
        assert NEW_SECRET not in added.stdout + added.stderr
        registered = cls.site.command("device", "add", str(DEV_ID), "--name", "31号窗口")
        assert registered.returncode == 0, registered.stderr

    def start(self):
        """A terminal of this test's, in the class's folder."""
        return self.start_terminal(self.desktop, self.site, dev_id=DEV_ID, trace=True)

    def test_1_a_new_staff_member_logs_on_with_the_photo(self):
        terminal = self.start()
        terminal.login("zhao", NEW_SECRET)
        panel = terminal.panel()
        self.site.wait_calls("Login")
        harness.wait_for(lambda: any(r.get("path") == "/photos/B2001.jpg" and r.get("found")
                                     for r in self.site.records()), timeout=10, what="the photo fetched")
        panel.screenshot("site-new-staff-on-duty")
        with self.site.database() as db:
            state = db.execute("SELECT duty_login, duty_name, duty_dept_name, duty_branch FROM device_state "
                               "WHERE dev=?", (DEV_ID,)).fetchone()
        self.assertEqual(("zhao", "赵六", "对公业务部", "0102"), tuple(state))
        terminal.close()

    def test_2_disabled_account_and_throttle_texts_reach_the_staff_member(self):
        self.assertEqual(0, self.site.command("staff", "disable", "zhao").returncode)
        terminal = self.start()
        terminal.login("zhao", NEW_SECRET)
        harness.wait_for(lambda: "账号已停用，请联系管理员" in " ".join(t or "" for t in trace_texts(terminal)),
                         timeout=15, what="the disabled account's text")
        self.desktop.screenshot("site-disabled-account")
        terminal.close()

        # Wrong passwords for one login at one address: past the free ones, even the right one
        # from there waits.
        wsdl = "http://127.0.0.1:%d/API/ClientInterface.asmx" % self.site.port
        envelope = ('<?xml version="1.0" encoding="utf-8"?><soap:Envelope '
                    'xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"><soap:Body>'
                    '<ClientLogin xmlns="http://tempuri.org/"><DevID>1</DevID><UserID>wangfang</UserID>'
                    '<UserPSW>%s</UserPSW></ClientLogin></soap:Body></soap:Envelope>')

        def login(secret):
            request = urllib.request.Request(wsdl, data=(envelope % secret).encode(), headers={
                "Content-Type": "text/xml; charset=utf-8", "SOAPAction": '"http://tempuri.org/ClientLogin"'})
            try:
                with urllib.request.urlopen(request, timeout=10) as reply:
                    return reply.read().decode()
            except urllib.error.HTTPError as e:
                return e.read().decode()

        for _ in range(4):
            self.assertIn("<ClientLoginResponse", login("wrong"))
        self.assertIn("登录失败次数过多，请稍后再试", login("wang123"))
        terminal = self.start()
        terminal.login("wangfang", "wang123")
        harness.wait_for(lambda: "登录失败次数过多，请稍后再试" in " ".join(t or "" for t in trace_texts(terminal)),
                         timeout=15, what="the throttle's text")
        terminal.close()


SOAP_LOGIN = ('<?xml version="1.0" encoding="utf-8"?><soap:Envelope '
              'xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"><soap:Body>'
              '<ClientLogin xmlns="http://tempuri.org/"><DevID>%d</DevID><UserID>%s</UserID>'
              '<UserPSW>%s</UserPSW></ClientLogin></soap:Body></soap:Envelope>')
THROTTLED = "登录失败次数过多，请稍后再试"


class GuessersWaitAndNobodyElseDoes(e2ecase.E2ECase):
    """Failed logins delay the guesser's next attempt for that name from that address; the member
    at another address, behind the same balancer, logs on at once. Both doors, one count."""

    PASSWORD = "Zhang-2026"

    @classmethod
    def setUpClass(cls):
        cls.work_folder("vantrel-site-guess-")
        # The loopback peer is the proxy: X-Forwarded-For names each client.
        cls.site = cls.start_site(extra=("--trusted-proxy", "127.0.0.1"))
        added = cls.site.command("staff", "add", "zhangsan", "--work-no", "C3001", "--name", "张三", "--dept",
                                 "个人业务部", stdin=cls.PASSWORD + "\n")
        assert added.returncode == 0, added.stderr

    def soap(self, login, password, client):
        """ClientLogin as the staff service's clients send it: ok, refused or the fault's text."""
        request = urllib.request.Request(
            "http://127.0.0.1:%d/API/ClientInterface.asmx" % self.site.port,
            data=(SOAP_LOGIN % (1, login, password)).encode(),
            headers={"Content-Type": "text/xml; charset=utf-8", "SOAPAction": '"http://tempuri.org/ClientLogin"',
                     "X-Forwarded-For": client})
        try:
            with urllib.request.urlopen(request, timeout=10) as reply:
                body = reply.read().decode()
        except urllib.error.HTTPError as e:
            body = e.read().decode()
        if "<ClientLoginResult>" in body:
            return "ok"
        if "<ClientLoginResponse" in body:
            return "refused"
        return THROTTLED if THROTTLED in body else body

    def device(self, login, password, client):
        """The device's Login, as the driver sends it: ok, refused or the refusal's text."""
        reply = DeviceClient(self.site.port, 61, forwarded_for=client).call(
            "Login", {"login": login, "password": password})
        if reply["code"] == 0:
            return "ok"
        return "refused" if reply["text"] == "登录账号或密码错误" else reply["text"]

    def test_six_wrong_from_one_address_then_the_right_one_from_another(self):
        for door in (self.soap, self.device):
            with self.subTest(door.__name__):
                tried = [door("zhangsan", "guess-%d" % i, "10.1.1.1") for i in range(6)]
                self.assertEqual(["refused"] * 6, tried)
                self.assertEqual("ok", door("zhangsan", self.PASSWORD, "10.1.1.2"))
                # The guesser's seventh try waits, whatever it holds; the answer comes at once.
                self.assertEqual(THROTTLED, door("zhangsan", "guess-6", "10.1.1.1"))
                self.assertEqual(THROTTLED, door("zhangsan", self.PASSWORD, "10.1.1.1"))
                # Others behind the guesser's address are not held up.
                self.assertEqual("ok", door(harness.DEMO_LOGIN, harness.DEMO_PASSWORD, "10.1.1.1"))
                # A delay, not a lock-out: once it has passed the right password works from there
                # too, and clears the count for the other door.
                self.site.post("/test/clock", {"advance_ms": 30000})
                self.assertEqual("ok", door("zhangsan", self.PASSWORD, "10.1.1.1"))

    def test_a_name_that_is_no_accounts_is_never_written_as_typed(self):
        typed = "Typed-Secret-417"
        self.assertEqual("refused", self.soap(typed, "x", "10.2.2.2"))
        self.assertEqual("refused", self.device(typed, "x", "10.2.2.3"))
        self.site.post("/test/flush", {})
        with open(os.path.join(self.workdir, "site.log"), encoding="utf-8", errors="replace") as log:
            written = log.read()
        self.assertIn('"(unknown)"', written)
        with self.site.database() as db:
            for table in ("call_events", "login_attempts"):
                for row in db.execute("SELECT * FROM %s" % table):
                    self.assertNotIn(typed, str(tuple(row)), table)
        self.assertNotIn(typed, written)


class DeviceProtocol(e2ecase.E2ECase):
    """The device side without a terminal: registration, the password on the device's Login."""

    def setUp(self):
        self.work_folder("vantrel-site-dev-")
        self.site = self.start_site(open_devices=False)

    def test_registration_and_the_device_login_password(self):
        device = DeviceClient(self.site.port, 44, connect=False)
        self.assertEqual({"code": 7, "text": "设备未登记：44"}, device.connect())
        self.assertEqual(0, self.site.command("device", "add", "44").returncode)
        self.assertEqual(0, device.connect()["code"])
        cases = [
            ({"login": "demo", "password": "demo124"}, 8, "登录账号或密码错误"),
            ({"login": "nobody", "password": "x"}, 8, "登录账号或密码错误"),
            ({"login": "lisi", "password": "lisi123"}, 8, "账号已停用"),
            ({"login": "demo", "password": "demo123"}, 0, None),
        ]
        for body, code, text in cases:
            reply = device.call("Login", body)
            self.assertEqual((code, text), (reply["code"], reply["text"]), body["login"])
        # Nobody was put on duty by a refused login; each call event names who was on duty after it.
        self.assertEqual(0, device.call("Welcome", {"arg": 0})["code"])
        self.site.post("/test/flush", {})
        with self.site.database() as db:
            self.assertEqual("demo", db.execute("SELECT duty_login FROM device_state WHERE dev=44").fetchone()[0])
            events = [tuple(row) for row in db.execute(
                "SELECT method, code, staff_login FROM call_events WHERE dev=44 ORDER BY id")]
        self.assertEqual([("Connect", 7, ""), ("Connect", 0, ""), ("Login", 8, ""), ("Login", 8, ""),
                          ("Login", 8, ""), ("Login", 0, "demo"), ("Welcome", 0, "demo")], events)

        # A removed device's terminal is refused at once, also with the session it had.
        self.assertEqual(0, self.site.command("device", "remove", "44").returncode)
        self.assertEqual(3, device.call("Welcome", {"arg": 0})["code"])
        self.assertEqual(7, device.connect()["code"])

    def test_hooks_answer_direct_loopback_requests_only(self):
        self.assertEqual(200, status_of(self.site.port, "/test/state"))
        self.assertEqual(403, status_of(self.site.port, "/test/state", headers={"X-Forwarded-For": "127.0.0.1"}))
        self.assertEqual(403, status_of(self.site.port, "/test/state", headers={"Forwarded": "for=127.0.0.1"}))
        # Without --test-hooks there are none, from anywhere.
        plain = self.start_site(record_name="plain.jsonl", data=os.path.join(self.workdir, "plain"),
                                test_hooks=False)
        self.assertEqual(404, status_of(plain.port, "/test/state"))
        self.assertEqual(404, status_of(plain.port, "/test/rate", {"dev": 1, "rating": 1}))


class DirectoryCommands(e2ecase.E2ECase):
    """The staff commands on a data folder of their own: an import changes only what its file
    names."""

    def setUp(self):
        self.work_folder("vantrel-site-dir-")
        self.data = os.path.join(self.workdir, "data")

    def command(self, *args, stdin=None):
        return subprocess.run([self.args.site] + list(args) + ["--data", self.data], input=stdin,
                              capture_output=True, text=True, timeout=60)

    def csv(self, name, text):
        path = os.path.join(self.workdir, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def member(self, login):
        listed = self.command("staff", "list")
        self.assertEqual(0, listed.returncode, listed.stderr)
        with sqlite3.connect("file:%s?mode=ro" % os.path.join(self.data, "site.db"), uri=True, timeout=10) as db:
            db.row_factory = sqlite3.Row
            return dict(db.execute("SELECT work_no, name, dept_code, dept_name, branch, star, sex, phone, enabled "
                                   "FROM staff WHERE login = ?", (login,)).fetchone())

    def test_an_import_of_some_columns_keeps_the_others(self):
        added = self.command("staff", "add", "zhangsan", "--work-no", "A001", "--name", "张三", "--dept",
                             "个人业务部", "--dept-code", "D01", "--branch", "0101", "--star", "4", "--sex", "男",
                             "--phone", "138 0000 0000", "--disabled", stdin="\n")
        self.assertEqual(0, added.returncode, added.stderr)
        before = self.member("zhangsan")
        imported = self.command("staff", "import", self.csv("names.csv", "login,work_no,name\nzhangsan,A009,张三丰\n"))
        self.assertEqual(0, imported.returncode, imported.stderr)
        self.assertEqual(dict(before, work_no="A009", name="张三丰"), self.member("zhangsan"))
        # A column that is named sets its field, also to empty.
        imported = self.command("staff", "import", self.csv("star.csv", "login,work_no,name,star,phone\n"
                                                                         "zhangsan,A009,张三丰,,\n"))
        self.assertEqual(0, imported.returncode, imported.stderr)
        self.assertEqual(dict(before, work_no="A009", name="张三丰", star=0, phone=""), self.member("zhangsan"))

    def test_a_department_code_names_one_department_on_every_path(self):
        def staff(login, work_no, dept, code):
            done = self.command("staff", "add", login, "--work-no", work_no, "--name", login, "--dept", dept,
                                "--dept-code", code, stdin="\n")
            self.assertEqual(0, done.returncode, done.stderr)
        staff("zhangsan", "A001", "个人业务部", "D01")
        staff("wangfang", "A002", "公司业务部", "D02")
        before = self.member("zhangsan")
        refused = self.command("staff", "edit", "zhangsan", "--dept", "个人业务部", "--dept-code", "D02")
        self.assertEqual(1, refused.returncode)
        self.assertIn("department code D02 is 公司业务部, not 个人业务部", refused.stderr)
        refused = self.command("staff", "import", self.csv("clash.csv", "login,work_no,name,dept_code,dept_name\n"
                                                                        "lisi,A003,李四,D01,个人业务部\n"
                                                                        "zhangsan,A001,张三,D02,个人业务部\n"))
        self.assertEqual(1, refused.returncode)
        self.assertIn("line 3: dept_code D02 is 公司业务部, not 个人业务部", refused.stderr)
        self.assertEqual(before, self.member("zhangsan"))
        # The code alone moves the member, under the list's name; a rename reaches its staff.
        moved = self.command("staff", "edit", "zhangsan", "--dept-code", "D02")
        self.assertEqual(0, moved.returncode, moved.stderr)
        self.assertEqual("公司业务部", self.member("zhangsan")["dept_name"])
        self.assertEqual(0, self.command("dept", "edit", "D02", "--name", "对公业务部").returncode)
        self.assertEqual("对公业务部", self.member("zhangsan")["dept_name"])
        self.assertIn("D02          对公业务部", self.command("dept", "list").stdout)

        # Branches: every code in use is one; a code names one branch.
        self.assertEqual(0, self.command("branch", "add", "0102", "--name", "城西支行").returncode)
        refused = self.command("branch", "add", "0102", "--name", "城东支行")
        self.assertEqual(1, refused.returncode)
        self.assertIn("branch code 0102 is 城西支行 already", refused.stderr)
        self.assertEqual(0, self.command("branch", "edit", "0102", "--name", "城东支行").returncode)
        self.assertIn("0102         城东支行", self.command("branch", "list").stdout)


class RatingsSurviveAKill(e2ecase.E2ECase):
    """kill -9 during a burst of ratings: every acknowledged one is stored, none twice, and the
    terminal's session goes on after the restart without a new Connect."""

    def setUp(self):
        self.work_folder("vantrel-site-kill-")
        self.site = self.start_site()

    def test_burst_killed_and_restarted(self):
        port = self.site.port
        devices = {dev: on_duty(port, dev, "demo", "demo123") for dev in range(101, 109)}
        acknowledged = []
        stop = time.monotonic() + 30

        def customer(dev):
            done = []
            for n in range(10000):
                if time.monotonic() > stop:
                    break
                rating_id = "r-%d-%d" % (dev, n)
                try:
                    if devices[dev].call("Appraise", {"arg": 0, "waitAppTimeOut": 30})["code"] != 0:
                        break
                    reply = self.site.rate(dev, 1 + n % 4, rating_id)
                except (OSError, ValueError, urllib.error.URLError):
                    break
                if reply.get("ok"):
                    done.append((rating_id, dev, 1 + n % 4))
            return done

        with concurrent.futures.ThreadPoolExecutor(len(devices)) as pool:
            futures = [pool.submit(customer, dev) for dev in devices]
            time.sleep(1.5)
            self.site.proc.kill()
            for f in futures:
                acknowledged += f.result(timeout=40)
        self.site.proc.wait(timeout=5)
        self.assertGreater(len(acknowledged), 20, "the burst was too short to mean anything")

        self.site.close()
        self.site = self.start_site(port=port, record_name="site-record-2.jsonl")
        with self.site.database() as db:
            stored = {row["rating_id"]: (row["dev"], row["rating"])
                      for row in db.execute("SELECT rating_id, dev, rating FROM ratings")}
            total = db.execute("SELECT count(*) FROM ratings").fetchone()[0]
            rated = db.execute("SELECT count(*) FROM prompts WHERE end_kind='rated'").fetchone()[0]
        self.assertEqual(total, len(stored))
        self.assertEqual(total, rated, "every stored rating ends exactly one prompt")
        for rating_id, dev, rating in acknowledged:
            self.assertEqual((dev, rating), stored.get(rating_id), rating_id)

        # A retry of an acknowledged rating is stored once.
        rating_id, dev, rating = acknowledged[-1]
        self.assertTrue(self.site.rate(dev, rating, rating_id)["duplicate"])
        # The terminals' sessions survived: the next action works without a new Connect.
        self.assertEqual(0, devices[101].call("Welcome", {"arg": 0})["code"])
        self.assertEqual(["Welcome"], self.site.methods())


class BadDatabases(e2ecase.E2ECase):
    """A database the server cannot use stops it at start with a clear message and a non-zero exit."""

    def setUp(self):
        self.work_folder("vantrel-site-db-")
        os.chmod(self.workdir, 0o711)  # the folders' owner below reaches them

    def start(self, data):
        # As root the file's mode would not stop a write: the server runs as the folder's owner,
        # as the service does.
        if os.geteuid() == 0 and os.path.isdir(data):
            subprocess.run(["chown", "-R", "nobody:nogroup", data], check=True, timeout=30)
        return subprocess.run([self.args.site, "--data", data, "--port", "0"], capture_output=True, text=True,
                              timeout=30)

    def test_a_full_disk_is_named(self):
        if not shutil.which("unshare") or subprocess.run(["unshare", "-Urm", "true"], timeout=10).returncode != 0:
            self.fail("unshare -Urm is needed to give the server a disk of its own to fill")
        folder = os.path.join(self.workdir, "full")
        os.makedirs(folder)
        # A small disk of the server's own (tmpfs in a mount namespace), its database on it, then
        # filled to the last block.
        script = ('mount -t tmpfs -o size=2m tmpfs "$1" && cp "$2" "$1/site.db" && '
                  '(dd if=/dev/zero of="$1/filler" bs=4k 2>/dev/null; true) && exec "$3" --data "$1" --port 0')
        done = subprocess.run(["unshare", "-Urm", "sh", "-c", script, "sh", folder,
                               harness.demo_database(self.args.site), self.args.site],
                              capture_output=True, text=True, timeout=60)
        self.assertNotEqual(0, done.returncode)
        self.assertIn("the disk is full", done.stderr)
        self.assertNotIn("disk I/O error", done.stderr)
        self.assertNotIn("ready", done.stdout)

    def test_each_bad_database_is_named(self):
        def corrupt(folder):
            with open(os.path.join(folder, "site.db"), "wb") as f:
                f.write(b"this is not a database" * 200)

        def newer(folder):
            shutil.copy(harness.demo_database(self.args.site), os.path.join(folder, "site.db"))
            with sqlite3.connect(os.path.join(folder, "site.db")) as db:
                db.execute("PRAGMA user_version=99")

        def not_a_folder(folder):
            os.rmdir(folder)
            with open(folder, "w") as f:
                f.write("x")

        def damaged(folder):
            # The header and the schema are whole; pages further on are written over.
            path = os.path.join(folder, "site.db")
            shutil.copy(harness.demo_database(self.args.site), path)
            size = os.path.getsize(path)
            with open(path, "r+b") as f:
                f.seek(size // 2)
                f.write(b"\xa5" * (size // 4))

        def read_only(folder):
            shutil.copy(harness.demo_database(self.args.site), os.path.join(folder, "site.db"))
            os.chmod(os.path.join(folder, "site.db"), 0o444)

        cases = [
            ("corrupt", corrupt, "not a Vantrel site database or is damaged"),
            ("damaged", damaged, "not a Vantrel site database or is damaged"),
            ("newer", newer, "has schema version 99, newer than this vantrel-site knows"),
            ("not a folder", not_a_folder, "is not a folder"),
            ("read-only", read_only, "cannot be written (check the data folder's owner and permissions)"),
        ]
        for name, spoil, expected in cases:
            folder = os.path.join(self.workdir, name.replace(" ", "-"))
            os.makedirs(folder)
            spoil(folder)
            done = self.start(folder)
            self.assertNotEqual(0, done.returncode, name)
            self.assertIn(expected, done.stderr, name)
            self.assertNotIn("ready", done.stdout, name)

        # The newer database is left as it was.
        with sqlite3.connect(os.path.join(self.workdir, "newer", "site.db")) as db:
            self.assertEqual(99, db.execute("PRAGMA user_version").fetchone()[0])


class TheDataFolder(e2ecase.E2ECase):
    """One server per data folder, commands beside it; what they write is not for everyone; a
    root command reads and writes its own files as root and the database as the folder's owner."""

    def setUp(self):
        self.work_folder("vantrel-site-folder-")

    def test_a_second_server_is_refused_and_commands_run_beside_the_first(self):
        site = self.start_site()
        second = subprocess.run([self.args.site, "--data", site.data, "--port", "0"], capture_output=True,
                                text=True, timeout=30)
        self.assertNotEqual(0, second.returncode)
        self.assertIn("another vantrel-site serves the data folder", second.stderr)
        self.assertNotIn("ready", second.stdout)
        listed = site.command("staff", "list")
        self.assertEqual(0, listed.returncode, listed.stderr)
        self.assertIn("wangfang", listed.stdout)
        # The lock ends with the process, however it ends.
        site.proc.kill()
        site.proc.wait(timeout=10)
        self.start_site(record_name="again.jsonl", data=site.data)

    def test_files_are_not_for_everyone_whatever_the_umask(self):
        data = os.path.join(self.workdir, "fresh")
        elsewhere = os.path.join(self.workdir, "copies")
        os.makedirs(elsewhere)

        def run(*args):
            done = subprocess.run([self.args.site] + list(args) + ["--data", data], capture_output=True, text=True,
                                  timeout=60, preexec_fn=lambda: os.umask(0), stdin=subprocess.DEVNULL)
            self.assertEqual(0, done.returncode, done.stderr)

        run("device", "add", "5")
        run("backup", os.path.join(elsewhere, "site-copy.db"))
        modes = {name: oct(os.stat(path).st_mode & 0o777) for name, path in (
            ("folder", data), ("database", os.path.join(data, "site.db")),
            ("backup", os.path.join(elsewhere, "site-copy.db")))}
        self.assertEqual({"folder": "0o750", "database": "0o640", "backup": "0o600"}, modes)

    def test_a_root_command_reads_and_writes_root_only_files(self):
        if os.geteuid() != 0:
            self.skipTest("needs root (CI runs as root)")
        os.chmod(self.workdir, 0o711)
        data = os.path.join(self.workdir, "data")
        site = self.start_site(data=data)
        site.close()
        subprocess.run(["chown", "-R", "nobody:nogroup", data], check=True, timeout=30)
        private = os.path.join(self.workdir, "root-only")
        os.makedirs(private, mode=0o700)
        shutil.copy(PHOTO, os.path.join(private, "photo.jpg"))
        os.makedirs(os.path.join(private, "photos"))
        shutil.copy(PHOTO, os.path.join(private, "photos", "sun.jpg"))
        with open(os.path.join(private, "staff.csv"), "w", encoding="utf-8") as f:
            f.write("login,work_no,name\nsun,D4001,孙七\n")
        cases = [
            ("staff", "add", "qian", "--work-no", "D4002", "--name", "钱八", "--photo",
             os.path.join(private, "photo.jpg")),
            ("staff", "import", os.path.join(private, "staff.csv"), "--photos", os.path.join(private, "photos")),
            ("backup", os.path.join(private, "site-copy.db")),
        ]
        for args in cases:
            with self.subTest(args[:2]):
                done = site.command(*args, stdin="\n")
                self.assertEqual(0, done.returncode, done.stderr)
        with sqlite3.connect(os.path.join(private, "site-copy.db")) as db:
            rows = db.execute("SELECT login, photo IS NOT NULL FROM staff WHERE login IN ('qian', 'sun') "
                              "ORDER BY login").fetchall()
        self.assertEqual([("qian", 1), ("sun", 1)], rows)
        self.assertEqual(0, os.stat(os.path.join(private, "site-copy.db")).st_uid)
        # What the commands made in the data folder is still the service's.
        owners = {name: os.stat(os.path.join(data, name)).st_uid for name in os.listdir(data)}
        self.assertEqual({os.stat(data).st_uid}, set(owners.values()), owners)


if __name__ == "__main__":
    e2ecase.main("--vantrel", "--site")
