"""A central site for the end-to-end tests: PostgreSQL in a temporary cluster of its own, several
vantrel-site instances on it, and HAProxy in front of them, all on loopback ports.

As root, PostgreSQL runs as an unprivileged user (it refuses root) in a mktemp -d folder that user
owns. Every wait is bounded; close() ends whatever was started.
"""

import glob
import json
import os
import pwd
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import urllib.error
import urllib.request

import harness

DATABASE = "vantrel"
SUPERUSER = "postgres"


def _server_bin():
    """The newest installed PostgreSQL server's tools: /usr/lib/postgresql/<version>/bin."""
    found = []
    for path in glob.glob("/usr/lib/postgresql/*/bin"):
        try:
            version = int(os.path.basename(os.path.dirname(path)))
        except ValueError:
            continue
        if all(os.path.exists(os.path.join(path, tool)) for tool in ("initdb", "pg_ctl", "postgres")):
            found.append((version, path))
    if not found:
        raise RuntimeError("no PostgreSQL server in /usr/lib/postgresql/*/bin (scripts/install-deps installs it)")
    return max(found)[1]


def _psql(port, user, sql, params, timeout=30):
    argv = ["psql", "-X", "-q", "-A", "-t", "-F", "\t", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p", str(port),
            "-U", user, "-d", DATABASE]
    for i, value in enumerate(params, 1):
        argv += ["-v", "p%d=%s" % (i, value)]
    done = subprocess.run(argv, input=sql, capture_output=True, text=True, timeout=timeout,
                          env=dict(os.environ, PGCONNECT_TIMEOUT="5"))
    if done.returncode != 0:
        raise AssertionError("psql failed: " + done.stderr)
    return [line.split("\t") for line in done.stdout.splitlines() if line]


HA_CLUSTER = os.path.join(harness.REPO, "scripts", "ha-cluster")


class HaCluster:
    """scripts/ha-cluster in a folder of its own: etcd, three PostgreSQL nodes under Patroni with
    synchronous replication and HAProxy in front of them, on free loopback ports; url is the
    database that HAProxy's primary serves. Without fsync (a test's) unless asked. Its parts are halted (SIGKILL) and resumed through the
    script, as an operator would."""

    def __init__(self, fsync=False):
        # A folder of its own outside the test's: the script gives it to the unprivileged user.
        self.dir = tempfile.mkdtemp(prefix="vantrel-ha-")
        try:
            done = self._script("start", *([] if fsync else ["--no-fsync"]), timeout=150)
        except BaseException:
            self.close()
            raise
        self.url = done.stdout.strip().splitlines()[-1]
        with open(os.path.join(self.dir, "cluster.json")) as f:
            self.ports = json.load(f)["ports"]

    def _script(self, *args, timeout=60):
        done = subprocess.run([HA_CLUSTER, args[0], self.dir] + list(args[1:]), capture_output=True, text=True,
                              timeout=timeout)
        if done.returncode != 0:
            raise RuntimeError("ha-cluster %s failed: %s%s" % (args[0], done.stdout, done.stderr))
        return done

    def members(self):
        """{name: role} of the members that Patroni lists."""
        return {m["name"]: m["role"] for m in json.loads(self._script("status").stdout)["members"]}

    def node(self, role):
        """The name of a member in that role ("leader", "sync_standby", "replica")."""
        return next(name for name, r in self.members().items() if r == role)

    def halt(self, part):
        self._script("halt", part)

    def resume(self, part):
        self._script("resume", part)

    def query(self, sql, *params):
        """Rows of one statement at the primary, through HAProxy (query's rules of PostgresCluster)."""
        return _psql(self.ports["haproxy"], SUPERUSER, sql, params)

    def scalar(self, sql, *params):
        return self.query(sql, *params)[0][0]

    def close(self):
        try:
            self._script("stop", timeout=60)
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)


