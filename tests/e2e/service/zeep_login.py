#!/usr/bin/python3
"""ClientLogin through zeep against vantrel-sim --headless: a record for the demo login, nothing
for a wrong password, a SOAP fault for the disabled account."""

import argparse
import os
import select
import socket
import subprocess
import sys
import time
import unittest

import zeep
import zeep.exceptions
import zeep.transports

SIM = None


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ZeepLogin(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        cls.sim = subprocess.Popen([SIM, "--headless", "--port", str(cls.port)], stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, env=env)
        deadline = time.monotonic() + 20
        seen = b""
        while b"ready" not in seen and time.monotonic() < deadline:
            ready, _, _ = select.select([cls.sim.stdout], [], [], 0.2)
            if ready:
                chunk = os.read(cls.sim.stdout.fileno(), 4096)
                if not chunk:
                    break
                seen += chunk
        if b"ready" not in seen:
            cls.tearDownClass()
            raise RuntimeError("vantrel-sim did not get ready: %r" % seen)
        session_transport = zeep.transports.Transport(timeout=10, operation_timeout=10)
        session_transport.session.trust_env = False
        cls.client = zeep.Client("http://127.0.0.1:%d/API/ClientInterface.asmx?WSDL" % cls.port,
                                 transport=session_transport)

    @classmethod
    def tearDownClass(cls):
        cls.sim.terminate()
        try:
            cls.sim.wait(timeout=10)
        except subprocess.TimeoutExpired:
            cls.sim.kill()
            cls.sim.wait(timeout=10)
        cls.sim.stdout.close()

    def test_demo_login_gives_the_record(self):
        staff = self.client.service.ClientLogin(DevID=1, UserID="demo", UserPSW="demo123")
        self.assertIsNotNone(staff)
        self.assertEqual(staff.st_vCode, "A1024")
        self.assertEqual(staff.st_vName, "张伟")
        self.assertEqual(staff.sDeptName, "个人业务部")
        self.assertEqual(staff.st_vPhotoUrl, "http://127.0.0.1:%d/photos/A1024.jpg" % self.port)
        self.assertFalse(staff.st_vPassword)

    def test_wrong_password_gives_nothing(self):
        self.assertIsNone(self.client.service.ClientLogin(DevID=1, UserID="demo", UserPSW="wrong"))

    def test_disabled_account_gives_a_fault(self):
        with self.assertRaises(zeep.exceptions.Fault) as caught:
            self.client.service.ClientLogin(DevID=1, UserID="lisi", UserPSW="lisi123")
        self.assertEqual(caught.exception.message, "账号已停用，请联系管理员")

    def test_send_action_answers_true(self):
        self.assertTrue(self.client.service.SendAction(DevID=1, CmdStr="welcome", CmdPack=""))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    args, rest = parser.parse_known_args()
    SIM = args.sim
    unittest.main(argv=[sys.argv[0]] + rest)
