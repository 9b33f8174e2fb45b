"""The driver's side of the device protocol (docs/device-protocol.md), spoken from Python as
libvantrel-evaluator.so speaks it, for tests that drive a device without the terminal."""

import json
import urllib.request


class DeviceClient:
    """One device session on a site at 127.0.0.1:port. Every call is bounded by timeout."""

    def __init__(self, port, dev, timeout=10):
        self.port = port
        self.timeout = timeout
        self.session = self.call("Connect", {"dev": dev})["session"]

    def call(self, method, args=None):
        """One method; the reply as JSON (its code and text, and what the method returns)."""
        body = dict(args or {})
        if method != "Connect":
            body["session"] = self.session
        request = urllib.request.Request("http://127.0.0.1:%d/API/Evaluator/%s" % (self.port, method),
                                         data=json.dumps(body).encode(), method="POST",
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=self.timeout) as reply:
            return json.loads(reply.read())

    def on_duty(self, login, password):
        """Puts the member of staff on duty at this device."""
        reply = self.call("Login", {"login": login, "password": password})
        if reply.get("code") != 0:
            raise AssertionError("device Login refused: %r" % reply)
        return reply
