/*
 * The live board. Hooks for tests: #board-status[data-state] connecting | open | down,
 * tr[data-dev] with td[data-field] dev, name, staff, dept, state, waiting, rating, ratedAt, page
 * and the class alert | attention when it needs a manager; #board-summary [data-summary] items.
 */
(function () {
  "use strict";

  var BACKOFF_FIRST_MS = 1000;
  var BACKOFF_MAX_MS = 30000;
  // Today's figures are asked again after a rating and at least this often (a new day, another
  // instance's ratings).
  var TODAY_EVERY_MS = 60000;
  var backoff = BACKOFF_FIRST_MS;
  var el = Admin.el;
  var devices = {};
  var today = null;
  var todayTimer = null;

  function drawSummary() {
    var list = Object.keys(devices).map(function (dev) { return devices[dev]; });
    BoardSummary.draw(document.getElementById("board-summary"), list, today);
  }

  function loadToday() {
    clearTimeout(todayTimer);
    todayTimer = setTimeout(loadToday, TODAY_EVERY_MS);
    Admin.api("/admin/api/board/today").then(function (figures) {
      today = figures;
      drawSummary();
    }, function () {});
  }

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
      ratedAt: d.lastRatingTime,
      page: d.connected ? el("span", {"class": "tag on", text: "已连接"})
        : el("span", {"class": "tag off", text: d.seenTime ? "未连接（" + d.seenTime + " 起）" : "未连接"})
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
    var before = devices[d.dev];
    devices[d.dev] = d;
    if (before && before.lastRatingAt !== d.lastRatingAt) loadToday();
    row.className = BoardSummary.needs(d);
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
    drawSummary();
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
        devices = {};
        message.devices.forEach(render);
        document.getElementById("board-empty").hidden = message.devices.length > 0;
      } else if (message.type === "device") {
        render(message.device);
      } else if (message.type === "removed") {
        var row = document.querySelector('#board-rows tr[data-dev="' + Number(message.dev) + '"]');
        if (row) row.remove();
        delete devices[message.dev];
        drawSummary();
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

  Admin.start(function () {
    loadToday();
    connect();
  });
})();
