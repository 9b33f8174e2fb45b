#!/usr/bin/python3
"""ClientLogin through zeep against vantrel-site: a record for the demo login, nothing
for a wrong password, a SOAP fault for the disabled account."""

import os
import sys

import zeep
import zeep.exceptions
import zeep.transports

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import e2ecase  # noqa: E402


class ZeepLogin(e2ecase.E2ECase):
    @classmethod
    def setUpClass(cls):
        cls.work_folder("vantrel-zeep-")
        cls.site = cls.start_site()
        cls.port = cls.site.port
        session_transport = zeep.transports.Transport(timeout=10, operation_timeout=10)
        session_transport.session.trust_env = False
        cls.client = zeep.Client("http://127.0.0.1:%d/API/ClientInterface.asmx?WSDL" % cls.port,
                                 transport=session_transport)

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
    e2ecase.main("--site")
