/*
 * The devices: the list with each one's page connection, registering one, renaming, pairing a
 * tablet (the one-time code, its address and QR code) and revoking every page of a device.
 * Hooks: #device-rows tr[data-dev] with td.name, td.page, button.rename, button.pair,
 * button.revoke; #device-form, #rename-form, #pair-panel (#pair-code, #pair-url, #pair-qr),
 * #tls-note (shown over https).
 */
(function () {
  "use strict";

  // Over https the site has TLS: how tablets come to trust it, and what to do for one paired over http.
  document.getElementById("tls-note").hidden = location.protocol !== "https:";

  var el = Admin.el;
  var renaming = null;

  function say(text) {
    document.getElementById("device-error").textContent = "";
    document.getElementById("device-message").textContent = text;
  }

  function fail(error) {
    document.getElementById("device-message").textContent = "";
    document.getElementById("device-error").textContent = error.message;
  }

  function label(d) {
    return d.name ? d.dev + " " + d.name : String(d.dev);
  }

  function pair(d) {
    Admin.api("/admin/api/devices/pair", {method: "POST", body: {dev: d.dev}}).then(function (reply) {
      document.getElementById("rename-form").hidden = true;
      document.getElementById("pair-who").textContent = label(d);
      document.getElementById("pair-code").textContent = reply.code;
      document.getElementById("pair-url").textContent = reply.url;
      document.getElementById("pair-expires").textContent = Admin.time(reply.expiresAt);
      document.getElementById("pair-qr").src = reply.qr;
      document.getElementById("pair-panel").hidden = false;
      say("");
    }, fail);
  }

  function row(d) {
    return el("tr", {dataset: {dev: String(d.dev)}},
      el("td", {"class": "dev", text: String(d.dev)}),
      el("td", {"class": "name", text: d.name}),
      el("td", {text: d.branch}),
      el("td", {"class": "page"},
        el("span", {"class": "tag " + (d.connected ? "on" : "off"), text: d.connected ? "已连接" : "未连接"})),
      el("td", {text: Admin.time(d.addedAt)}),
      el("td", {"class": "actions"},
        el("button", {type: "button", "class": "rename", text: "改名", onclick: function () {
          renaming = d.dev;
          document.getElementById("pair-panel").hidden = true;
          document.getElementById("rename-who").textContent = label(d);
          document.getElementById("rename-name").value = d.name;
          document.getElementById("rename-form").hidden = false;
          document.getElementById("rename-name").focus();
        }}),
        el("button", {type: "button", "class": "pair", text: "配对", onclick: function () { pair(d); }}),
        el("button", {type: "button", "class": "revoke", text: "解除配对", onclick: function () {
          if (!window.confirm("解除配对后，" + label(d) + " 的评价页面须重新配对。确定吗？")) return;
          Admin.api("/admin/api/devices/revoke", {method: "POST", body: {dev: d.dev}})
            .then(function () { say("已解除配对：" + label(d)); load(); }, fail);
        }})));
  }

  function load() {
    return Admin.api("/admin/api/devices").then(function (reply) {
      var body = document.getElementById("device-rows");
      body.textContent = "";
      reply.devices.forEach(function (d) { body.appendChild(row(d)); });
      document.getElementById("device-empty").hidden = reply.devices.length > 0;
      document.body.dataset.loaded = String(Date.now());
    }, fail);
  }

  function add(event) {
    event.preventDefault();
    var text = document.getElementById("d-dev").value.trim();
    var dev = /^[0-9]+$/.test(text) ? Number(text) : -1;
    var body = {dev: dev, name: document.getElementById("d-name").value,
                branch: document.getElementById("d-branch").value};
    Admin.api("/admin/api/devices/add", {method: "POST", body: body}).then(function () {
      say("已登记：" + text);
      document.getElementById("device-form").reset();
      Admin.branchField(document.getElementById("d-branch"));
      load();
    }, fail);
  }

  function rename(event) {
    event.preventDefault();
    var name = document.getElementById("rename-name").value;
    Admin.api("/admin/api/devices/rename", {method: "POST", body: {dev: renaming, name: name}}).then(function () {
      document.getElementById("rename-form").hidden = true;
      say("已改名：" + renaming + " " + name);
      load();
    }, fail);
  }

  Admin.start(function () {
    Admin.branchField(document.getElementById("d-branch"));
    document.getElementById("device-form").addEventListener("submit", add);
    document.getElementById("rename-form").addEventListener("submit", rename);
    document.getElementById("rename-cancel").addEventListener("click", function () {
      document.getElementById("rename-form").hidden = true;
    });
    document.getElementById("pair-close").addEventListener("click", function () {
      document.getElementById("pair-panel").hidden = true;
      document.getElementById("pair-qr").removeAttribute("src");
    });
    load();
  });
})();
