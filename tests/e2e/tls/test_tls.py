#!/usr/bin/python3
"""The pages' TLS listener of the real vantrel-site: settings that cannot work stop the start with
the file named; the certificate that the package's make-tls makes verifies against the CA that
the plain port hands out and names the host; with it and with an RSA certificate only TLS 1.3 and
TLS 1.2 with ECDHE and AEAD suites are accepted, with HSTS on every reply; the evaluator page in
headless Chromium that pins the printed SPKI hash pairs, shows the staff card with its photo, and
takes a rating over its WSS connection (and with a wrong hash gets no page); a tablet paired over
http before the site had TLS keeps working and is told to pair again, while an unpaired one goes
to https; the terminals' port stays plain and sends the manager's pages over."""

import base64
import hashlib
import http.client
import os
import socket
import ssl
import subprocess
import sys
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
import e2ecase  # noqa: E402
import harness  # noqa: E402
from deviceclient import DeviceClient  # noqa: E402
from manager import ManagerSession, request  # noqa: E402
from pageclient import pair_code  # noqa: E402

MAKE_TLS = os.path.join(harness.REPO, "packaging", "site", "make-tls")
DEV = 7
# The tablet paired over http while the site had no TLS yet.
HTTP_DEV = 8
# Made up for the test; it goes to the command on standard input and in a request body only.
MANAGER_PASSWORD = "Manager-Pass-61"


def make_certificate(folder, name, rsa=False):
    """A self-signed certificate for 127.0.0.1 and its key: (cert path, key path)."""
    cert, key = os.path.join(folder, name + ".crt"), os.path.join(folder, name + ".key")
    algorithm = ["rsa:2048"] if rsa else ["ec", "-pkeyopt", "ec_paramgen_curve:P-256"]
    subprocess.run(["openssl", "req", "-x509", "-newkey"] + algorithm + ["-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=30)
    return cert, key


def make_installed_certificate(folder):
    """The local CA and the site certificate as the package's installation makes them."""
    tls = os.path.join(folder, "tls")
    subprocess.run([MAKE_TLS, tls], check=True, capture_output=True, timeout=60)
    return {name: os.path.join(tls, name) for name in ("ca.crt", "site.crt", "site.key")}


def spki_hash(cert):
    """Base64 of SHA-256 of the certificate's SubjectPublicKeyInfo, by openssl rather than the site."""
    key = subprocess.run(["openssl", "x509", "-in", cert, "-pubkey", "-noout"], check=True, capture_output=True,
                         timeout=30).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=key, check=True,
                         capture_output=True, timeout=30).stdout
    return base64.b64encode(hashlib.sha256(der).digest()).decode()


def tls_config(folder, port, cert, key, ca=None):
    """A settings file with the TLS listener on loopback, as a site has it."""
    path = os.path.join(folder, "site-%d.conf" % port)
    with open(path, "w") as f:
        f.write("admin-listen = 127.0.0.1:%d\ntls-cert = %s\ntls-key = %s\n" % (port, cert, key))
        if ca:
            f.write("tls-ca = %s\n" % ca)
    return path


def s_client(port, *options):
    """A request for the evaluator page through openssl s_client: (handshake done, what it printed)."""
    done = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-brief", "-ign_eof"]
                          + list(options), input=b"GET /evaluator/ HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          b"Connection: close\r\n\r\n", capture_output=True, timeout=20)
    return done.returncode == 0, (done.stdout + done.stderr).decode(errors="replace")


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
            ("a CA file that holds no certificate (a key named by mistake)",
             ["--admin-listen", listen, "--tls-cert", self.cert, "--tls-key", self.key, "--tls-ca", self.key],
             self.key),
        ]
        for what, options, saying in cases:
            with self.subTest(what):
                done = self.start(*options)
                self.assertNotEqual(0, done.returncode)
                self.assertNotIn("ready", done.stdout)
                self.assertIn(saying, done.stderr)
                self.assertNotIn(key_piece, done.stdout + done.stderr)


    def test_the_tls_commands_say_what_they_miss(self):
        config = tls_config(self.workdir, harness.free_port(), self.cert, self.key)
        cases = [
            ("no CA in the settings", ["fingerprint", "--config", config], 1, "tls-ca"),
            ("a CA that is no certificate", ["fingerprint", "--config", config, "--tls-ca", self.key], 1, self.key),
            ("neither of the two", ["pin", "--config", config], 2, "fingerprint or spki"),
        ]
        for what, words, code, saying in cases:
            with self.subTest(what):
                done = subprocess.run([self.args.site, "tls"] + words, capture_output=True, text=True, timeout=30)
                self.assertEqual(code, done.returncode, done.stderr)
                self.assertEqual("", done.stdout)
                self.assertIn(saying, done.stderr)


