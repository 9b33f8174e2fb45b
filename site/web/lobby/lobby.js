/*
 * A branch's lobby page: the branch's code is the address's last part; the figures come from
 * /lobby/api/CODE and are asked again at the period the server states. Hooks: #lobby-today,
 * #lobby-month, #lobby-rows tr[data-dev].
 */
(function () {
  "use strict";

  var code = location.pathname.replace(/^\/lobby\//, "");
  // While the server cannot be reached: before the first answer states its period.
  var RETRY_MS = 60000;

  function rate(figures) {
    return figures && figures.rate !== null ? (figures.rate * 100).toFixed(1) + "%" : "—";
  }

  function cell(row, text) {
    var td = document.createElement("td");
    td.textContent = text;
    row.appendChild(td);
  }

  function draw(data) {
    document.getElementById("lobby-error").hidden = true;
    document.getElementById("lobby-branch").textContent = (data.branch.name || data.branch.code) + " 服务满意度";
    document.getElementById("lobby-today").textContent = rate(data.today);
    document.getElementById("lobby-month").textContent = rate(data.month);
    document.getElementById("lobby-today-count").textContent = "共 " + data.today.ratings + " 次评价";
    document.getElementById("lobby-month-count").textContent = "共 " + data.month.ratings + " 次评价";
    document.getElementById("lobby-staff-head").hidden = !data.names;
    var body = document.getElementById("lobby-rows");
    body.textContent = "";
    data.counters.forEach(function (c) {
      var row = document.createElement("tr");
      row.dataset.dev = String(c.dev);
      cell(row, c.name || (c.dev + " 号窗口"));
      if (data.names) cell(row, c.staff || "");
      cell(row, rate(c.today));
      cell(row, rate(c.month));
      body.appendChild(row);
    });
    document.getElementById("lobby-note").textContent =
      "评价少于 " + data.minRatings + " 次的满意率不显示。";
  }

  function load() {
    fetch("/lobby/api/" + encodeURIComponent(code), {headers: {"Accept": "application/json"}, cache: "no-store"})
      .then(function (response) {
        return response.json().then(function (data) {
          if (!response.ok) throw new Error(data.error || ("HTTP " + response.status));
          draw(data);
          setTimeout(load, data.refreshSeconds * 1000);
        });
      })
      .catch(function (error) {
        var node = document.getElementById("lobby-error");
        node.textContent = error.message === "此页面未开放" ? error.message : "暂时无法更新，稍后自动重试";
        node.hidden = false;
        setTimeout(load, RETRY_MS);
      });
  }

  document.addEventListener("DOMContentLoaded", load);
})();
