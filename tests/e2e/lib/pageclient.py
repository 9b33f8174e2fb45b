"""A stand-in for an evaluator page that speaks the page's WebSocket protocol
(docs/evaluator-protocol.md) from Python, for tests and benchmarks that need no browser."""

import json
import re
import socket
import struct
import threading
import time
import urllib.error
import urllib.request

import websocket  # Debian's python3-websocket


def pair_code(site, dev, *extra):
    """Runs `device pair DEV` against the site's data folder; the code and the command's output."""
    done = site.command("device", "pair", str(dev), *extra)
    if done.returncode != 0:
        raise AssertionError("device pair failed: " + done.stdout + done.stderr)
    found = re.search(r"/evaluator/\?pair=([A-Z0-9]+)", done.stdout)
    if not found:
        raise AssertionError("no pairing address in: " + done.stdout)
    return found.group(1), done.stdout


# What a balancer that ended TLS adds: a site that trusts it (--trusted-proxy) counts the request
# as TLS.
TLS_AT_PROXY = {"X-Forwarded-Proto": "https"}


def redeem(port, code, headers=None):
    """POST /evaluator/pair (with the headers given besides): (HTTP status, the reply as JSON)."""
    request = urllib.request.Request("http://127.0.0.1:%d/evaluator/pair" % port,
                                     data=json.dumps({"code": code}).encode(), method="POST",
                                     headers=dict({"Content-Type": "application/json"}, **(headers or {})))
    try:
        with urllib.request.urlopen(request, timeout=10) as reply:
            return reply.status, json.loads(reply.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"{}")


def paired_token(site, dev, headers=None):
    code, _ = pair_code(site, dev)
    status, reply = redeem(site.port, code, headers)
    if status != 200:
        raise AssertionError("pairing refused: %r" % reply)
    return reply["token"]



def next_message(client, timeout, silence):
    """The next text message on client.ws as JSON, skipping pings; None once the server closed the
    connection (its close code in client.close_code). silence: the failure's text, given the timeout."""
    client.ws.settimeout(timeout)
    while True:
        try:
            opcode, data = client.ws.recv_data(control_frame=True)
        except (websocket.WebSocketTimeoutException, socket.timeout):
            raise AssertionError(silence % timeout) from None
        except (websocket.WebSocketConnectionClosedException, ConnectionError, OSError):
            return None
        if opcode == websocket.ABNF.OPCODE_CLOSE:
            client.close_code = struct.unpack("!H", data[:2])[0] if len(data) >= 2 else None
            return None
        if opcode == websocket.ABNF.OPCODE_TEXT:
            return json.loads(data.decode("utf-8"))

class PageClient:
    """One page's WebSocket. Every wait is bounded."""

    def __init__(self, port, token=None, timeout=5.0, headers=None):
        self.ws = websocket.create_connection("ws://127.0.0.1:%d/evaluator/ws" % port, timeout=timeout,
                                              header=["%s: %s" % item for item in (headers or {}).items()])
        self.seen = []
        self.backlog = []
        self.beating = None
        if token is not None:
            self.send({"type": "hello", "token": token, "version": "test"})

    def send(self, message):
        self.ws.send(json.dumps(message) if isinstance(message, dict) else message)

    def heartbeat(self, every):
        """Pings every that many seconds from a thread of its own, as the page does, so that the
        site counts the page connected however long the test reads nothing; their pongs are not
        kept."""
        self.beating = threading.Event()

        def beat():
            while not self.beating.wait(every):
                try:
                    self.send({"type": "ping"})
                except (websocket.WebSocketException, OSError):
                    return

        threading.Thread(target=beat, daemon=True).start()
        return self

    def send_raw(self, data, binary=False):
        self.ws.send(data, websocket.ABNF.OPCODE_BINARY if binary else websocket.ABNF.OPCODE_TEXT)

    def next(self, timeout=5.0):
        """The next message as JSON; None when the server closed the connection."""
        while True:
            message = next_message(self, timeout, "no message within %.1f s")
            # Pongs answer the page's own heartbeats (beating): not messages a test waits for.
            if message is not None and self.beating and message.get("type") == "pong":
                continue
            if message is not None:
                self.seen.append(message)
            return message

    def expect(self, kind, timeout=5.0, **members):
        """The first message of that type (whose members match those given) not taken yet,
        waiting for it when it has not arrived. Messages of that type before it are passed over;
        those of other types stay for later calls."""
        def matches(message):
            return message.get("type") == kind and all(message.get(k) == v for k, v in members.items())
        for i, message in enumerate(self.backlog):
            if matches(message):
                self.backlog = [m for m in self.backlog[:i] if m.get("type") != kind] + self.backlog[i + 1:]
                return message
        self.backlog = [m for m in self.backlog if m.get("type") != kind]
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no %s %r within %.1f s; seen %r" % (kind, members, timeout, self.seen[-5:]))
            message = self.next(left)
            if message is None:
                raise AssertionError("closed while waiting for %s; seen %r" % (kind, self.seen[-5:]))
            if matches(message):
                return message
            if message.get("type") != kind:
                self.backlog.append(message)

    def expect_closed(self, timeout=5.0):
        """Reads to the end, the messages left for expect(); the close code (None when the
        connection just ended without one)."""
        self.close_code = None
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            message = self.next(max(0.1, deadline - time.monotonic()))
            if message is None:
                return self.close_code
            self.backlog.append(message)
        raise AssertionError("the connection stayed open")

    def rate(self, rating_id, prompt, rating):
        self.send({"type": "rate", "id": rating_id, "prompt": prompt, "rating": rating})
        return self.expect("ack", id=rating_id)

    def close(self):
        if self.beating:
            self.beating.set()
        try:
            self.ws.close(timeout=1)
        except Exception:  # noqa: BLE001 - a connection the server dropped is closed already
            pass
