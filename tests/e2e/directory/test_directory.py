#!/usr/bin/python3
"""The staff directory and the devices in the manager's pages, against the real vantrel-site:
over HTTP, staff added, edited, disabled and given a new password as the terminal's login sees
it, photos checked as JPEG, every form refused with its Chinese text and nothing stored, devices
added, renamed, paired (the QR code decoded) and revoked under an open page, the audit log; then
the two pages in headless Chromium, with a staff name that is markup shown as text."""

import base64
import os
import shutil
import subprocess
import sys
import urllib.request

from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import e2ecase  # noqa: E402
import harness  # noqa: E402
import manager  # noqa: E402
from deviceclient import DeviceClient  # noqa: E402
from manager import PASSWORDS, ManagerSession, request  # noqa: E402
from pageclient import PageClient, redeem  # noqa: E402

JPEG = os.path.join(harness.REPO, "site", "demo", "photos", "lisi.jpg")
PNG = b"\x89PNG\r\n\x1a\n" + b"\x00" * 64
MARKUP = "<script>alert(1)</script>"
# Made up for the tests and kept off every command line: they go in request bodies only.
STAFF_PASSWORD = "Counter-Pass-17"
NEW_PASSWORD = "Counter-Pass-28"


def member(login, **fields):
    body = {"login": login, "workNo": "W-" + login, "name": "员工" + login, "deptCode": "D01",
            "deptName": "个人业务部", "branch": "0101", "star": 3, "sex": "女", "phone": "010-12345678"}
    body.update(fields)
    return body


