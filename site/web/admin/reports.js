/*
 * The reports page: a period and a grouping, the table with its total, drill-down (department ->
 * its staff -> their days), the list of every rating of a bad level, the CSV downloads and a trend
 * chart by day or month. The levels' names are the report's scales': the scales of its ratings,
 * each level of each apart when a range mixes them (#scale-note says so). Hooks for tests:
 * #report-rows tr[data-key], #report-total, #report-head th.level, #dissatisfied-rows tr,
 * #scale-note, #csv-report, #csv-ratings, #xlsx-report, #xlsx-ratings, #trend[data-points]. Every
 * download carries exactly the table's period and filters; the date fields start at the site's
 * today.
 */
(function () {
  "use strict";

  var el = Admin.el;
  var HEADINGS = {staff: "员工", department: "部门", branch: "机构", device: "评价器", day: "日期", week: "周（周一）",
    month: "月份"};
  // Where a click on a row leads: the next grouping and the filter it sets.
  var DRILL = {department: ["staff", "dept"], staff: ["day", "staff"], branch: ["department", "branch"],
    device: ["day", "dev"]};
  var filters = {};
  var chart = null;

  function value(id) { return document.getElementById(id).value; }

  function percent(rate) {
    return rate === null || rate === undefined ? "" : (rate * 100).toFixed(2) + "%";
  }

  function query(extra) {
    var params = new URLSearchParams();
    var period = value("period");
    if (period === "range") {
      params.set("from", value("from"));
      params.set("to", value("to"));
    } else {
      params.set("period", period);
    }
    params.set("by", value("by"));
    Object.keys(filters).forEach(function (key) { params.set(key, filters[key].value); });
    Object.keys(extra || {}).forEach(function (key) { params.set(key, extra[key]); });
    return params.toString();
  }

  function cells(line, key) {
    return [el("td", {text: key}), el("td", {text: line.label}), el("td", {text: String(line.invitations)})]
      .concat(line.levels.map(function (n) { return el("td", {text: String(n)}); }))
      .concat([
        el("td", {text: String(line.timeouts)}), el("td", {text: String(line.superseded)}),
        el("td", {text: String(line.late)}), el("td", {text: percent(line.satisfaction)}),
        el("td", {text: percent(line.response)})
      ]);
  }

  // Every level of each of the report's scales, in the order of a line's counts, with the title
  // of its scale.
  function levels(report) {
    return report.scales.reduce(function (all, scale) {
      return all.concat(scale.levels.map(function (level) {
        return {name: level.name, bad: level.bad, title: scale.title};
      }));
    }, []);
  }

  // A heading per level, before the time-outs; the scale's title beside it when several stand.
  function drawHeadings(report) {
    var head = document.getElementById("report-head");
    Array.prototype.forEach.call(head.querySelectorAll("th.level"), function (th) { head.removeChild(th); });
    var after = head.querySelector("th.levels-after");
    var all = levels(report);
    all.forEach(function (level) {
      head.insertBefore(el("th", {"class": "level", text: report.mixed ? level.name + "（" + level.title + "）" :
        level.name}), after);
    });
    var names = [];
    all.forEach(function (l) { if (l.bad && names.indexOf(l.name) < 0) names.push(l.name); });
    document.getElementById("bad-heading").textContent = "差评（" + names.join("、") + "）";
    var note = document.getElementById("scale-note");
    note.hidden = !report.mixed;
    note.textContent = report.mixed ? "本报表的评价来自不同的评价等级（" +
      report.scales.map(function (s) { return s.title; }).join("、") +
      "），各等级分列；满意率按每条评价所在等级的满意定义合计。" : "";
  }

  // The counts of the bad levels of a report's line.
  function badCount(report, line) {
    return levels(report).reduce(function (sum, level, i) { return sum + (level.bad ? line.levels[i] : 0); }, 0);
  }

  function drawFilters() {
    var bar = document.getElementById("filters");
    bar.textContent = "";
    Object.keys(filters).forEach(function (key) {
      bar.appendChild(el("a", {href: "#", "class": "filter", dataset: {filter: key}, text: "✕ " + filters[key].text,
        onclick: function (event) {
          event.preventDefault();
          delete filters[key];
          load();
        }}));
    });
  }

  function drill(by, line) {
    var next = DRILL[by];
    if (!next) return;
    filters[next[1]] = {value: line.key, text: HEADINGS[by] + "：" + (line.label || line.key)};
    document.getElementById("by").value = next[0];
    load();
  }

  function drawTable(report) {
    drawHeadings(report);
    document.getElementById("group-heading").textContent = HEADINGS[report.by];
    document.getElementById("report-period").textContent =
      report.from + " 至 " + report.to + "（" + report.timeZone + "）";
    var body = document.getElementById("report-rows");
    body.textContent = "";
    report.rows.forEach(function (line) {
      var row = el("tr", {dataset: {key: line.key}});
      if (DRILL[report.by]) {
        row.dataset.drill = DRILL[report.by][0];
        row.addEventListener("click", function () { drill(report.by, line); });
      }
      cells(line, line.key).forEach(function (cell) { row.appendChild(cell); });
      body.appendChild(row);
    });
    var foot = document.getElementById("report-total");
    foot.textContent = "";
    var total = el("tr", {});
    cells(report.total, "合计").forEach(function (cell) { total.appendChild(cell); });
    foot.appendChild(total);

    var list = document.getElementById("dissatisfied-rows");
    list.textContent = "";
    report.dissatisfied.forEach(function (d) {
      list.appendChild(el("tr", {}, el("td", {text: d.time}),
        el("td", {text: d.devName ? d.dev + " " + d.devName : String(d.dev)}),
        el("td", {text: d.name}), el("td", {text: d.staff}), el("td", {text: d.dept})));
    });
    document.getElementById("dissatisfied-none").hidden = report.dissatisfied.length > 0;
    // The query of the table on show, not of controls changed since.
    var shown = query();
    ["reports", "ratings"].forEach(function (what) {
      ["csv", "xlsx"].forEach(function (type) {
        document.getElementById(type + "-" + (what === "reports" ? "report" : what)).href =
          "/admin/api/" + what + "." + type + "?" + shown;
      });
    });
  }

  // The same period and filters by day (a month or less) or by month.
  function drawTrend(report) {
    var days = (Date.parse(report.to) - Date.parse(report.from)) / 86400000 + 1;
    var by = days > 62 ? "month" : "day";
    Admin.api("/admin/api/reports?" + query({by: by})).then(function (trend) {
      var canvas = document.getElementById("trend");
      canvas.dataset.points = String(trend.rows.length);
      if (!window.Chart) return;
      var data = {
        labels: trend.rows.map(function (r) { return r.key; }),
        datasets: [
          {label: "满意率 %", yAxisID: "rate", borderColor: "#1f7a3a", backgroundColor: "#1f7a3a",
            data: trend.rows.map(function (r) { return r.satisfaction === null ? null : +(r.satisfaction * 100).toFixed(2); })},
          {label: "参评率 %", yAxisID: "rate", borderColor: "#0f4c81", backgroundColor: "#0f4c81",
            data: trend.rows.map(function (r) { return r.response === null ? null : +(r.response * 100).toFixed(2); })},
          {label: "差评", type: "bar", yAxisID: "count", backgroundColor: "rgba(179,38,30,0.35)",
            data: trend.rows.map(function (r) { return badCount(trend, r); })}
        ]
      };
      if (chart) chart.destroy();
      chart = new window.Chart(canvas, {type: "line", data: data, options: {
        animation: false, responsive: true,
        scales: {rate: {position: "left", min: 0, max: 100}, count: {position: "right", beginAtZero: true,
          grid: {drawOnChartArea: false}}}
      }});
    }, function () {});
  }

  function load() {
    drawFilters();
    document.getElementById("report-error").textContent = "";
    Admin.api("/admin/api/reports?" + query()).then(function (report) {
      // The site's day, not the browser's: a tablet in another zone, or past midnight before UTC's.
      ["from", "to"].forEach(function (id) {
        var field = document.getElementById(id);
        if (!field.value) field.value = report.today;
      });
      drawTable(report);
      drawTrend(report);
    }, function (error) {
      document.getElementById("report-error").textContent = error.message;
    });
  }

  Admin.start(function () {
    document.getElementById("print").addEventListener("click", function () { window.print(); });
    document.getElementById("report-form").addEventListener("submit", function (event) {
      event.preventDefault();
      load();
    });
    document.getElementById("period").addEventListener("change", load);
    document.getElementById("by").addEventListener("change", load);
    load();
  });
})();
