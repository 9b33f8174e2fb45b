/*
 * The audit log, newest first, a page at a time, filtered by who, what and when (days of the
 * site's calendar). Hooks: #audit-rows tr[data-id], #audit-more, #audit-filter with #audit-who,
 * #audit-action, #audit-from, #audit-to.
 */
(function () {
  "use strict";

  // What each action is called; the action filter offers them in this order.
  var ACTIONS = {
    login: "登录", logout: "退出", login_failed: "登录失败",
    staff_add: "添加员工", staff_edit: "修改员工", staff_enable: "启用员工", staff_disable: "停用员工",
    staff_photo: "上传照片", staff_password: "重设密码", staff_import: "导入员工",
    department_add: "添加部门", department_edit: "修改部门", branch_add: "添加机构", branch_edit: "修改机构",
    branch_lobby: "设置大厅页面",
    device_add: "登记评价器", device_rename: "修改评价器名称", device_remove: "删除评价器",
    device_pair: "配对评价器", device_revoke: "解除配对",
    terminal_pair: "配对终端", terminal_revoke: "解除终端配对",
    admin_add: "添加管理账号", admin_password: "重设管理密码", admin_enable: "启用管理账号",
    admin_disable: "停用管理账号", admin_role: "修改管理角色", admin_branches: "修改管理机构",
    wall_add: "添加看板地址", wall_revoke: "停用看板地址", calls_purge: "清除调用记录"
  };
  var el = Admin.el;
  var next = null;

  function query() {
    var parts = [];
    ["who", "action", "from", "to"].forEach(function (key) {
      var value = document.getElementById("audit-" + key).value.trim();
      if (value) parts.push(key + "=" + encodeURIComponent(value));
    });
    if (next) parts.push("before=" + encodeURIComponent(next));
    return parts.length ? "?" + parts.join("&") : "";
  }

  function load(fresh) {
    if (fresh) {
      next = null;
      document.getElementById("audit-rows").textContent = "";
    }
    document.getElementById("audit-error").textContent = "";
    Admin.api("/admin/api/audit" + query()).then(function (page) {
      var body = document.getElementById("audit-rows");
      page.entries.forEach(function (e) {
        body.appendChild(el("tr", {dataset: {id: String(e.id)}},
          el("td", {text: e.time}), el("td", {text: e.who}), el("td", {text: e.address}),
          el("td", {text: ACTIONS[e.action] || e.action}), el("td", {text: e.detail})));
      });
      next = page.next;
      document.getElementById("audit-more").hidden = !next;
      document.getElementById("audit-none").hidden = body.children.length > 0;
    }, function (error) {
      document.getElementById("audit-error").textContent = error.message;
    });
  }

  Admin.start(function () {
    var select = document.getElementById("audit-action");
    Object.keys(ACTIONS).forEach(function (key) {
      select.appendChild(el("option", {value: key, text: ACTIONS[key]}));
    });
    document.getElementById("audit-filter").addEventListener("submit", function (event) {
      event.preventDefault();
      load(true);
    });
    document.getElementById("audit-more").addEventListener("click", function () { load(false); });
    load(true);
  });
})();