class PostgresCluster:
    """initdb, pg_ctl start on a free loopback port, one database; trust authentication on
    loopback only, so that no password exists to be written anywhere. Without durable, fsync is
    off (the tests lose nothing they need when the machine stops); a benchmark that compares with
    SQLite's synced commits asks for durable."""

    def __init__(self, user="nobody", group="nogroup", durable=False):
        self.durable = durable
        self.bin = _server_bin()
        self.dir = tempfile.mkdtemp(prefix="vantrel-central-pg-")
        self.as_user = []
        if os.geteuid() == 0:
            entry = pwd.getpwnam(user)
            os.chown(self.dir, entry.pw_uid, entry.pw_gid)
            self.as_user = ["setpriv", "--reuid=" + user, "--regid=" + group, "--clear-groups"]
        self.data = os.path.join(self.dir, "data")
        self.port = None
        try:
            self._tool(["initdb", "-D", self.data, "-U", SUPERUSER, "-A", "trust", "-E", "UTF8", "--no-locale", "-N"],
                       120)
            self.start()
            self._tool(["createdb", "-h", "127.0.0.1", "-p", str(self.port), "-U", SUPERUSER, DATABASE], 60)
        except BaseException:
            self.close()
            raise

    def _tool(self, argv, timeout):
        argv = [os.path.join(self.bin, argv[0])] + argv[1:]
        done = subprocess.run(self.as_user + argv, cwd=self.dir, capture_output=True, text=True, timeout=timeout)
        if done.returncode != 0:
            raise RuntimeError("%s failed: %s%s" % (os.path.basename(argv[0]), done.stdout, done.stderr))
        return done.stdout

    def start(self):
        """Starts the server (again, on the same port once it has one)."""
        port = self.port or harness.free_port()
        self._tool(["pg_ctl", "start", "-w", "-t", "60", "-D", self.data, "-l", os.path.join(self.dir, "server.log"),
                    "-o", "-p %d -k %s -c listen_addresses=127.0.0.1%s"
                    % (port, self.dir, "" if self.durable else " -c fsync=off -c full_page_writes=off")], 90)
        self.port = port

    def stop(self):
        """As a crash of the database server does: immediately."""
        if os.path.exists(os.path.join(self.data, "postmaster.pid")):
            self._tool(["pg_ctl", "stop", "-D", self.data, "-m", "immediate", "-w", "-t", "30"], 45)

    @property
    def url(self):
        return "postgresql://%s@127.0.0.1:%d/%s" % (SUPERUSER, self.port, DATABASE)

    def query(self, sql, *params):
        """Rows of one statement, each a list of texts; params are bound as psql variables
        (:'p1', :'p2', ...), never pasted into the text."""
        return _psql(self.port, SUPERUSER, sql, params)

    def scalar(self, sql, *params):
        return self.query(sql, *params)[0][0]

    def close(self):
        try:
            self.stop()
        except (RuntimeError, subprocess.TimeoutExpired):
            pass
        shutil.rmtree(self.dir, ignore_errors=True)


class Instance(harness.SiteServer):
    """One vantrel-site on the cluster's database, on a loopback port of its own, trusting the
    balancer on 127.0.0.1 for the PROXY protocol. start() and wait_ready() apart, so that several
    instances can start at once."""

    def __init__(self, binary, workdir, name, database_url, port=None, extra=()):
        self.binary = os.path.abspath(binary)
        self.workdir = workdir
        self.name = name
        self.database_url = database_url
        self.port = port or harness.free_port()
        self.extra = list(extra)
        self.proc = None
        self.log = None

    def start(self):
        self.log = open(os.path.join(self.workdir, "site-%s.log" % self.name), "a")
        argv = [self.binary, "--database", self.database_url, "--port", str(self.port), "--test-hooks",
                "--trusted-proxy", "127.0.0.1", "--allow-plain-pages"] + list(harness.CALL_DEADLINE) + self.extra
        self.proc = subprocess.Popen(argv, cwd=self.workdir, stdout=subprocess.PIPE, stderr=self.log, text=True)
        return self

    def wait_ready(self, timeout=30):
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        line = self.proc.stdout.readline() if ready else "(nothing within %d s)" % timeout
        if "ready" not in line:
            raise RuntimeError("vantrel-site %s did not start: %s" % (self.name, line))
        return self

    def command(self, *args, stdin=None):
        """An administrator's command against the central database."""
        return subprocess.run([self.binary] + list(args) + ["--database", self.database_url], input=stdin,
                              capture_output=True, text=True, timeout=60, cwd=self.workdir)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def get(self, path, timeout=5):
        """(status, body) of a GET straight to this instance."""
        try:
            with urllib.request.urlopen(self.url(path), timeout=timeout) as reply:
                return reply.status, reply.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def post(self, path, body, timeout=10):
        request = urllib.request.Request(self.url(path), data=json.dumps(body).encode(), method="POST",
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=timeout) as reply:
            return json.loads(reply.read())

    def state(self):
        return json.loads(self.get("/test/state")[1])

    def pages(self):
        """The evaluator pages connected here: their devices, the fresh ones."""
        return [p["dev"] for p in self.state()["pages"]["pages"] if p["dev"] is not None and p["fresh"]]

    def kill(self):
        """SIGKILL: no goodbye to the database, the balancer or the pages."""
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=10)
        self._release()

    def _release(self):
        if self.proc and self.proc.stdout:
            self.proc.stdout.close()
        if self.log:
            self.log.close()
            self.log = None

    def close(self):
        if self.proc:
            harness.stop_processes([self.proc])
        self._release()


