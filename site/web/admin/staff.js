/*
 * The staff directory: the list, a form to add or edit a member, enabling and disabling, a photo
 * and a new password. The form's fields and the table's columns are the server's list of staff
 * fields (key, label, rule, limit), so that a field added there appears here. Every text from the
 * directory goes in through textContent (Admin.el).
 * Hooks: #staff-rows tr[data-login] with td.<key> (td.login, td.workNo, td.name, td.deptName, ...),
 * td.state, button.edit, button.toggle, button.photo,
 * button.password; #staff-form, #photo-form, #password-form; #staff-message, #staff-error;
 * #department-rows and #branch-rows tr[data-code], #code-form (#code-list, #code-code,
 * #code-name, #code-add, #code-rename).
 */
(function () {
  "use strict";

  var el = Admin.el;
  var FIELDS = null;    // the server's list of staff fields; the form's are those a form sets
  var editing = null;   // the login of the member in the form, null when adding
  var target = null;    // the login the photo or the password is for

  function say(text) {
    document.getElementById("staff-error").textContent = "";
    document.getElementById("staff-message").textContent = text;
  }

  function fail(error) {
    document.getElementById("staff-message").textContent = "";
    document.getElementById("staff-error").textContent = error.message;
  }

  function hideForms() {
    ["staff-form", "photo-form", "password-form"].forEach(function (id) {
      document.getElementById(id).hidden = true;
    });
    document.getElementById("f-password").value = "";
    document.getElementById("password-new").value = "";
    document.getElementById("photo-file").value = "";
  }

  // A field that the form sets (a flag has its own button in the list).
  function inForm(field) { return field.rule !== "flag"; }

  function control(field) {
    if (field.rule === "star") {
      var select = el("select", {name: field.key, id: "f-" + field.key});
      for (var n = 0; n <= 5; n++) select.appendChild(el("option", {value: String(n), text: String(n)}));
      return select;
    }
    var input = el("input", {name: field.key, id: "f-" + field.key, autocomplete: "off"});
    if (field.maxChars) input.maxLength = field.maxChars;
    if (field.required) input.required = true;
    if (field.rule === "phone") input.type = "tel";
    if (field.suggestions.length) {
      var list = el("datalist", {id: "f-" + field.key + "-choices"});
      field.suggestions.forEach(function (choice) { list.appendChild(el("option", {value: choice})); });
      input.setAttribute("list", list.id);
      return [input, list];
    }
    return input;
  }

  // The form's fields and the table's headings, once, from the server's list.
  function build(fields) {
    if (FIELDS) return;
    FIELDS = fields;
    var box = document.getElementById("staff-fields");
    var before = document.getElementById("f-password-label");
    fields.filter(inForm).forEach(function (field) {
      var label = el("label", {text: field.label});
      [].concat(control(field)).forEach(function (part) { label.appendChild(part); });
      box.insertBefore(label, before);
    });
    var head = document.getElementById("staff-head");
    var after = head.querySelector("th.fields-after");
    fields.forEach(function (field) {
      head.insertBefore(el("th", {text: field.rule === "flag" ? "状态" : field.label}), after);
    });
  }

  function openForm(member) {
    hideForms();
    editing = member ? member.login : null;
    FIELDS.filter(inForm).forEach(function (field) {
      document.getElementById("f-" + field.key).value =
        member ? String(member[field.key]) : (field.rule === "star" ? "0" : "");
    });
    if (!member) Admin.branchField(document.getElementById("f-branch"));
    document.getElementById("f-login").readOnly = !!member;
    document.getElementById("f-password-label").hidden = !!member;
    document.getElementById("staff-form-title").textContent = member ? "编辑员工：" + member.name : "添加员工";
    document.getElementById("staff-form").hidden = false;
    document.getElementById(member ? "f-workNo" : "f-login").focus();
  }

  function row(m) {
    var photo = m.hasPhoto
      ? el("img", {"class": "photo", alt: "照片", src: m.photo + "?t=" + Date.now()})
      : el("span", {"class": "muted", text: "无"});
    var tr = el("tr", {dataset: {login: m.login, enabled: m.enabled ? "1" : "0"}}, el("td", null, photo));
    FIELDS.forEach(function (field) {
      if (field.rule === "flag") {
        tr.appendChild(el("td", {"class": field.key + " state"},
          el("span", {"class": "tag " + (m[field.key] ? "on" : "off"), text: m[field.key] ? "在用" : "已停用"}),
          m.hasPassword ? null : el("span", {"class": "muted", text: " 未设密码"})));
      } else {
        tr.appendChild(el("td", {"class": field.key, text: String(m[field.key])}));
      }
    });
    tr.appendChild(
      el("td", {"class": "actions"},
        el("button", {type: "button", "class": "edit", text: "编辑", onclick: function () { openForm(m); }}),
        el("button", {type: "button", "class": "toggle", text: m.enabled ? "停用" : "启用", onclick: function () {
          Admin.api("/admin/api/staff/enable", {method: "POST", body: {login: m.login, enabled: !m.enabled}})
            .then(function () { say((m.enabled ? "已停用：" : "已启用：") + m.name); load(); }, fail);
        }}),
        el("button", {type: "button", "class": "photo", text: "照片", onclick: function () {
          hideForms();
          target = m.login;
          document.getElementById("photo-who").textContent = m.name;
          document.getElementById("photo-form").hidden = false;
        }}),
        el("button", {type: "button", "class": "password", text: "重置密码", onclick: function () {
          hideForms();
          target = m.login;
          document.getElementById("password-who").textContent = m.name;
          document.getElementById("password-form").hidden = false;
          document.getElementById("password-new").focus();
        }})));
    return tr;
  }

  // The lists of departments and branches, a code and its name each.
  function loadCodes() {
    [["departments", "department-rows"], ["branches", "branch-rows"]].forEach(function (list) {
      Admin.api("/admin/api/" + list[0]).then(function (reply) {
        var body = document.getElementById(list[1]);
        body.textContent = "";
        reply[list[0]].forEach(function (entry) {
          body.appendChild(el("tr", {dataset: {code: entry.code}}, el("td", {text: entry.code}),
            el("td", {"class": "name", text: entry.name})));
        });
      }, fail);
    });
  }

  function changeCode(action) {
    var list = document.getElementById("code-list").value;
    var body = {code: document.getElementById("code-code").value, name: document.getElementById("code-name").value};
    Admin.api("/admin/api/" + list + "/" + action, {method: "POST", body: body}).then(function () {
      say((action === "add" ? "已添加：" : "已改名：") + body.code + " " + body.name);
      loadCodes();
      load();
    }, fail);
  }

  function load() {
    return Admin.api("/admin/api/staff").then(function (reply) {
      build(reply.fields);
      var body = document.getElementById("staff-rows");
      body.textContent = "";
      reply.staff.forEach(function (m) { body.appendChild(row(m)); });
      document.getElementById("staff-empty").hidden = reply.staff.length > 0;
      document.body.dataset.loaded = String(Date.now());
    }, fail);
  }

  function save(event) {
    event.preventDefault();
    var body = {};
    FIELDS.filter(inForm).forEach(function (field) {
      var value = document.getElementById("f-" + field.key).value;
      body[field.key] = field.rule === "star" ? Number(value) : value;
    });
    var path = "/admin/api/staff/edit";
    if (editing === null) {
      path = "/admin/api/staff/add";
      var password = document.getElementById("f-password").value;
      if (password) body.password = password;
    } else {
      body.login = editing;
    }
    Admin.api(path, {method: "POST", body: body}).then(function (reply) {
      hideForms();
      say((editing === null ? "已添加：" : "已保存：") + reply.staff.name);
      load();
      loadCodes();
    }, fail);
  }

  function uploadPhoto(event) {
    event.preventDefault();
    var file = document.getElementById("photo-file").files[0];
    if (!file) return fail(new Error("请选择照片"));
    var reader = new FileReader();
    reader.onload = function () {
      Admin.api("/admin/api/staff/photo", {method: "POST", body: {login: target, photo: reader.result}})
        .then(function (reply) { hideForms(); say("照片已更新：" + reply.staff.name); load(); }, fail);
    };
    reader.onerror = function () { fail(new Error("无法读取照片文件")); };
    reader.readAsDataURL(file);
  }

  function resetPassword(event) {
    event.preventDefault();
    var field = document.getElementById("password-new");
    var password = field.value;
    field.value = "";
    Admin.api("/admin/api/staff/password", {method: "POST", body: {login: target, password: password}})
      .then(function () { hideForms(); say("密码已重置"); }, fail);
  }

  Admin.start(function () {
    document.getElementById("staff-new").addEventListener("click", function () { if (FIELDS) openForm(null); });
    document.getElementById("staff-form").addEventListener("submit", save);
    document.getElementById("photo-form").addEventListener("submit", uploadPhoto);
    document.getElementById("password-form").addEventListener("submit", resetPassword);
    document.getElementById("code-form").addEventListener("submit", function (event) {
      event.preventDefault();
      changeCode("add");
    });
    document.getElementById("code-rename").addEventListener("click", function () { changeCode("edit"); });
    loadCodes();
    ["staff-cancel", "photo-cancel", "password-cancel"].forEach(function (id) {
      document.getElementById(id).addEventListener("click", hideForms);
    });
    load();
  });
})();
