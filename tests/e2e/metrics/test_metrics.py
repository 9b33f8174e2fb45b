#!/usr/bin/python3
"""The site's figures for Prometheus: /metrics in the text format that promtool accepts, with the
device calls, the ratings and the pages as they happened; answered to loopback only, never to a
forwarded request; and a real Prometheus on loopback, configured from the package's example
configuration and alert rules, that scrapes it and answers a query for the ratings stored.

Everything runs on loopback and in temporary folders; every wait is bounded.
"""

import json
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import urllib.error
import urllib.parse
import urllib.request

import yaml

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import e2ecase  # noqa: E402
import harness  # noqa: E402
from deviceclient import DeviceClient  # noqa: E402
from pageclient import PageClient, paired_token  # noqa: E402

DEV = 7
RATINGS = 3
EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "packaging", "site")
SCRAPE_CONFIG = os.path.join(EXAMPLES, "prometheus.yml")
RULES = os.path.join(EXAMPLES, "vantrel-site.rules.yml")


def get(port, path, headers=None, timeout=5):
    """(status, content type, body) of a GET on loopback."""
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as reply:
            return reply.status, reply.headers.get("Content-Type"), reply.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type"), e.read().decode()


def samples(text):
    """{'name{labels}': value} of an exposition."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, _, value = line.rpartition(" ")
            out[name] = float(value)
    return out


class Prometheus:
    """prometheus from Debian on a free loopback port, as an unprivileged user when run as root,
    with its data and configuration in a temporary folder of its own."""

    def __init__(self, config, rules, user="nobody", group="nogroup"):
        self.dir = tempfile.mkdtemp(prefix="vantrel-prometheus-")
        as_user = []
        if os.geteuid() == 0:
            entry = pwd.getpwnam(user)
            os.chown(self.dir, entry.pw_uid, entry.pw_gid)
            as_user = ["setpriv", "--reuid=" + user, "--regid=" + group, "--clear-groups"]
        config["rule_files"] = [os.path.join(self.dir, os.path.basename(rules))]
        shutil.copy(rules, config["rule_files"][0])
        self.config = os.path.join(self.dir, "prometheus.yml")
        with open(self.config, "w") as f:
            yaml.safe_dump(config, f)
        for name in (self.config, config["rule_files"][0]):
            os.chmod(name, 0o644)
        self.port = harness.free_port()
        self.log = open(os.path.join(self.dir, "prometheus.log"), "w")
        self.proc = subprocess.Popen(
            as_user + ["prometheus", "--config.file=" + self.config, "--storage.tsdb.path=" + os.path.join(self.dir, "data"),
                       "--web.listen-address=127.0.0.1:%d" % self.port, "--log.level=warn"],
            stdout=self.log, stderr=subprocess.STDOUT, cwd=self.dir)
        try:
            harness.wait_for(lambda: self.api("/-/ready", raw=True) == 200, timeout=30, what="Prometheus ready")
        except BaseException:
            self.close()
            raise

    def api(self, path, raw=False):
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d%s" % (self.port, path), timeout=5) as reply:
                return reply.status if raw else json.loads(reply.read())
        except (urllib.error.URLError, ConnectionError, socket.timeout):
            if self.proc.poll() is not None:
                raise AssertionError("prometheus ended: " + open(self.log.name).read()[-2000:])
            return None

    def query(self, expression):
        """The instant vector of a PromQL query: [(labels, value)]."""
        answer = self.api("/api/v1/query?" + urllib.parse.urlencode({"query": expression}))
        if not answer or answer.get("status") != "success":
            return []
        return [(r["metric"], float(r["value"][1])) for r in answer["data"]["result"]]

    def close(self):
        harness.stop_processes([self.proc])
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Metrics(e2ecase.E2ECase):

    @classmethod
    def setUpClass(cls):
        cls.work_folder("vantrel-metrics-")
        cls.site = cls.start_site(open_devices=False, extra=["--require-device-keys"])
        cls.key = cls.site.pair_terminal(DEV, cls.workdir)
        cls.device = DeviceClient(cls.site.port, DEV, key=cls.key)
        cls.device.on_duty(harness.DEMO_LOGIN, harness.DEMO_PASSWORD)
        for i in range(RATINGS):
            assert cls.device.call("Appraise", {"waitAppTimeOut": 30})["code"] == 0
            assert cls.site.rate(DEV, 1 + i % 4).get("ok")
        # A real page of the device besides the hooks' stand-in.
        cls.page = cls.keep(PageClient(cls.site.port, paired_token(cls.site, DEV)))
        cls.page.expect("hello")

    def test_the_figures_are_the_format_promtool_checks_and_say_what_happened(self):
        status, kind, text = get(self.site.port, "/metrics")
        self.assertEqual(status, 200)
        self.assertTrue(kind.startswith("text/plain; version=0.0.4"), kind)
        checked = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True,
                                 timeout=30)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        got = samples(text)
        expected = {
            'vantrel_ratings_stored_total{late="false"}': RATINGS,
            'vantrel_device_calls_total{method="Connect",result="0"}': 1,
            'vantrel_device_calls_total{method="Login",result="0"}': 1,
            'vantrel_device_calls_total{method="Appraise",result="0"}': RATINGS,
            'vantrel_pages_connected{state="paired"}': 1,
            'vantrel_database_writable': 1,
        }
        for name, value in expected.items():
            self.assertEqual(got.get(name), value, name)
        # Each call but Login (which waits for the password hashing) went through the device route and
        # was timed there: the pairing's calls, Connect and the invitations.
        calls = sum(v for k, v in got.items() if k.startswith("vantrel_device_calls_total{") and 'method="Login"' not in k)
        self.assertEqual(got.get('vantrel_http_requests_total{route="device",code="200"}'), calls)
        self.assertEqual(got.get('vantrel_http_request_duration_seconds_count{route="device"}'), calls)
        self.assertEqual(got.get('vantrel_http_requests_total{route="device_login",code="200"}'), 1)
        self.assertGreater(got.get('vantrel_database_round_trips_total', 0), 0)
        for queue in ("database", "hashing", "soap", "photos", "other", "board", "pages"):
            self.assertIn('vantrel_queue_depth{queue="%s"}' % queue, got)
        # No secret of the devices or the pages is a figure.
        for secret in (self.key.hex(), self.device.session):
            self.assertNotIn(secret, text)

    def test_a_forwarded_request_is_told_there_is_no_such_page(self):
        # Through a balancer on the same host every client is a loopback one.
        for headers in ({"X-Forwarded-For": "203.0.113.9"}, {"Forwarded": "for=203.0.113.9"}):
            status, _, body = get(self.site.port, "/metrics", headers)
            self.assertEqual(status, 404, headers)
            self.assertNotIn("vantrel_", body)

    def test_prometheus_scrapes_the_site_and_answers_how_many_ratings_are_stored(self):
        checked = subprocess.run(["promtool", "check", "rules", RULES], capture_output=True, text=True, timeout=30)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        # The package's example, aimed at this site and scraping every second.
        with open(SCRAPE_CONFIG) as f:
            config = yaml.safe_load(f)
        config["global"].update(scrape_interval="1s", evaluation_interval="1s")
        (job,) = config["scrape_configs"]
        job["scrape_timeout"] = "1s"
        job["static_configs"] = [{"targets": ["127.0.0.1:%d" % self.site.port]}]
        prometheus = self.keep(Prometheus(config, RULES))

        stored = 'sum(vantrel_ratings_stored_total{job="vantrel-site",late="false"})'
        answer = harness.wait_for(lambda: prometheus.query(stored), timeout=30, what="the ratings stored in Prometheus")
        self.assertEqual(answer[0][1], RATINGS)
        self.assertEqual(prometheus.query('up{job="vantrel-site"}')[0][1], 1)
        # The alert rules loaded, and none fires for a healthy site.
        groups = prometheus.api("/api/v1/rules")["data"]["groups"]
        names = {rule["name"] for group in groups for rule in group["rules"]}
        self.assertTrue({"VantrelInstanceDown", "VantrelDatabaseUnwritable", "VantrelEvaluatorsOffline"} <= names,
                        names)
        firing = [a for a in prometheus.api("/api/v1/alerts")["data"]["alerts"] if a["state"] == "firing"]
        self.assertEqual(firing, [])


if __name__ == "__main__":
    e2ecase.main("--site")