# The balancer's configuration as docs/site-guide.md gives it, with the tests' addresses and
# quicker checks. Keep the two alike.
HAPROXY_CONFIG = """\
global
    # Two file descriptors per connection: within the machine's open-file limit.
    maxconn {maxconn}
    stats socket {socket} mode 600 level admin

defaults
    mode http
    timeout connect 2s
    timeout client 60s
    timeout server 60s
    timeout http-request 10s
    timeout http-keep-alive 10s
    # An evaluator page's WebSocket: it sends a heartbeat every {heartbeat_s} s.
    timeout tunnel 1h
    timeout check 2s
    # A call that never reached an instance goes to another; one that did is not sent twice.
    retries 3
    retry-on conn-failure
    option redispatch 1

frontend vantrel
    bind 127.0.0.1:{port}
    default_backend vantrel_sites

backend vantrel_sites
    balance roundrobin
    option httpchk GET /healthz/live
    http-check expect status 200
    default-server check inter {inter_ms}ms fall 2 rise 2 send-proxy check-send-proxy
{servers}
"""


class Balancer:
    """HAProxy from Debian in the foreground, in front of the instances."""

    def __init__(self, workdir, instances, port=None, inter_ms=500, heartbeat_s=1, maxconn=2000):
        self.port = port or harness.free_port()
        self.socket_path = os.path.join(workdir, "haproxy.sock")
        self.config = os.path.join(workdir, "haproxy.cfg")
        servers = "\n".join("    server %s 127.0.0.1:%d" % (i.name, i.port) for i in instances)
        with open(self.config, "w") as f:
            f.write(HAPROXY_CONFIG.format(maxconn=maxconn, socket=self.socket_path, port=self.port, inter_ms=inter_ms,
                                          heartbeat_s=heartbeat_s, servers=servers))
        self.log = open(os.path.join(workdir, "haproxy.log"), "a")
        check = subprocess.run(["haproxy", "-c", "-f", self.config], capture_output=True, text=True, timeout=30)
        if check.returncode != 0:
            raise RuntimeError("haproxy refuses its configuration: " + check.stdout + check.stderr)
        self.proc = subprocess.Popen(["haproxy", "-db", "-f", self.config], stdout=self.log, stderr=self.log)
        try:
            harness.wait_for(self._accepts, timeout=15, what="haproxy to listen")
        except BaseException:
            self.close()
            raise

    def _accepts(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False

    def origin(self):
        return "http://127.0.0.1:%d" % self.port

    def servers(self):
        """Each server's state as HAProxy's checks see it: {"a": "UP", "b": "DOWN", ...}."""
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(5)
            s.connect(self.socket_path)
            s.sendall(b"show stat\n")
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        lines = data.decode().splitlines()
        header = lines[0].lstrip("# ").split(",")
        states = {}
        for line in lines[1:]:
            row = dict(zip(header, line.split(",")))
            if row.get("pxname") == "vantrel_sites" and row.get("svname") not in ("BACKEND", "FRONTEND"):
                states[row["svname"]] = row["status"].split()[0]
        return states

    def wait_servers(self, expected, timeout=15):
        return harness.wait_for(lambda: self.servers() == expected, timeout=timeout,
                                what="haproxy to see the servers %r" % (expected,))

    def close(self):
        harness.stop_processes([self.proc])
        self.log.close()
