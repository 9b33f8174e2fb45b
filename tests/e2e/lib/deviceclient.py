"""The driver's side of the device protocol (docs/device-protocol.md), spoken from Python as
libvantrel-evaluator.so speaks it, for the tests and benchmarks that drive a device without the
terminal: JSON over HTTP/1.1, a connection of its own for each call (with TCP_NODELAY, as libcurl
sets it). Plain sockets rather than an HTTP library: a benchmark times these calls, and a
library's parsing would be most of a sample."""

import json
import socket

PATH = "/API/Evaluator/"


def path(method):
    """The path of a method, for a tool that sends the requests itself (ab)."""
    return PATH + method


class DeviceCall:
    """A request that has been sent; reply() reads its answer, which may wait."""

    def __init__(self, method, connection):
        self.method = method
        self.connection = connection

    def reply(self):
        """The reply's JSON; its code and text, and what the method returns. An answer that
        never ends or never completes is an OSError, any status but 200 an AssertionError."""
        with self.connection:
            received = b""
            while True:
                chunk = self.connection.recv(65536)
                if not chunk:
                    break
                received += chunk
        head, blank, body = received.partition(b"\r\n\r\n")
        if not blank:
            raise ConnectionError("%s: the connection ended without a whole reply" % self.method)
        status = head.split(b"\r\n", 1)[0]
        if not status.startswith(b"HTTP/1.1 200 "):
            raise AssertionError("%s: %s" % (self.method, status.decode("latin-1")))
        return json.loads(body)


class DeviceClient:
    """One device's session at host:port: a site, a balancer in front of several, or a floor
    that answers the protocol. It connects at once (a refused Connect is an AssertionError)
    unless connect=False or a session is given. source is the local address the calls leave
    from, for a client of its own behind a balancer; forwarded_for the client an
    X-Forwarded-For header names, as a proxy in front of the site sends it. Every connect and
    read waits at most timeout seconds."""

    def __init__(self, port, dev=None, timeout=10, host="127.0.0.1", source=None, connect=True, session=None,
                 forwarded_for=None):
        self.port = port
        self.forwarded_for = forwarded_for
        self.dev = dev
        self.timeout = timeout
        self.host = host
        self.source = source
        self.session = session
        if connect and session is None:
            reply = self.connect()
            if reply.get("code") != 0:
                raise AssertionError("device Connect refused: %r" % reply)

    def connect(self):
        """Connect for this client's device; the reply. The session it opens is this client's."""
        reply = self.call("Connect", {"dev": self.dev})
        if "session" in reply:
            self.session = reply["session"]
        return reply

    def body(self, method, args=None):
        """The request's JSON: the method's arguments and, after Connect, the session."""
        body = dict(args or {})
        if method != "Connect":
            body["session"] = self.session
        return json.dumps(body).encode()

    def send(self, method, args=None):
        """Sends one call and returns at once: the reply is read by its reply()."""
        data = self.body(method, args)
        connection = socket.create_connection((self.host, self.port), timeout=self.timeout,
                                              source_address=(self.source, 0) if self.source else None)
        try:
            connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            forwarded = b"X-Forwarded-For: %s\r\n" % self.forwarded_for.encode() if self.forwarded_for else b""
            connection.sendall(b"POST %s HTTP/1.1\r\nHost: %s:%d\r\nContent-Type: application/json\r\n%s"
                               b"Content-Length: %d\r\nConnection: close\r\n\r\n%s"
                               % (path(method).encode(), self.host.encode(), self.port, forwarded, len(data), data))
        except BaseException:
            connection.close()
            raise
        return DeviceCall(method, connection)

    def call(self, method, args=None):
        """One method; the reply as JSON."""
        return self.send(method, args).reply()

    def on_duty(self, login, password):
        """Puts the member of staff on duty at this device (Login); the reply."""
        reply = self.call("Login", {"login": login, "password": password})
        if reply.get("code") != 0:
            raise AssertionError("device Login refused: %r" % reply)
        return reply


def on_duty(port, dev, login, password, **options):
    """A client of the device at port with the member of staff on duty (DeviceClient's options)."""
    device = DeviceClient(port, dev, **options)
    device.on_duty(login, password)
    return device
