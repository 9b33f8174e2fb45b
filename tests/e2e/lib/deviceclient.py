"""The driver's side of the device protocol (docs/device-protocol.md), spoken from Python as
libvantrel-evaluator.so speaks it, for the tests and benchmarks that drive a device without the
terminal: JSON over HTTP/1.1, a connection of its own for each call (with TCP_NODELAY, as libcurl
sets it). Plain sockets rather than an HTTP library: a benchmark times these calls, and a
library's parsing would be most of a sample."""

import hashlib
import hmac
import json
import os
import socket

PATH = "/API/Evaluator/"
MAC_HEADER = "X-Vantrel-Mac"


def _mac(key, label, message):
    """libsodium's crypto_auth (HMAC-SHA-512 cut to 32 bytes) of a labelled message."""
    return hmac.new(key, label + b"\0" + message, hashlib.sha512).digest()[:32]


def _keyed_hash(key, label, message):
    """libsodium's crypto_generichash (BLAKE2b, 32 bytes) keyed, of a labelled message."""
    return hashlib.blake2b(label + b"\0" + message, digest_size=32, key=key).digest()


def connect_proof(device_key, dev, nonce):
    return _mac(device_key, b"vantrel connect", (dev & 0xffffffff).to_bytes(4, "little") + nonce)


def session_key(device_key, terminal_nonce, site_nonce):
    return _keyed_hash(device_key, b"vantrel session", terminal_nonce + site_nonce)


def call_mac(key, method, body):
    return _mac(key, b"vantrel call", method.encode() + b"\0" + body)


def reply_mac(key, method, counter, body):
    return _mac(key, b"vantrel reply", method.encode() + b"\0" + counter.to_bytes(8, "little") + body)


def path(method):
    """The path of a method, for a tool that sends the requests itself (ab)."""
    return PATH + method


class DeviceCall:
    """A request that has been sent; reply() reads its answer, which may wait."""

    def __init__(self, method, connection, check=None):
        self.method = method
        self.connection = connection
        # (key, counter) of a keyed session's call: the reply must carry the site's MAC.
        self.check = check
        self.reply_mac = None
        self.raw_body = None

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
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == MAC_HEADER.lower().encode():
                self.reply_mac = bytes.fromhex(value.strip().decode())
        self.raw_body = body
        answer = json.loads(body)
        # The site's deadline answers a call it could not serve in time (code 1) before it has
        # looked the session up, so without a MAC, as the driver takes it too.
        unsigned_busy = answer.get("code") == 1 and self.reply_mac is None
        if self.check and answer.get("code") not in (3, 10) and not unsigned_busy:
            key, counter = self.check
            if self.reply_mac != reply_mac(key, self.method, counter, body):
                raise AssertionError("%s: the reply does not carry the site's MAC" % self.method)
        return answer


class DeviceClient:
    """One device's session at host:port: a site, a balancer in front of several, or a floor
    that answers the protocol. It connects at once (a refused Connect is an AssertionError)
    unless connect=False or a session is given. source is the local address the calls leave
    from, for a client of its own behind a balancer; forwarded_for the client an
    X-Forwarded-For header names, as a proxy in front of the site sends it. Every connect and
    read waits at most timeout seconds.

    With key (the device key, bytes, as SiteServer.pair_terminal returns it), it speaks as a
    paired terminal: Connect proves the key, every later call carries the session's counter and
    MAC, and every reply must carry the site's."""

    def __init__(self, port, dev=None, timeout=10, host="127.0.0.1", source=None, connect=True, session=None,
                 key=None, forwarded_for=None):
        self.port = port
        self.forwarded_for = forwarded_for
        self.dev = dev
        self.timeout = timeout
        self.host = host
        self.source = source
        self.session = session
        self.key = key
        self.session_key = None
        self.counter = 0
        if connect and session is None:
            reply = self.connect()
            if reply.get("code") != 0:
                raise AssertionError("device Connect refused: %r" % reply)

    def connect(self):
        """Connect for this client's device; the reply. The session it opens is this client's."""
        args = {"dev": self.dev}
        nonce = os.urandom(32)
        if self.key:
            args.update(nonce=nonce.hex(), proof=connect_proof(self.key, self.dev, nonce).hex())
        call = self.send("Connect", args)
        reply = call.reply()
        if "session" in reply:
            self.session = reply["session"]
            self.counter = 0
            self.session_key = None
            if self.key:
                self.session_key = session_key(self.key, nonce, bytes.fromhex(reply["nonce"]))
                if call.reply_mac != reply_mac(self.session_key, "Connect", 0, call.raw_body):
                    raise AssertionError("Connect: the reply does not carry the site's MAC")
        return reply

    def body(self, method, args=None, counter=None):
        """The request's JSON: the method's arguments and, after Connect, the session (and in a
        keyed session its counter)."""
        body = dict(args or {})
        if method != "Connect":
            body["session"] = self.session
            if counter is not None:
                body["counter"] = counter
        return json.dumps(body).encode()

    def send(self, method, args=None, counter=None, data=None, mac=None):
        """Sends one call and returns at once: the reply is read by its reply(). In a keyed session
        the call takes the next counter unless one is given; data and mac send those bytes as they
        stand (a replay, a forgery)."""
        check = None
        headers = b""
        if self.session_key and method != "Connect" and data is None:
            if counter is None:
                self.counter += 1
                counter = self.counter
            check = (self.session_key, counter)
        if data is None:
            data = self.body(method, args, counter)
        if mac is None and check:
            mac = call_mac(self.session_key, method, data)
        if mac is not None:
            headers = b"%s: %s\r\n" % (MAC_HEADER.encode(), mac.hex().encode())
        connection = socket.create_connection((self.host, self.port), timeout=self.timeout,
                                              source_address=(self.source, 0) if self.source else None)
        try:
            connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            forwarded = b"X-Forwarded-For: %s\r\n" % self.forwarded_for.encode() if self.forwarded_for else b""
            connection.sendall(b"POST %s HTTP/1.1\r\nHost: %s:%d\r\nContent-Type: application/json\r\n"
                               b"%s%sContent-Length: %d\r\nConnection: close\r\n\r\n%s"
                               % (path(method).encode(), self.host.encode(), self.port, headers, forwarded, len(data),
                                  data))
        except BaseException:
            connection.close()
            raise
        return DeviceCall(method, connection, check)

    def call(self, method, args=None, **options):
        """One method; the reply as JSON (send's options)."""
        return self.send(method, args, **options).reply()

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