class PageOverHttps(e2ecase.E2ECase):
    @classmethod
    def setUpClass(cls):
        cls.work_folder("vantrel-tls-page-")
        cls.tls = make_installed_certificate(cls.workdir)
        cls.tls_port = harness.free_port()
        cls.config = tls_config(cls.workdir, cls.tls_port, cls.tls["site.crt"], cls.tls["site.key"], cls.tls["ca.crt"])
        done = subprocess.run([cls.args.site, "tls", "spki", "--config", cls.config], capture_output=True, text=True,
                              timeout=30)
        assert done.returncode == 0, done.stderr
        cls.spki = done.stdout.strip()
        # The kiosk's way: this certificate's key alone is trusted, and only by this browser.
        cls.browser = cls.start_browser(1280, 800, extra_args=["--ignore-certificate-errors-spki-list=" + cls.spki])

        # A tablet paired over http while the site had no TLS, then the site started again with it.
        before = harness.Site(cls.args.site, cls.workdir, open_devices=False, pages_connected=False,
                              extra=["--page-heartbeat-ms", "1000"])
        try:
            for dev, name in ((DEV, "7号窗口"), (HTTP_DEV, "8号窗口")):
                done = before.command("device", "add", str(dev), "--name", name)
                assert done.returncode == 0, done.stderr
            code, _ = pair_code(before, HTTP_DEV)
            cls.browser.open("http://127.0.0.1:%d/evaluator/?pair=%s" % (before.port, code))
            cls.browser.wait_connection("open")
        finally:
            before.close()
        cls.site = cls.start_site(port=before.port, open_devices=False, pages_connected=False,
                                  extra=["--config", cls.config, "--page-heartbeat-ms", "1000"])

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
        self.assertFalse(self.browser.visible("#tls-hint"))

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
        harness.wait_for(lambda: self.stored_ratings(DEV) == [1], timeout=10, what="the rating in the database")
        self.browser.screenshot("tls-evaluator-page-thanks")
        self.assertEqual(0, device.call("Logout")["code"])

    def test_a_wrong_pin_gets_no_page(self):
        other, _ = make_certificate(self.workdir, "other")
        pinned = self.start_browser(800, 600, extra_args=["--ignore-certificate-errors-spki-list=" + spki_hash(other)])
        pinned.open("https://127.0.0.1:%d/evaluator/" % self.tls_port)
        self.assertFalse(pinned.run("return !!document.querySelector('meta[name=\"vantrel-version\"]')"))
        self.assertNotEqual("服务评价", pinned.run("return document.title"))

    def test_a_tablet_paired_over_http_keeps_working_until_it_is_paired_again_on_https(self):
        plain = "http://127.0.0.1:%d/evaluator/" % self.site.port
        self.browser.open(plain)
        self.browser.wait_connection("open")
        self.browser.wait(lambda d: self.browser.visible("#tls-hint"), 10, "the hint to pair again")
        self.assertIn("重新配对", self.browser.text("#tls-hint"))
        self.assertEqual(plain, self.browser.run("return location.href"))
        device = DeviceClient(self.site.port, HTTP_DEV)
        self.assertEqual(0, device.call("Login", {"login": harness.DEMO_LOGIN,
                                                  "password": harness.DEMO_PASSWORD})["code"])
        self.browser.wait_screen("card")
        self.browser.screenshot("tls-evaluator-page-paired-over-http")
        self.assertEqual(0, device.call("Logout")["code"])

        # Its pairing ended, it goes to https to be paired again.
        done = self.site.command("device", "revoke", str(HTTP_DEV))
        self.assertEqual(0, done.returncode, done.stderr)
        secure = "https://127.0.0.1:%d/evaluator/" % self.tls_port
        self.browser.wait(lambda d: self.browser.run("return location.href") == secure, 10, "the revoked page on https")
        self.browser.wait_screen("pairing")

        # Another origin holds no token: the page goes to https and pairs there.
        self.browser.open("http://localhost:%d/evaluator/" % self.site.port)
        secure = "https://localhost:%d/evaluator/" % self.tls_port
        self.browser.wait(lambda d: self.browser.run("return location.href") == secure, 10, "the page on https")
        self.browser.wait_screen("pairing")

    def test_the_installed_certificate_verifies_against_the_ca_from_the_plain_port(self):
        with urllib.request.urlopen("http://127.0.0.1:%d/evaluator/ca.crt" % self.site.port, timeout=10) as reply:
            self.assertEqual("application/x-x509-ca-cert", reply.headers["Content-Type"])
            ca = reply.read().decode()
        with open(self.tls["ca.crt"]) as f:
            self.assertEqual(f.read(), ca)
        # The fingerprint to compare on the tablet, and the hash for the kiosk's browser.
        fingerprint = hashlib.sha256(ssl.PEM_cert_to_DER_cert(ca)).hexdigest().upper()
        done = self.site.command("tls", "fingerprint", "--config", self.config)
        self.assertEqual(":".join(fingerprint[i:i + 2] for i in range(0, 64, 2)), done.stdout.strip(), done.stderr)
        self.assertEqual(spki_hash(self.tls["site.crt"]), self.spki)

        # Python's own check: the chain up to that CA and the host name that device pair names.
        trusting = ssl.create_default_context(cadata=ca)
        for name in (socket.gethostname(), "localhost", "127.0.0.1"):
            with self.subTest(name):
                with socket.create_connection(("127.0.0.1", self.tls_port), timeout=10) as raw:
                    with trusting.wrap_socket(raw, server_hostname=name) as secure:
                        secure.sendall(b"GET /evaluator/ HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                                       % name.encode())
                        answer = b""
                        while chunk := secure.recv(65536):
                            answer += chunk
                head = answer.split(b"\r\n\r\n")[0].decode()
                self.assertTrue(head.startswith("HTTP/1.1 200"), head)
                self.assertIn("\r\nStrict-Transport-Security: max-age=31536000", head)
        with self.assertRaises(ssl.SSLCertVerificationError):
            with socket.create_connection(("127.0.0.1", self.tls_port), timeout=10) as raw:
                trusting.wrap_socket(raw, server_hostname="elsewhere.example").close()

    def test_only_modern_suites_with_the_installed_and_an_rsa_certificate(self):
        rsa_cert, rsa_key = make_certificate(self.workdir, "rsa", rsa=True)
        rsa_port = harness.free_port()
        self.start_site(data=os.path.join(self.workdir, "rsa-data"), record_name="rsa-record.jsonl",
                        extra=["--config", tls_config(self.workdir, rsa_port, rsa_cert, rsa_key)])
        cases = [
            ("RSA key exchange", ["-tls1_2", "-cipher", "AES128-SHA"], None),
            ("CBC with SHA-1", ["-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES128-SHA"], None),
            ("TLS 1.3", ["-tls1_3"], "Protocol version: TLSv1.3"),
            ("TLS 1.2 as a client offers it", ["-tls1_2"], "Ciphersuite: ECDHE-"),
        ]
        for certificate, port in (("installed", self.tls_port), ("RSA", rsa_port)):
            for what, options, saying in cases:
                with self.subTest(certificate=certificate, offer=what):
                    done, printed = s_client(port, *options)
                    self.assertEqual(saying is not None, done, printed)
                    if saying:
                        self.assertIn(saying, printed)
                        self.assertIn("GCM" if "1.2" in what else "TLS_", printed)
                        self.assertIn("\nStrict-Transport-Security: max-age=31536000", printed)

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
        self.assertIsNone(reply.getheader("Strict-Transport-Security"))
        plain.close()

        # The staff service is the terminals' and is not on the TLS port.
        self.assertEqual(404, request(self.tls_port, "GET", "/API/ClientInterface.asmx?WSDL", tls=True).status)

    def test_a_managers_login_over_https_gets_a_secure_cookie_and_https_pairing_addresses(self):
        done = self.site.command("admin", "add", "boss", stdin=MANAGER_PASSWORD + "\n")
        self.assertEqual(0, done.returncode, done.stderr)
        session = ManagerSession(self.tls_port, "boss", MANAGER_PASSWORD, tls=True)
        self.assertIn("; Secure", session.set_cookie)
        reply = session.call("POST", "/admin/api/devices/pair", {"dev": DEV})
        self.assertEqual(200, reply.status, reply.body)
        self.assertTrue(reply.json()["url"].startswith("https://127.0.0.1:%d/evaluator/?pair=" % self.tls_port))
        self.assertTrue(reply.json()["qr"].startswith("data:image/png;base64,"))

    def stored_ratings(self, dev):
        with self.site.database() as db:
            return [row[0] for row in db.execute("SELECT rating FROM ratings WHERE dev = ?", (dev,))]


if __name__ == "__main__":
    e2ecase.main("--site")
