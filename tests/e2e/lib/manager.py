"""The manager's side of vantrel-site from Python: accounts made with the site's own command, a
login over HTTP and one in a browser, requests that follow no redirect, the routes of the
manager's pages, and the board's WebSocket."""

import http.client
import json
import ssl
import time
import urllib.request

import websocket  # Debian's python3-websocket

import pageclient

DEV = 7
STAFF_LOGIN = "xss"
STAFF_PASSWORD = "staff-Pass-9"
STAFF_NAME = "<script>alert(1)</script>"
DEPT_NAME = "<b>对公</b>部"
DEVICE_NAME = "<img src=x onerror=alert(2)>"
# Kept out of every command line: the command reads them from standard input.
PASSWORDS = {"boss": "Boss-Secret-31", "look": "Look-Secret-42", "off": "Off-Secret-53", "locked": "Lock-Secret-64"}


def add_accounts(site):
    """boss (the first account: admin), look (viewer), off (disabled), locked (admin)."""
    for name, extra in (("boss", []), ("look", ["--role", "viewer"]), ("off", []), ("locked", ["--role", "admin"])):
        done = site.command("admin", "add", name, *extra, stdin=PASSWORDS[name] + "\n")
        assert done.returncode == 0, done.stderr
    done = site.command("admin", "disable", "off")
    assert done.returncode == 0, done.stderr


def add_staff_and_device(site):
    """A staff member and a device whose names are markup, to show that they stay text."""
    done = site.command("staff", "add", STAFF_LOGIN, "--work-no", "X-1", "--name", STAFF_NAME, "--dept", DEPT_NAME,
                        stdin=STAFF_PASSWORD + "\n")
    assert done.returncode == 0, done.stderr
    done = site.command("device", "add", str(DEV), "--name", DEVICE_NAME)
    assert done.returncode == 0, done.stderr


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body)

    def header(self, name):
        return self.headers.get(name.lower(), "")


def request(port, method, path, body=None, cookie=None, csrf=None, origin=None, content_type="application/json",
            tls=False, headers=None):
    """One request on a connection of its own; redirects are answers, not followed. tls: to the
    pages' TLS listener, whose certificate is the test's own and is not checked; headers: more
    of them (an Authorization)."""
    if tls:
        unchecked = ssl.create_default_context()
        unchecked.check_hostname = False
        unchecked.verify_mode = ssl.CERT_NONE
        connection = http.client.HTTPSConnection("127.0.0.1", port, timeout=10, context=unchecked)
    else:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    headers = dict(headers or {})
    if body is not None:
        headers["Content-Type"] = content_type
        body = body if isinstance(body, (bytes, str)) else json.dumps(body)
    if cookie:
        headers["Cookie"] = cookie
    if csrf is not None:
        headers["X-CSRF-Token"] = csrf
    if origin:
        headers["Origin"] = origin
    try:
        connection.request(method, path, body=body, headers=headers)
        response = connection.getresponse()
        data = response.read()
        return Reply(response.status, {k.lower(): v for k, v in response.getheaders()}, data.decode("utf-8", "replace"))
    finally:
        connection.close()


def login_reply(port, name, password, tls=False):
    """The site's answer to one login attempt of an account."""
    return request(port, "POST", "/admin/api/login", {"name": name, "password": password}, tls=tls)


class ManagerSession:
    """A login as one account over HTTP: its cookie and CSRF token. The password is the one of
    PASSWORDS unless given."""

    def __init__(self, port, name, password=None, tls=False):
        self.port = port
        self.tls = tls
        reply = login_reply(port, name, password or PASSWORDS[name], tls=tls)
        if reply.status != 200:
            raise AssertionError("login of %s refused: %d %s" % (name, reply.status, reply.body))
        self.set_cookie = reply.header("Set-Cookie")
        self.cookie = self.set_cookie.split(";")[0]
        self.csrf = reply.json()["csrf"]

    def get(self, path):
        return request(self.port, "GET", path, cookie=self.cookie, tls=self.tls)

    def call(self, method, path, body=None, csrf=True):
        return request(self.port, method, path, body=body, cookie=self.cookie, csrf=self.csrf if csrf else None,
                       tls=self.tls)


def log_in(browser, origin, name, password, wait=True, before_password=None):
    """Logs on in the browser as a manager does: the manager's pages, which send a stranger to the
    login page, the name and password typed, 登录 clicked; then, unless wait is false, the board.
    before_password is called once the name is in (to take a picture of the form, say)."""
    from selenium.webdriver.common.by import By

    browser.open(origin + "/admin/")
    browser.wait(lambda d: d.current_url.endswith("/admin/login"), what="the login page")
    field = browser.wait_element("#name")
    field.clear()
    field.send_keys(name)
    if before_password:
        before_password()
    browser.driver.find_element(By.ID, "password").send_keys(password)
    browser.click("#login")
    if wait:
        browser.wait(lambda d: d.current_url.endswith("/admin/"), what="the board after the login")


def routes(site):
    with urllib.request.urlopen("http://127.0.0.1:%d/test/admin-routes" % site.port, timeout=5) as reply:
        return json.loads(reply.read())["routes"]


def concrete(path):
    """A path a route answers: one below a route that takes every path below it."""
    return path[:-1] + "x" if path.endswith("/*") else path


class Board:
    """The board's WebSocket as the page opens it."""

    def __init__(self, port, cookie=None, origin="same"):
        headers = []
        if cookie:
            headers.append("Cookie: " + cookie)
        if origin == "same":
            origin = "http://127.0.0.1:%d" % port
        self.ws = websocket.create_connection("ws://127.0.0.1:%d/admin/ws" % port, timeout=10, header=headers,
                                              origin=origin, suppress_origin=origin is None)
        self.close_code = None

    def next(self, timeout=10.0):
        """The next message as JSON; None once the server has closed the connection."""
        return pageclient.next_message(self, timeout, "no message on the board within %.1f s")

    def device(self, dev, condition, timeout=10.0):
        """Waits for a row of the device that meets the condition."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no row of device %d as expected within %.1f s" % (dev, timeout))
            message = self.next(left)
            if message is None:
                raise AssertionError("the board closed, code %s" % self.close_code)
            rows = message.get("devices", []) if message["type"] == "board" else [message.get("device")]
            for row in rows:
                if row and row["dev"] == dev and condition(row):
                    return row

    def close(self):
        try:
            self.ws.close(timeout=1)
        except Exception:  # noqa: BLE001 - a connection the server dropped is closed already
            pass