class DirectoryApi(e2ecase.E2ECase):
    @classmethod
    def setUpClass(cls):
        cls.work_folder("vantrel-directory-")
        cls.site = cls.start_site(open_devices=False, pages_connected=False)
        manager.add_accounts(cls.site)
        cls.boss = ManagerSession(cls.site.port, "boss")

    def post(self, path, body):
        return self.boss.call("POST", path, body)

    def staff(self):
        return {m["login"]: m for m in self.boss.get("/admin/api/staff").json()["staff"]}

    def audit(self):
        return [(e["action"], e["detail"]) for e in self.boss.get("/admin/api/audit").json()["entries"]]

    def terminal_login(self, dev, login, password):
        """The device's Login, as the terminal's driver makes it: the reply."""
        return DeviceClient(self.site.port, dev).call("Login", {"login": login, "password": password})

    def on_duty(self, dev):
        with self.site.database() as db:
            return [row[0] for row in db.execute("SELECT duty_login FROM device_state WHERE dev=?", (dev,))]

    def test_staff_added_edited_disabled_and_given_a_new_password_as_the_terminal_sees_it(self):
        self.assertEqual(0, self.site.command("device", "add", "31").returncode)
        reply = self.post("/admin/api/staff/add", dict(member("chen"), password=STAFF_PASSWORD))
        self.assertEqual(200, reply.status, reply.body)
        self.assertEqual(0, self.terminal_login(31, "chen", STAFF_PASSWORD)["code"])

        edited = member("chen", workNo="W-9", name="陈静", deptCode="D09", deptName="对公业务部", star=5,
                        phone="+86 138")
        self.assertEqual(200, self.post("/admin/api/staff/edit", edited).status)
        shown = self.staff()["chen"]
        self.assertEqual(("W-9", "陈静", "对公业务部", 5, "+86 138", True),
                         (shown["workNo"], shown["name"], shown["deptName"], shown["star"], shown["phone"],
                          shown["enabled"]))
        self.assertNotIn("passwordHash", shown)

        self.assertEqual(200, self.post("/admin/api/staff/enable", {"login": "chen", "enabled": False}).status)
        # Off duty at once: the login made before counts no more.
        self.assertEqual([None], self.on_duty(31))
        refused = self.terminal_login(31, "chen", STAFF_PASSWORD)
        self.assertEqual(8, refused["code"], refused)
        self.assertFalse(self.staff()["chen"]["enabled"])
        self.assertEqual(200, self.post("/admin/api/staff/enable", {"login": "chen", "enabled": True}).status)

        self.assertEqual(0, self.terminal_login(31, "chen", STAFF_PASSWORD)["code"])
        reply = self.post("/admin/api/staff/password", {"login": "chen", "password": NEW_PASSWORD})
        self.assertEqual((200, {"ok": True}), (reply.status, reply.json()))
        self.assertEqual([None], self.on_duty(31))
        self.assertEqual(8, self.terminal_login(31, "chen", STAFF_PASSWORD)["code"])
        self.assertEqual(0, self.terminal_login(31, "chen", NEW_PASSWORD)["code"])

        actions = [a for a, d in self.audit() if d.startswith("chen")]
        self.assertEqual(["staff_password", "staff_enable", "staff_disable", "staff_edit", "staff_add"], actions)
        with open(os.path.join(self.workdir, "site.log"), encoding="utf-8", errors="replace") as log:
            written = log.read()
        written += str(self.audit()) + self.boss.get("/admin/api/staff").body
        for password in (STAFF_PASSWORD, NEW_PASSWORD):
            self.assertNotIn(password, written)

    def test_every_form_is_checked_with_a_chinese_text_and_nothing_is_stored(self):
        self.assertEqual(200, self.post("/admin/api/staff/add", member("taken")).status)
        self.assertEqual(200, self.post("/admin/api/devices/add", {"dev": 41, "name": "41号窗口"}).status)
        cases = [
            ("/admin/api/staff/add", member("", workNo="W-x"), 400, "登录名不能为空"),
            ("/admin/api/staff/add", member("a b"), 400, "登录名不能含有空格"),
            ("/admin/api/staff/add", member("x1", workNo=""), 400, "工号不能为空"),
            ("/admin/api/staff/add", member("x2", name="   "), 400, "姓名不能为空"),
            ("/admin/api/staff/add", member("x3", name="名" * 65), 400, "姓名不能超过 64 个字"),
            ("/admin/api/staff/add", member("x4", deptName="a\nb"), 400, "部门名称不能含有控制字符"),
            ("/admin/api/staff/add", member("x5", star=6), 400, "星级必须是 0 到 5 的整数"),
            ("/admin/api/staff/add", member("x6", star="五"), 400, "星级必须是 0 到 5 的整数"),
            ("/admin/api/staff/add", member("x7", phone="call me"), 400, "电话只能含有数字、空格、+ 和 -"),
            ("/admin/api/staff/add", member("x8", name=7), 400, "姓名必须是文字"),
            ("/admin/api/staff/add", member("taken"), 409, "登录名已存在：taken"),
            ("/admin/api/staff/add", member("x9", workNo="W-taken"), 409, "工号已被 taken 使用"),
            ("/admin/api/staff/add", member("y1", deptCode="D02"), 409,
             "部门代码 D02 已是“公司业务部”的代码，不能用于“个人业务部”"),
            ("/admin/api/staff/edit", member("taken", deptCode="D02"), 409,
             "部门代码 D02 已是“公司业务部”的代码，不能用于“个人业务部”"),
            ("/admin/api/staff/add", member("y2", phone="1" * 33), 400, "电话不能超过 32 个字"),
            ("/admin/api/departments/add", {"code": "D01", "name": "别的部门"}, 409, "部门代码 D01 已是“个人业务部”的代码"),
            ("/admin/api/departments/add", {"code": "", "name": "无码部门"}, 400, "部门代码不能为空"),
            ("/admin/api/branches/add", {"code": "0101", "name": "城东支行"}, 409, "机构代码 0101 已在列表中"),
            ("/admin/api/branches/edit", {"code": "0999", "name": "无此机构"}, 404, "没有这个机构：0999"),
            ("/admin/api/staff/edit", member("nobody"), 404, "没有这个员工：nobody"),
            ("/admin/api/staff/enable", {"login": "taken", "enabled": "no"}, 400, "启用状态必须是 true 或 false"),
            ("/admin/api/staff/password", {"login": "taken", "password": ""}, 400, "密码不能为空"),
            ("/admin/api/staff/password", {"login": "taken", "password": "1"}, 400, "密码至少 6 个字符"),
            # Characters, not bytes: five Chinese ones are fifteen bytes.
            ("/admin/api/staff/password", {"login": "taken", "password": "五个汉字密"}, 400, "密码至少 6 个字符"),
            ("/admin/api/staff/add", dict(member("x10"), password="12345"), 400, "密码至少 6 个字符"),
            ("/admin/api/staff/add", "not json", 400, "请求格式错误"),
            ("/admin/api/devices/add", {"dev": 0}, 400, "评价器编号必须是正整数"),
            ("/admin/api/devices/add", {"dev": "42"}, 400, "评价器编号必须是正整数"),
            ("/admin/api/devices/add", {"dev": 41}, 409, "评价器编号已登记：41"),
            ("/admin/api/devices/rename", {"dev": 41, "name": ""}, 400, "名称不能为空"),
            ("/admin/api/devices/rename", {"dev": 43, "name": "x"}, 404, "没有这个评价器：43"),
            ("/admin/api/devices/pair", {"dev": 43}, 404, "没有这个评价器：43"),
        ]
        before = (self.staff(), self.boss.get("/admin/api/devices").body, len(self.audit()))
        for path, body, status, text in cases:
            with self.subTest(path=path, text=text):
                reply = self.post(path, body)
                self.assertEqual((status, {"error": text}), (reply.status, reply.json()))
        self.assertEqual(before, (self.staff(), self.boss.get("/admin/api/devices").body, len(self.audit())))

    def test_departments_and_branches_are_lists_of_code_and_name(self):
        self.assertEqual(200, self.post("/admin/api/branches/add", {"code": "0201", "name": "城西支行"}).status)
        self.assertEqual(200, self.post("/admin/api/branches/edit", {"code": "0201", "name": "城南支行"}).status)
        self.assertIn({"code": "0201", "name": "城南支行"}, self.boss.get("/admin/api/branches").json()["branches"])
        self.assertEqual(200, self.post("/admin/api/staff/add", member("dept1", deptCode="D31", deptName="理财部",
                                                                         workNo="W-d1")).status)
        self.assertEqual(200, self.post("/admin/api/departments/edit", {"code": "D31", "name": "财富管理部"}).status)
        self.assertEqual("财富管理部", self.staff()["dept1"]["deptName"])
        self.assertIn({"code": "D31", "name": "财富管理部"},
                      self.boss.get("/admin/api/departments").json()["departments"])
        # A code alone takes the list's name.
        self.assertEqual(200, self.post("/admin/api/staff/add", member("dept2", deptCode="D31", deptName="",
                                                                         workNo="W-d2")).status)
        self.assertEqual("财富管理部", self.staff()["dept2"]["deptName"])
        self.assertIn(("department_edit", "D31 财富管理部"), self.audit())

    def test_a_photo_must_be_a_jpeg_and_is_served_from_the_store(self):
        self.assertEqual(200, self.post("/admin/api/staff/add", member("pic")).status)
        with open(JPEG, "rb") as f:
            jpeg = f.read()
        refused = [
            ("a PNG", base64.b64encode(PNG).decode()),
            ("text", base64.b64encode(b"GIF89a not a jpeg").decode()),
            ("a JPEG cut after its first marker", base64.b64encode(jpeg[:4]).decode()),
        ]
        for what, photo in refused:
            with self.subTest(what):
                reply = self.post("/admin/api/staff/photo", {"login": "pic", "photo": photo})
                self.assertEqual(400, reply.status)
                self.assertIn("照片必须是 JPEG 图片", reply.json()["error"])
        for body, text in (({"login": "pic", "photo": "@@@"}, "照片数据无效"), ({"login": "pic"}, "请选择照片")):
            self.assertEqual({"error": text}, self.post("/admin/api/staff/photo", body).json())
        self.assertFalse(self.staff()["pic"]["hasPhoto"])

        data_url = "data:image/jpeg;base64," + base64.b64encode(jpeg).decode()
        self.assertEqual(200, self.post("/admin/api/staff/photo", {"login": "pic", "photo": data_url}).status)
        shown = self.staff()["pic"]
        self.assertTrue(shown["hasPhoto"])
        served = request(self.site.port, "GET", shown["photo"])
        self.assertEqual((200, "image/jpeg"), (served.status, served.header("Content-Type").split(";")[0]))
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (self.site.port, shown["photo"]), timeout=10) as body:
            self.assertEqual(jpeg, body.read())
        self.assertIn(("staff_photo", "pic %d 字节" % len(jpeg)), self.audit())

    def test_devices_added_renamed_paired_and_revoked_under_an_open_page(self):
        self.assertEqual(200, self.post("/admin/api/devices/add", {"dev": 21, "name": "21号窗口", "branch": "0101"}).status)
        self.assertEqual(200, self.post("/admin/api/devices/rename", {"dev": 21, "name": "贵宾室 <b>1</b>"}).status)
        devices = {d["dev"]: d for d in self.boss.get("/admin/api/devices").json()["devices"]}
        self.assertEqual(("贵宾室 <b>1</b>", "0101", False),
                         (devices[21]["name"], devices[21]["branch"], devices[21]["connected"]))

        pairing = self.post("/admin/api/devices/pair", {"dev": 21}).json()
        url = "http://127.0.0.1:%d/evaluator/?pair=%s" % (self.site.port, pairing["code"])
        self.assertEqual(url, pairing["url"])
        png = os.path.join(self.workdir, "qr.png")
        with open(png, "wb") as f:
            f.write(base64.b64decode(pairing["qr"].split(",", 1)[1]))
        decoded = subprocess.run(["zbarimg", "-q", "--raw", png], capture_output=True, text=True, timeout=30)
        self.assertEqual(url, decoded.stdout.strip())
        status, paired = redeem(self.site.port, pairing["code"])
        self.assertEqual((200, 21, "贵宾室 <b>1</b>"), (status, paired["dev"], paired["name"]))
        self.assertNotIn(pairing["code"], str(self.audit()), "the audit log says a code was made, not which")

        page = PageClient(self.site.port, paired["token"])
        try:
            page.expect("hello")
            page.expect("screen")
            harness.wait_for(lambda: {d["dev"]: d for d in self.boss.get("/admin/api/devices").json()["devices"]}
                             [21]["connected"], timeout=5, what="the page connected")
            reply = self.post("/admin/api/devices/revoke", {"dev": 21})
            self.assertEqual((200, 1), (reply.status, reply.json()["ended"]))
            self.assertEqual({"type": "unpaired", "reason": "revoked"}, page.expect("unpaired", timeout=3))
        finally:
            page.close()
        self.assertEqual(403, redeem(self.site.port, pairing["code"])[0])
        self.assertEqual(["device_revoke", "device_pair", "device_rename", "device_add"],
                         [a for a, d in self.audit() if d.startswith("21")])


