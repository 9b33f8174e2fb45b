/*
 * What the live board and the wall board both show above their rows: the counts of the devices'
 * rows (on duty, paused, not connected with since when) and today's figures of the server's
 * /admin/api/board/today (or the wall's answer). Times come from the server, in the site's zone.
 *   BoardSummary.draw(node, devices, today)  fills the summary bar
 *   BoardSummary.needs(device)               "alert" | "attention" | "": how much a row stands out
 */
(function () {
  "use strict";

  function rateText(figures) {
    if (!figures || figures.rate === null || figures.rate === undefined) return "—";
    return (figures.rate * 100).toFixed(1) + "%";
  }

  // Not connected while someone is on duty keeps a customer from rating: the manager acts first
  // on those; a page not connected at an empty counter, or a paused counter, only stands out.
  function needs(d) {
    if (!d.connected && d.duty) return "alert";
    if (!d.connected || d.paused) return "attention";
    return "";
  }

  function item(key, label, value, extra) {
    var node = document.createElement("div");
    node.className = "summary-item";
    node.dataset.summary = key;
    var number = document.createElement("span");
    number.className = "summary-value";
    number.textContent = value;
    var caption = document.createElement("span");
    caption.className = "summary-label";
    caption.textContent = label;
    node.appendChild(number);
    node.appendChild(caption);
    if (extra) node.appendChild(extra);
    return node;
  }

  function draw(node, devices, today) {
    var onDuty = 0, paused = 0, away = [];
    devices.forEach(function (d) {
      if (d.duty && !d.paused) onDuty++;
      if (d.duty && d.paused) paused++;
      if (!d.connected) away.push(d);
    });
    var list = document.createElement("ul");
    list.className = "summary-away";
    away.forEach(function (d) {
      var li = document.createElement("li");
      li.dataset.dev = String(d.dev);
      li.textContent = (d.name || ("评价器 " + d.dev)) + "：" + (d.seenTime ? d.seenTime + " 起" : "从未连接");
      list.appendChild(li);
    });
    var total = today ? today.total : null;
    node.textContent = "";
    node.appendChild(item("onDuty", "服务中", String(onDuty)));
    node.appendChild(item("paused", "暂停服务", String(paused)));
    var awayItem = item("away", "评价器未连接", String(away.length), away.length ? list : null);
    if (away.length) awayItem.classList.add("alert");
    node.appendChild(awayItem);
    node.appendChild(item("ratings", "今日评价", total ? String(total.ratings) : "—"));
    node.appendChild(item("rate", "今日满意率", rateText(total)));
    // Follow-ups of bad ratings have their place here once the site keeps them.
  }

  window.BoardSummary = {draw: draw, needs: needs, rateText: rateText};
})();
