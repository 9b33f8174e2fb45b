/*
 * The live board. Hooks for tests: #board-status[data-state] connecting | open | down,
 * tr[data-dev] with td[data-field] dev, name, staff, dept, state, waiting, rating, ratedAt, page.
 */
(function () {
  "use strict";

  var BACKOFF_FIRST_MS = 1000;
  var BACKOFF_MAX_MS = 30000;
  var backoff = BACKOFF_FIRST_MS;
  var el = Admin.el;

  function status(state, text) {
    var node = document.getElementById("board-status");
    node.dataset.state = state;
    node.textContent = text;
  }

  function cells(d) {
    var duty = d.duty;
    var state = !duty ? el("span", {"class": "muted", text: "无人值班"})
      : d.paused ? el("span", {"class": "tag paused", text: "暂停服务"})
      : el("span", {"class": "tag on", text: "服务中"});
    return {
      dev: String(d.dev),
      name: d.name,
      staff: duty ? duty.name + (duty.workNo ? "（" + duty.workNo + "）" : "") : "",
      dept: duty ? duty.deptName : "",
      state: state,
      waiting: d.waiting ? el("span", {"class": "tag waiting", text: "等待评价"}) : "",
      rating: d.lastRatingName,
      ratedAt: Admin.time(d.lastRatingAt),
      page: d.connected ? el("span", {"class": "tag on", text: "已连接"}) : el("span", {"class": "tag off", text: "未连接"})
    };
  }

  var FIELDS = ["dev", "name", "staff", "dept", "state", "waiting", "rating", "ratedAt", "page"];

  function render(d) {
    var body = document.getElementById("board-rows");
    var row = body.querySelector('tr[data-dev="' + Number(d.dev) + '"]');
    var fresh = !row;
    if (fresh) {
      row = el("tr", {dataset: {dev: String(d.dev)}});
      var after = null;
      Array.prototype.forEach.call(body.children, function (other) {
        if (!after && Number(other.dataset.dev) > d.dev) after = other;
      });
      body.insertBefore(row, after);
    }
    // The cells stay and only their content changes, so that what holds on to a cell (a test,
    // a selection) keeps it.
    var values = cells(d);
    FIELDS.forEach(function (field) {
      var cell = row.querySelector('td[data-field="' + field + '"]');
      if (!cell) cell = row.appendChild(el("td", {dataset: {field: field}}));
      cell.textContent = "";
      cell.appendChild(typeof values[field] === "string" ? document.createTextNode(values[field]) : values[field]);
    });
    if (!fresh) {
      row.classList.add("flash");
      setTimeout(function () { row.classList.remove("flash"); }, 1500);
    }
    document.getElementById("board-empty").hidden = body.children.length > 0;
  }

  function connect() {
    var url = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/admin/ws";
    var ws = new WebSocket(url);
    ws.onopen = function () {
      backoff = BACKOFF_FIRST_MS;
      status("open", "实时更新中");
    };
    ws.onmessage = function (event) {
      var message = JSON.parse(event.data);
      if (message.type === "board") {
        document.getElementById("board-rows").textContent = "";
        message.devices.forEach(render);
        document.getElementById("board-empty").hidden = message.devices.length > 0;
      } else if (message.type === "device") {
        render(message.device);
      } else if (message.type === "removed") {
        var row = document.querySelector('#board-rows tr[data-dev="' + Number(message.dev) + '"]');
        if (row) row.remove();
      }
    };
    ws.onclose = function (event) {
      if (event.code === 1008) {
        Admin.toLogin();
        return;
      }
      status("down", "连接已断开，正在重新连接…");
      setTimeout(connect, backoff);
      backoff = Math.min(backoff * 2, BACKOFF_MAX_MS);
    };
  }

  Admin.start(function () { connect(); });
})();
