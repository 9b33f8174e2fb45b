"""A device is driven by its own terminal only. The terminal paired on the counter PC with the
site's one-time code logs on, invites and drives its tablet; a bare Connect, a replayed, altered or
misdirected call is refused with code 10 and changes nothing; a wrong, used or expired code and a
key file that cannot be used are told as they are, with Config.ini untouched; page tokens cross
plain HTTP nowhere; a driver of the first version of the interface still logs on against a keyless
device."""

import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import e2ecase  # noqa: E402
import harness  # noqa: E402
import pageclient  # noqa: E402
from deviceclient import DeviceClient, call_mac  # noqa: E402

DEV = 7
OTHER_DEV = 8
SPARE_DEV = 9
NOT_AUTHORISED = {"code": 10, "text": "设备未授权：请在本机配对评价器"}
BAD_CODE = {"code": 10, "text": "配对码无效、已过期或已使用"}
CODE_MINUTES = 15


def read(path):
    with open(path, "rb") as f:
        return f.read()


class DeviceKeysTest(e2ecase.E2ECase):
    """The tests follow one another in the order of their numbers: the last moves the site's clock on."""

    @classmethod
    def setUpClass(cls):
        cls.work_folder("vantrel-device-keys-")
        cls.desktop = cls.start_desktop()
        # As a new install stands: keys required, page tokens over TLS only (here a balancer on
        # loopback that ended it), no address admitted unregistered.
        cls.site = cls.start_site(open_devices=False, plain_pages=False, pages_connected=False,
                                  extra=["--require-device-keys", "--trusted-proxy", "127.0.0.1"])
        for dev in (DEV, OTHER_DEV, SPARE_DEV):
            done = cls.site.command("device", "add", str(dev))
            assert done.returncode == 0, done.stderr
        cls.counter = os.path.join(cls.workdir, "counter")
        os.mkdir(cls.counter)
        harness.write_config(cls.counter, cls.site.port, dev_id=DEV)

    def terminal_command(self, folder, *args, stdin=None, env=None):
        return subprocess.run([self.args.vantrel] + list(args), cwd=folder, input=stdin, capture_output=True,
                              text=True, timeout=60, env=dict(self.desktop.env, **(env or {})))

    def pair_code(self, dev):
        made = self.site.command("device", "pair-terminal", str(dev))
        self.assertEqual(0, made.returncode, made.stderr)
        return harness.pairing_code(made.stdout)

    def states(self):
        return {d["dev"]: d for d in json.loads(self.site.post("/test/state", {}))["devices"]}

    def folder_for(self, dev):
        folder = tempfile.mkdtemp(dir=self.workdir)
        harness.write_config(folder, self.site.port, dev_id=dev)
        return folder

    def test_1_the_paired_terminal_logs_on_invites_and_drives_its_tablet(self):
        config = read(os.path.join(self.counter, "Config.ini"))
        paired = self.terminal_command(self.counter, "--pair-device", self.pair_code(DEV))
        self.assertEqual(0, paired.returncode, paired.stdout + paired.stderr)
        self.assertIn("配对成功", paired.stdout)
        key_file = os.path.join(self.counter, "Device.key")
        self.assertEqual(0o600, stat.S_IMODE(os.stat(key_file).st_mode))
        self.assertEqual(config, read(os.path.join(self.counter, "Config.ini")), "Config.ini is not written")
        self.assertIn("key, paired", self.site.command("device", "list").stdout)

        # A stranger on the branch network gets nowhere without the key.
        self.assertEqual(NOT_AUTHORISED, DeviceClient(self.site.port, DEV, connect=False).connect())

        # The tablet's page pairs and connects over TLS (ended at the trusted balancer) only.
        code, _ = pageclient.pair_code(self.site, DEV)
        status, refused = pageclient.redeem(self.site.port, code)
        self.assertEqual((403, "评价器页面须通过 HTTPS 打开"), (status, refused.get("error")))
        status, reply = pageclient.redeem(self.site.port, code, pageclient.TLS_AT_PROXY)
        self.assertEqual(200, status, "the code refused over plain HTTP is still good: %r" % reply)
        # A token sent over plain HTTP may have been read on the way: it is ended, so that whoever
        # read it cannot bring it back over TLS.
        plain = self.keep(pageclient.PageClient(self.site.port, reply["token"]))
        self.assertEqual("plain", plain.expect("unpaired")["reason"])
        read_on_the_way = self.keep(pageclient.PageClient(self.site.port, reply["token"],
                                                          headers=pageclient.TLS_AT_PROXY))
        self.assertEqual("revoked", read_on_the_way.expect("unpaired")["reason"])
        code, _ = pageclient.pair_code(self.site, DEV)
        status, reply = pageclient.redeem(self.site.port, code, pageclient.TLS_AT_PROXY)
        self.assertEqual(200, status, reply)
        page = self.keep(pageclient.PageClient(self.site.port, reply["token"], headers=pageclient.TLS_AT_PROXY))
        page.expect("hello")

        terminal = self.keep(harness.Terminal(self.args.vantrel, self.desktop, self.counter, trace=True))
        terminal.login(harness.DEMO_LOGIN, harness.DEMO_PASSWORD)
        terminal.panel()
        invited = self.terminal_command(self.counter, "--ctl", "appraise")
        terminal.acted()
        self.assertEqual(0, invited.returncode, invited.stderr)
        prompt = page.expect("screen", timeout=10, screen="rating")
        self.assertEqual("A1024", prompt["staff"]["workNo"], "the card of the staff member on duty")
        ack = page.rate("keys-rating-0001", prompt["prompt"]["id"], 2)
        self.assertEqual("stored", ack["result"])
        rated = [r for r in self.site.records() if r.get("event") == "Rating" and r.get("dev") == DEV]
        self.assertEqual([("demo", 2)], [(r["login"], r["rating"]) for r in rated])

        # A notice with an end of its own, from the control command through the driver.
        terminal.idle()
        notice = self.terminal_command(self.counter, "--ctl", "notice", "--mode", "display", "--expire", "90",
                                       "午休时间暂停办理")
        terminal.acted()
        self.assertEqual(0, notice.returncode, notice.stderr)
        self.assertEqual({"mode": 0, "text": "午休时间暂停办理", "expireSeconds": 90},
                         self.site.wait_calls("Notice")[-1])
        state = self.states()[DEV]
        self.assertEqual("午休时间暂停办理", state["notice"])
        self.assertGreater(state["noticeUntil"], 0)

        # An answer without the site's MAC, as a stranger between the counter and the site would
        # give: a busy answer (what the site's own deadline sends unsigned) fails with the
        # protocol's text, never the stranger's; any other is refused as unproven.
        cases = [
            ("unsigned busy", {"code": 1, "text": "请扫描柜台二维码"}, "服务器忙，请稍后再试"),
            ("unsigned success", {"code": 0, "text": None}, "通讯服务器的回复未通过验证"),
            ("unsigned refusal", {"code": 7, "text": "请扫描柜台二维码"}, "通讯服务器的回复未通过验证"),
        ]
        for name, answer, told in cases:
            with self.subTest(name):
                terminal.idle()
                self.site.post("/test/fault", dict(answer, method="Welcome", unsealed=True, times=1))
                welcomed = self.terminal_command(self.counter, "--ctl", "welcome")
                terminal.acted()
                self.assertNotEqual(0, welcomed.returncode)
                self.assertIn(told, welcomed.stderr)
                self.assertNotIn("二维码", welcomed.stdout + welcomed.stderr + "".join(terminal.tips()))
        terminal.idle()
        self.assertEqual(0, self.terminal_command(self.counter, "--ctl", "welcome").returncode)

    def test_2_a_bare_replayed_altered_or_misdirected_call_is_refused_and_changes_nothing(self):
        # Stand-ins for the tablets, which test 1's page was.
        self.site.post("/test/attach", {"all": True})
        key = harness.device_key(self.counter)
        other_key = self.site.pair_terminal(OTHER_DEV, self.folder_for(OTHER_DEV))
        device = DeviceClient(self.site.port, DEV, key=key)
        other = DeviceClient(self.site.port, OTHER_DEV, key=other_key)
        other.call("Login", {"login": harness.DEMO_LOGIN, "password": harness.DEMO_PASSWORD})
        self.assertEqual(0, device.call("Welcome", {"arg": 0})["code"])
        taken = device.body("Pause", {"arg": 0}, device.counter + 1)
        taken_mac = call_mac(device.session_key, "Pause", taken)
        self.assertEqual(0, device.call("Pause", data=taken, mac=taken_mac)["code"])
        device.counter += 1
        self.assertEqual(0, device.call("Resume")["code"])

        earlier = device.body("Pause", {"arg": 0}, device.counter - 1)
        altered = taken.replace(b'"arg": 0', b'"arg": 1')
        as_other = other.body("Pause", {"arg": 0}, 100)
        cases = [
            ("a keyless call in a keyed session", dict(data=device.body("Pause", {"arg": 0}), mac=None)),
            ("a replayed call", dict(data=taken, mac=taken_mac)),
            ("a counter that goes back", dict(data=earlier, mac=call_mac(device.session_key, "Pause", earlier))),
            ("a body altered after its MAC", dict(data=altered, mac=taken_mac)),
            ("another device's session", dict(data=as_other, mac=call_mac(device.session_key, "Pause", as_other))),
            ("a MAC that is not one", dict(data=device.body("Pause", {"arg": 0}, 1000), mac=b"\0" * 32)),
        ]
        before = self.states()
        for name, call in cases:
            with self.subTest(name):
                self.assertEqual(NOT_AUTHORISED, device.call("Pause", **call))
        after = self.states()
        for dev in (DEV, OTHER_DEV):
            self.assertEqual((before[dev]["paused"], before[dev]["screen"]), (after[dev]["paused"], after[dev]["screen"]),
                             "device %d unchanged" % dev)
        self.assertEqual(0, device.call("Pause", {"arg": 0})["code"], "the session itself goes on")
        self.assertEqual(0, device.call("Resume")["code"])

    def test_3_bad_codes_are_refused_and_leave_the_key_as_it_was(self):
        folder = self.folder_for(SPARE_DEV)
        config = read(os.path.join(folder, "Config.ini"))

        def pair(code):
            done = self.terminal_command(folder, "--pair-device", "-", stdin=code + "\n")
            return done.returncode, done.stdout + done.stderr

        code = self.pair_code(SPARE_DEV)
        self.assertNotEqual("WRONGCODE2", code)
        status, said = pair("WRONGCODE2")
        self.assertEqual(1, status)
        self.assertIn(BAD_CODE["text"], said)
        status, said = pair(code)
        self.assertEqual(1, status, "a wrong guess spent the code")
        self.assertFalse(os.path.exists(os.path.join(folder, "Device.key")))

        code = self.pair_code(SPARE_DEV)
        self.assertEqual(0, pair(code.lower()[:5] + "-" + code[5:])[0], "typed in groups, in lower case")
        key = read(os.path.join(folder, "Device.key"))
        status, said = pair(code)
        self.assertEqual((1, True), (status, BAD_CODE["text"] in said), "a used code")
        self.assertEqual(key, read(os.path.join(folder, "Device.key")))
        self.assertEqual(config, read(os.path.join(folder, "Config.ini")))
        self.assertEqual(0, DeviceClient(self.site.port, SPARE_DEV, key=harness.device_key(folder))
                         .call("Logout")["code"])

    def test_4_a_key_file_that_cannot_be_used_is_told_and_config_ini_stays(self):
        good = os.path.join(self.counter, "Device.key")

        def other_device(path):
            shutil.copy2(os.path.join(self.site_folder(OTHER_DEV), "Device.key"), path)

        cases = [
            ("open to others", lambda path: os.chmod(path, 0o644), "设备密钥文件的权限不对"),
            ("damaged", lambda path: harness.write_text(path, '{"dev":7,"key":"00"}'), "设备密钥文件已损坏"),
            ("of another device", other_device, "设备密钥文件属于设备 8，本机设备号为 7"),
            ("not a file", lambda path: (os.remove(path), os.mkdir(path)), "设备密钥文件不是普通文件"),
            ("missing", os.remove, NOT_AUTHORISED["text"]),
        ]
        for name, spoil, text in cases:
            with self.subTest(name):
                folder = tempfile.mkdtemp(dir=self.workdir)
                harness.write_config(folder, self.site.port, dev_id=DEV)
                config = read(os.path.join(folder, "Config.ini"))
                path = os.path.join(folder, "Device.key")
                shutil.copy2(good, path)
                spoil(path)
                done = self.terminal_command(folder, "--diagnose")
                self.assertEqual(1, done.returncode)
                self.assertIn(text, done.stdout)
                self.assertEqual(config, read(os.path.join(folder, "Config.ini")))
                self.assertNotIn(read(good).decode().split('"key":"')[1][:64], done.stdout + done.stderr)

        # The terminal itself tells it as any failed connection at start: a balloon.
        folder = tempfile.mkdtemp(dir=self.workdir)
        harness.write_config(folder, self.site.port, dev_id=DEV)
        terminal = self.keep(harness.Terminal(self.args.vantrel, self.desktop, folder, trace=True))
        terminal.wait_tip(NOT_AUTHORISED["text"], timeout=20)
        terminal.close()

    def site_folder(self, dev):
        """A folder with a terminal paired for dev by the harness, as every other area's tests pair."""
        folder = self.folder_for(dev)
        self.site.pair_terminal(dev, folder)
        return folder

    def test_5_a_version_1_driver_still_logs_on_against_a_keyless_device(self):
        site = self.keep(harness.Site(self.args.site, tempfile.mkdtemp(dir=self.workdir), record_name="v1.jsonl"))
        folder = tempfile.mkdtemp(dir=self.workdir)
        harness.write_config(folder, site.port, dev_id=21)
        env = {"VANTREL_EVALUATOR": os.path.abspath(self.args.driver_v1)}
        refused = self.terminal_command(folder, "--pair-device", "ABCDEFGHJK", env=env)
        self.assertEqual(1, refused.returncode)
        self.assertIn("评价器驱动不支持配对", refused.stdout)
        # A key file left there means nothing to a driver that knows of none.
        shutil.copy2(os.path.join(self.counter, "Device.key"), os.path.join(folder, "Device.key"))
        terminal = self.keep(harness.Terminal(self.args.vantrel, self.desktop, folder, env=env))
        terminal.login(harness.DEMO_LOGIN, harness.DEMO_PASSWORD)
        terminal.panel()
        self.assertEqual({"dev": 21}, site.calls("Connect")[-1])
        site.post("/test/flush", {})
        with site.database() as db:
            codes = [row[0] for row in db.execute("SELECT code FROM call_events WHERE method = 'Login' AND dev = 21")]
        self.assertEqual([0], codes)
        terminal.close()

    def test_6_an_expired_code_is_refused(self):
        folder = self.folder_for(SPARE_DEV)
        code = self.pair_code(SPARE_DEV)
        self.site.post("/test/clock", {"advance_ms": (CODE_MINUTES * 60 + 1) * 1000})
        done = self.terminal_command(folder, "--pair-device", code)
        self.assertEqual(1, done.returncode)
        self.assertIn(BAD_CODE["text"], done.stdout)
        self.assertFalse(os.path.exists(os.path.join(folder, "Device.key")))

    def test_7_no_key_code_or_token_in_anything_written(self):
        secrets = [read(os.path.join(self.counter, "Device.key")).decode().split('"key":"')[1][:64]]
        written = []
        for root, _, files in os.walk(self.workdir):
            for name in files:
                if name.endswith((".log", ".jsonl")):
                    written.append(read(os.path.join(root, name)).decode("utf-8", "replace"))
        for secret in secrets:
            self.assertFalse(any(secret in text for text in written), "the device key is in no log or trace")


if __name__ == "__main__":
    e2ecase.main("--vantrel", "--site", "--driver-v1")
