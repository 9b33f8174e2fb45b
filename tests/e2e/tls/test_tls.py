#!/usr/bin/python3
"""The pages' TLS listener of the real vantrel-site: settings that cannot work stop the start with
the file named, and the evaluator page in headless Chromium over HTTPS with a self-signed
certificate (made here with openssl) pairs, shows the staff card with its photo, and takes a
rating over its WSS connection, while the terminals' port stays plain and redirects /admin/."""

import http.client
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import e2ecase  # noqa: E402
import harness  # noqa: E402
from deviceclient import DeviceClient  # noqa: E402
from manager import ManagerSession, request  # noqa: E402
from pageclient import pair_code  # noqa: E402

DEV = 7
# Made up for the test; it goes to the command on standard input and in a request body only.
MANAGER_PASSWORD = "Manager-Pass-61"


def make_certificate(folder, name):
    """A self-signed certificate for 127.0.0.1 and its key: (cert path, key path)."""
    cert, key = os.path.join(folder, name + ".crt"), os.path.join(folder, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=30)
    return cert, key


class Settings(e2ecase.E2ECase):
    def setUp(self):
        self.work_folder("vantrel-tls-settings-")
        self.cert, self.key = make_certificate(self.workdir, "site")
        _, self.other_key = make_certificate(self.workdir, "other")

    def start(self, *options):
        return subprocess.run([self.args.site, "--data", os.path.join(self.workdir, "data"), "--port",
                               str(harness.free_port())] + list(options), capture_output=True, text=True, timeout=30)

    def test_settings_that_cannot_work_stop_the_start_and_name_the_file(self):
        listen = "127.0.0.1:%d" % harness.free_port()
        absent = os.path.join(self.workdir, "absent.key")
        with open(self.key) as f:
            key_piece = f.read().splitlines()[1][:30]
        cases = [
            ("a key file that is not there", ["--admin-listen", listen, "--tls-cert", self.cert, "--tls-key", absent],
             absent),
            ("the key of another certificate",
             ["--admin-listen", listen, "--tls-cert", self.cert, "--tls-key", self.other_key], "does not match"),
            ("a listener without its key", ["--admin-listen", listen, "--tls-cert", self.cert], "--tls-key"),
            ("files without a listener", ["--tls-cert", self.cert, "--tls-key", self.key], "--admin-listen"),
            ("a listener without a port", ["--admin-listen", "127.0.0.1", "--tls-cert", self.cert,
                                           "--tls-key", self.key], "admin-listen"),
        ]
        for what, options, saying in cases:
            with self.subTest(what):
                done = self.start(*options)
                self.assertNotEqual(0, done.returncode)
                self.assertNotIn("ready", done.stdout)
                self.assertIn(saying, done.stderr)
                self.assertNotIn(key_piece, done.stdout + done.stderr)


class PageOverHttps(e2ecase.E2ECase):
    @classmethod
    def setUpClass(cls):
        cls.work_folder("vantrel-tls-page-")
        cert, key = make_certificate(cls.workdir, "site")
        cls.tls_port = harness.free_port()
        # The three settings from the settings file, as a site has them.
        cls.config = os.path.join(cls.workdir, "site.conf")
        with open(cls.config, "w") as f:
            f.write("admin-listen = 127.0.0.1:%d\ntls-cert = %s\ntls-key = %s\n" % (cls.tls_port, cert, key))
        cls.site = cls.start_site(open_devices=False, pages_connected=False,
                                  extra=["--config", cls.config, "--page-heartbeat-ms", "1000"])
        done = cls.site.command("device", "add", str(DEV), "--name", "7号窗口")
        assert done.returncode == 0, done.stderr
        # The certificate is the test's own: the switch is this browser's alone.
        cls.browser = cls.start_browser(1280, 800, extra_args=["--ignore-certificate-errors"])

    def test_the_page_pairs_shows_the_card_and_rates_over_https(self):
        origin = "https://127.0.0.1:%d" % self.tls_port
        # Without --url the pairing address is the TLS listener's.
        code, printed = pair_code(self.site, DEV, "--config", self.config)
        address = "%s/evaluator/?pair=%s" % (origin, code)
        self.assertIn(address, printed.split())
        self.browser.open(address)
        self.browser.wait_screen("greeting")
        self.browser.wait_connection("open")
        self.assertEqual(origin + "/evaluator/", self.browser.run("return location.href"))

        device = DeviceClient(self.site.port, DEV)
        reply = device.call("Login", {"login": harness.DEMO_LOGIN, "password": harness.DEMO_PASSWORD})
        self.assertEqual(0, reply["code"], reply)
        self.browser.wait_screen("card")
        self.browser.wait(lambda d: self.browser.run(
            "var i = document.getElementById('card-photo'); return i.complete && i.naturalWidth > 0 && !i.hidden"),
            10, "the staff photo over https")
        self.assertEqual(0, device.call("Appraise", {"waitAppTimeOut": 30})["code"])
        self.browser.wait_screen("rating")
        self.browser.click('.choice[data-rating="1"]')
        self.browser.wait_screen("thanks", timeout=5)
        harness.wait_for(lambda: self.stored_ratings() == [1], timeout=10, what="the rating in the database")
        self.browser.screenshot("tls-evaluator-page-thanks")

    def test_the_terminals_port_stays_plain_and_sends_the_managers_pages_over(self):
        plain = http.client.HTTPConnection("127.0.0.1", self.site.port, timeout=10)
        plain.request("GET", "/admin/?from=1", headers={"Host": "site.example:%d" % self.site.port})
        reply = plain.getresponse()
        reply.read()
        self.assertEqual((308, "https://site.example:%d/admin/?from=1" % self.tls_port),
                         (reply.status, reply.getheader("Location")))
        plain.request("GET", "/API/ClientInterface.asmx?WSDL")
        reply = plain.getresponse()
        self.assertEqual(200, reply.status)
        self.assertIn(b"ClientLogin", reply.read())
        plain.close()

        # The staff service is the terminals' and is not on the TLS port.
        self.assertEqual(404, request(self.tls_port, "GET", "/API/ClientInterface.asmx?WSDL", tls=True).status)

    def test_a_managers_login_over_https_gets_a_secure_cookie(self):
        done = self.site.command("admin", "add", "boss", stdin=MANAGER_PASSWORD + "\n")
        self.assertEqual(0, done.returncode, done.stderr)
        session = ManagerSession(self.tls_port, "boss", MANAGER_PASSWORD, tls=True)
        self.assertIn("; Secure", session.set_cookie)

    def stored_ratings(self):
        with self.site.database() as db:
            return [row[0] for row in db.execute("SELECT rating FROM ratings WHERE dev = ?", (DEV,))]


if __name__ == "__main__":
    e2ecase.main("--site")