class DirectoryPages(e2ecase.E2ECase):
    @classmethod
    def setUpClass(cls):
        cls.work_folder("vantrel-directory-pages-")
        cls.site = cls.start_site(open_devices=False, pages_connected=False)
        manager.add_accounts(cls.site)
        cls.browser = cls.start_browser(1280, 900)
        cls.origin = "http://127.0.0.1:%d" % cls.site.port
        # Files the browser uploads: it runs as an unprivileged user and reads them itself.
        cls.uploads = os.path.join(cls.browser.folder, "uploads")
        os.makedirs(cls.uploads)
        with open(os.path.join(cls.uploads, "not-a-photo.jpg"), "wb") as f:
            f.write(PNG)
        shutil.copy(JPEG, os.path.join(cls.uploads, "photo.jpg"))
        os.chmod(cls.uploads, 0o755)
        manager.log_in(cls.browser, cls.origin, "boss", PASSWORDS["boss"])

    def fill(self, values):
        for key, value in values.items():
            field = self.browser.driver.find_element(By.ID, "f-" + key)
            if field.tag_name == "select":
                Select(field).select_by_value(value)
            else:
                field.clear()
                field.send_keys(value)

    def loaded_after(self, mark):
        self.browser.wait(lambda d: (d.execute_script("return document.body.dataset.loaded") or "0") != mark,
                          what="the list loaded again")

    def mark(self):
        return self.browser.run("return document.body.dataset.loaded") or "0"

    def test_staff_page_adds_edits_disables_and_refuses_a_photo_that_is_not_a_jpeg(self):
        b = self.browser
        b.open(self.origin + "/admin/staff")
        b.wait(lambda d: self.mark() != "0", what="the staff list")
        # The form and the table are the server's list of staff fields, each field's limit with it.
        fields = b.run_async("var done = arguments[arguments.length - 1];"
                             "fetch('/admin/api/staff', {credentials: 'same-origin'}).then(function (r) {"
                             " return r.json(); }).then(function (j) { done(j.fields); });")
        self.assertIn("phone", [f["key"] for f in fields])
        headings = [th.text for th in b.driver.find_elements(By.CSS_SELECTOR, "#staff-head th")]
        self.assertEqual(["照片"] + ["状态" if f["rule"] == "flag" else f["label"] for f in fields] + ["操作"], headings)
        b.click("#staff-new")
        for f in fields:
            if f["rule"] not in ("flag", "star"):
                control = b.driver.find_element(By.ID, "f-" + f["key"])
                self.assertEqual(str(f["maxChars"]), control.get_attribute("maxlength"), f["key"])
        self.fill({"login": "xss", "workNo": "X-1", "name": MARKUP, "deptName": "<b>对公</b>部", "star": "4"})
        mark = self.mark()
        b.click("#staff-save")
        b.wait_text("#staff-message", "已添加")
        self.loaded_after(mark)
        row = 'tr[data-login="xss"]'
        self.assertEqual(MARKUP, b.text(row + " td.name"))
        self.assertEqual("<b>对公</b>部", b.text(row + " td.deptName"))
        self.assertEqual(0, b.run("return document.querySelectorAll('#staff-rows script, #staff-rows b').length"))
        with self.assertRaises(NoAlertPresentException):
            b.driver.switch_to.alert.text

        b.click(row + " button.edit")
        mark = self.mark()
        b.click("#staff-save")  # the form as it was filled in saves unchanged
        b.wait_text("#staff-message", "已保存")
        self.loaded_after(mark)
        b.click(row + " button.edit")
        self.assertEqual("X-1", b.wait_element("#f-workNo").get_attribute("value"))
        self.fill({"workNo": ""})
        b.click("#staff-save")
        self.assertEqual("工号不能为空", b.wait_text("#staff-error", "工号不能为空"))
        self.fill({"workNo": "X-2", "name": "许三"})
        mark = self.mark()
        b.click("#staff-save")
        self.loaded_after(mark)
        b.wait_text(row + " td.name", "许三")
        self.assertEqual("X-2", b.text(row + " td.workNo"))

        mark = self.mark()
        b.click(row + " button.toggle")
        self.loaded_after(mark)
        b.wait_text(row + " .tag", "已停用")

        b.click(row + " button.photo")
        b.wait_element("#photo-file", visible=True).send_keys(os.path.join(self.uploads, "not-a-photo.jpg"))
        b.click("#photo-save")
        b.wait_text("#staff-error", "照片必须是 JPEG 图片")
        self.assertEqual(0, b.run("return document.querySelectorAll('tr[data-login=\"xss\"] img.photo').length"))
        b.driver.find_element(By.ID, "photo-file").send_keys(os.path.join(self.uploads, "photo.jpg"))
        b.click("#photo-save")
        b.wait_text("#staff-message", "照片已更新")
        b.wait(lambda d: d.execute_script(
            "var i = document.querySelector('tr[data-login=\"xss\"] img.photo'); return !!i && i.complete &&"
            " i.naturalWidth > 0"), what="the new photo in the list")
        b.screenshot("directory-staff")

        # A department code that names another department.
        b.click(row + " button.edit")
        self.fill({"deptCode": "D02", "deptName": "个人业务部"})
        b.click("#staff-save")
        b.wait_text("#staff-error", "部门代码 D02 已是“公司业务部”的代码，不能用于“个人业务部”")
        b.click("#staff-cancel")

        # The lists of departments and branches: added to, renamed, refused a code of another's.
        Select(b.driver.find_element(By.ID, "code-list")).select_by_value("branches")
        for field, value in (("code-code", "0301"), ("code-name", "城北支行")):
            b.driver.find_element(By.ID, field).clear()
            b.driver.find_element(By.ID, field).send_keys(value)
        b.click("#code-add")
        b.wait_text('#branch-rows tr[data-code="0301"] td.name', "城北支行")
        b.click("#code-add")
        b.wait_text("#staff-error", "机构代码 0301 已是“城北支行”的代码")
        b.driver.find_element(By.ID, "code-name").clear()
        b.driver.find_element(By.ID, "code-name").send_keys("城北分理处")
        b.click("#code-rename")
        b.wait_text('#branch-rows tr[data-code="0301"] td.name', "城北分理处")

    def test_devices_page_adds_renames_pairs_with_a_qr_code_and_revokes(self):
        b = self.browser
        b.open(self.origin + "/admin/devices")
        b.wait(lambda d: self.mark() != "0", what="the device list")
        b.wait_element("#d-dev").send_keys("12")
        b.driver.find_element(By.ID, "d-name").send_keys("12号窗口")
        mark = self.mark()
        b.click("#device-add")
        self.loaded_after(mark)
        row = 'tr[data-dev="12"]'
        self.assertEqual("12号窗口", b.wait_text(row + " td.name", "12号窗口"))
        b.driver.find_element(By.ID, "d-dev").send_keys("0")
        b.click("#device-add")
        b.wait_text("#device-error", "评价器编号必须是正整数")

        b.click(row + " button.rename")
        field = b.wait_element("#rename-name")
        field.clear()
        field.send_keys(MARKUP)
        mark = self.mark()
        b.click("#rename-save")
        self.loaded_after(mark)
        self.assertEqual(MARKUP, b.wait_text(row + " td.name", MARKUP))

        b.click(row + " button.pair")
        code = b.wait_element("#pair-code").text
        self.assertRegex(code, r"^[A-Z2-9]{10}$")
        self.assertEqual("%s/evaluator/?pair=%s" % (self.origin, code), b.text("#pair-url"))
        b.wait(lambda d: d.execute_script(
            "var i = document.getElementById('pair-qr'); return i.complete && i.naturalWidth > 0"), what="the QR code")
        b.screenshot("directory-devices-pairing")

        status, paired = redeem(self.site.port, code)
        self.assertEqual(200, status)
        page = PageClient(self.site.port, paired["token"])
        try:
            page.expect("hello")
            b.click(row + " button.revoke")
            b.wait(lambda d: _alert(d), what="the confirmation")
            b.driver.switch_to.alert.accept()
            b.wait_text("#device-message", "已解除配对")
            self.assertEqual("revoked", page.expect("unpaired", timeout=3)["reason"])
        finally:
            page.close()


def _alert(driver):
    try:
        return driver.switch_to.alert is not None
    except NoAlertPresentException:
        return False


if __name__ == "__main__":
    e2ecase.main("--site")
