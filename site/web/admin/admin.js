/*
 * The manager's pages' shared helper, loaded by every page before its own script:
 *   Admin.start(function (me) {...})  checks the session (the login page when there is none),
 *                                     draws the navigation bar, then runs the page
 *   Admin.api(path, {method, body})   fetch with the session's CSRF token; resolves to the
 *                                     parsed JSON, rejects with an Error carrying the server's text
 *   Admin.el(tag, props, children...) an element whose texts are set through textContent, so
 *                                     that a name from the directory is never read as HTML
 *   Admin.time(ms)                    a time as the pages show it
 *   Admin.branchField(input)          for an account limited to branches: offers them in the
 *                                     field, and fills in the first when it is empty (the server
 *                                     refuses any other)
 */
(function () {
  "use strict";

  var me = null;

  function toLogin() {
    location.replace("/admin/login");
  }

  function el(tag, props) {
    var node = document.createElement(tag);
    if (props) {
      Object.keys(props).forEach(function (key) {
        if (key === "text") node.textContent = props[key];
        else if (key === "class") node.className = props[key];
        else if (key === "dataset") Object.assign(node.dataset, props[key]);
        else if (key.indexOf("on") === 0) node.addEventListener(key.slice(2), props[key]);
        else node.setAttribute(key, props[key]);
      });
    }
    for (var i = 2; i < arguments.length; i++) {
      var child = arguments[i];
      if (child === null || child === undefined) continue;
      node.appendChild(typeof child === "string" ? document.createTextNode(child) : child);
    }
    return node;
  }

  function api(path, options) {
    options = options || {};
    var headers = {"Accept": "application/json"};
    var init = {method: options.method || "GET", headers: headers, credentials: "same-origin"};
    if (init.method !== "GET" && init.method !== "HEAD" && me) headers["X-CSRF-Token"] = me.csrf;
    if (options.body !== undefined) {
      headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(options.body);
    }
    return fetch(path, init).then(function (response) {
      if (response.status === 401) {
        toLogin();
        throw new Error("请先登录");
      }
      var type = response.headers.get("Content-Type") || "";
      var body = type.indexOf("application/json") === 0 ? response.json() : response.text();
      return body.then(function (data) {
        if (!response.ok) throw new Error((data && data.error) || ("HTTP " + response.status));
        return data;
      });
    });
  }

  function pad(n) { return (n < 10 ? "0" : "") + n; }

  function time(ms) {
    if (!ms) return "";
    var d = new Date(ms);
    return d.getFullYear() + "-" + pad(d.getMonth() + 1) + "-" + pad(d.getDate()) + " " +
      pad(d.getHours()) + ":" + pad(d.getMinutes()) + ":" + pad(d.getSeconds());
  }

  function drawNav(info) {
    var bar = document.getElementById("nav");
    if (!bar) return;
    bar.textContent = "";
    bar.appendChild(el("span", {"class": "brand", text: "服务评价管理"}));
    info.nav.forEach(function (entry) {
      var current = location.pathname === entry.path;
      bar.appendChild(el("a", {href: entry.path, "class": current ? "current" : "", text: entry.label}));
    });
    bar.appendChild(el("span", {"class": "user", id: "nav-user", text: info.name}));
    bar.appendChild(el("span", {"class": "branches", id: "nav-branches", title: "本账号可管理的机构",
                                text: "机构：" + info.branchesText}));
    bar.appendChild(el("button", {id: "logout", type: "button", text: "退出", onclick: function () {
      api("/admin/api/logout", {method: "POST"}).then(toLogin, toLogin);
    }}));
  }

  function branchField(input) {
    if (!me || !me.branches.length) return;
    var list = document.getElementById("branch-choices");
    if (!list) {
      list = el("datalist", {id: "branch-choices"});
      me.branches.forEach(function (branch) { list.appendChild(el("option", {value: branch})); });
      document.body.appendChild(list);
    }
    input.setAttribute("list", "branch-choices");
    if (!input.value) input.value = me.branches[0];
  }

  function start(page) {
    document.addEventListener("DOMContentLoaded", function () {
      api("/admin/api/me").then(function (info) {
        me = info;
        drawNav(info);
        page(info);
      }, function () {});
    });
  }

  window.Admin = {start: start, api: api, el: el, time: time, toLogin: toLogin, branchField: branchField};
})();
