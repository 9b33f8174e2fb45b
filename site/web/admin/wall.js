/*
 * The wall board. Its token is the address's fragment (#...), which the browser never sends; the
 * page hands it to /admin/api/wall in a header once a second and turns through the wall's
 * branches, a branch for the time the server states. A token that is revoked or unknown stops the
 * page with the server's text. Hooks: #wall-message, #wall-branch[data-branch], #wall-rows
 * tr[data-dev], #wall-summary.
 */
(function () {
  "use strict";

  var token = location.hash.replace(/^#/, "");
  var answer = null;
  var shown = 0;        // the branch shown, an index into answer.branches
  var shownSince = 0;

  function stop(text) {
    var message = document.getElementById("wall-message");
    message.textContent = text;
    message.hidden = false;
    document.getElementById("wall-summary").hidden = true;
    document.getElementById("wall-board").hidden = true;
  }

  function cell(row, text, cls) {
    var td = document.createElement("td");
    td.textContent = text;
    if (cls) td.className = cls;
    row.appendChild(td);
  }

  function draw() {
    var branches = answer.branches;
    if (Date.now() - shownSince >= answer.rotateSeconds * 1000) {
      shown = branches.length ? (shown + (shownSince ? 1 : 0)) % branches.length : 0;
      shownSince = Date.now();
    }
    var branch = branches[shown] || null;
    var title = document.getElementById("wall-branch");
    title.textContent = branch ? (branch.name || branch.code) + " 服务评价" : answer.name;
    title.dataset.branch = branch ? branch.code : "";
    document.getElementById("wall-page").textContent =
      branches.length > 1 ? (shown + 1) + " / " + branches.length : "";
    var devices = answer.devices.filter(function (d) { return !branch || d.branch === branch.code; });
    var today = {total: branch ? (answer.today.branches[branch.code] || null) : answer.today.total};
    BoardSummary.draw(document.getElementById("wall-summary"), devices, today);
    var body = document.getElementById("wall-rows");
    body.textContent = "";
    devices.forEach(function (d) {
      var row = document.createElement("tr");
      row.dataset.dev = String(d.dev);
      row.className = BoardSummary.needs(d);
      cell(row, String(d.dev));
      cell(row, d.name);
      cell(row, d.duty ? d.duty.name : "无人值班");
      cell(row, !d.duty ? "" : d.paused ? "暂停服务" : d.waiting ? "等待评价" : "服务中");
      cell(row, d.lastRatingName);
      cell(row, d.lastRatingTime);
      cell(row, d.connected ? "已连接" : d.seenTime ? "未连接（" + d.seenTime + " 起）" : "未连接");
      body.appendChild(row);
    });
  }

  function poll() {
    fetch("/admin/api/wall", {headers: {"Authorization": "Bearer " + token, "Accept": "application/json"},
                              credentials: "omit", cache: "no-store"})
      .then(function (response) {
        return response.json().then(function (data) {
          if (response.status === 401 || response.status === 403) {
            stop(data.error);
            return;
          }
          if (response.ok) {
            answer = data;
            document.getElementById("wall-message").hidden = true;
            draw();
          }
          setTimeout(poll, answer ? answer.pollMs : 1000);
        });
      })
      .catch(function () {
        // The server away: the last board stays, and the page asks again.
        setTimeout(poll, answer ? answer.pollMs : 1000);
      });
  }

  document.addEventListener("DOMContentLoaded", function () {
    if (!token) {
      stop("看板地址不完整");
      return;
    }
    poll();
  });
})();
