/* The audit log, newest first, a page at a time. Hooks: #audit-rows tr[data-id], #audit-more. */
(function () {
  "use strict";

  var ACTIONS = {
    login: "登录", logout: "退出", login_failed: "登录失败",
    staff_add: "添加员工", staff_edit: "修改员工", staff_enable: "启用员工", staff_disable: "停用员工",
    staff_photo: "上传照片", staff_password: "重设密码",
    device_add: "登记评价器", device_rename: "修改评价器名称", device_pair: "配对评价器", device_revoke: "解除配对"
  };
  var el = Admin.el;
  var next = null;

  function load() {
    var path = "/admin/api/audit" + (next ? "?before=" + encodeURIComponent(next) : "");
    Admin.api(path).then(function (page) {
      var body = document.getElementById("audit-rows");
      page.entries.forEach(function (e) {
        body.appendChild(el("tr", {dataset: {id: String(e.id)}},
          el("td", {text: Admin.time(e.at)}), el("td", {text: e.who}), el("td", {text: e.address}),
          el("td", {text: ACTIONS[e.action] || e.action}), el("td", {text: e.detail})));
      });
      next = page.next;
      document.getElementById("audit-more").hidden = !next;
    }, function (error) {
      document.getElementById("audit-error").textContent = error.message;
    });
  }

  Admin.start(function () {
    document.getElementById("audit-more").addEventListener("click", load);
    load();
  });
})();
