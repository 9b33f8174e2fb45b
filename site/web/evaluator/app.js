/*
 * The evaluator page: the customer's side of a counter, left running for weeks.
 *
 * Hooks for tests (stable):
 *   body[data-screen]      pairing | connecting | greeting | card | welcome | rating | thanks | paused
 *   body[data-connection]  connecting | open | down | unpaired
 *   body[data-audio]       held (the "tap to start" overlay is up) | free, once known
 *   #screen-pairing (#pair-form, #pair-code, #pair-error), #screen-connecting, #screen-greeting,
 *   #card (#card-photo, #card-initial, #card-name, #card-workno, #card-dept, #card-stars[data-star],
 *   hidden with #card-stars-label at 0), #welcome (over the card),
 *   #rating (#rating-staff, #countdown, #choices .choice[data-rating] per level of the scale), #thanks
 *   (.thanks-mark), #paused,
 *   #notice, #offline, #tls-hint, #tap-to-start, #device-name
 *   localStorage: vantrel.token, vantrel.pending (ratings not yet acknowledged)
 */
(function () {
  "use strict";

  var TOKEN_KEY = "vantrel.token";
  var PENDING_KEY = "vantrel.pending";
  var RELOAD_KEY = "vantrel.reloadedFor";
  var SHOWN_MS = 5000;            // welcome and thanks
  var CONNECT_MS = 10000;         // a connect that hangs on a dead network is given up
  var BACKOFF_FIRST_MS = 1000;
  var BACKOFF_MAX_MS = 30000;
  var PENDING_MAX = 200;          // a queue kept for weeks offline still has a bound
  var RESEND_MS = 2000;           // a rating the server could not store yet goes again after this
  var SAY_QUEUE_MAX = 4;

  var VERSION = (document.querySelector('meta[name="vantrel-version"]') || {}).content || "";
  var base = new URL(".", location.href);

  function $(id) { return document.getElementById(id); }

  // ---- storage ---------------------------------------------------------------------------------
  // Local storage can throw (full, disabled); memory stays the truth for this page's life.

  function load(key) {
    try { return localStorage.getItem(key); } catch (e) { return null; }
  }
  function save(key, value) {
    try {
      if (value === null) localStorage.removeItem(key); else localStorage.setItem(key, value);
    } catch (e) { /* kept in memory only */ }
  }

  var token = load(TOKEN_KEY);
  var pending = readPending();

  function readPending() {
    var list;
    try { list = JSON.parse(load(PENDING_KEY) || "[]"); } catch (e) { list = []; }
    if (!Array.isArray(list)) return [];
    return list.filter(function (r) {
      return r && typeof r.id === "string" && /^[A-Za-z0-9_-]{8,64}$/.test(r.id) &&
        typeof r.prompt === "number" && Number.isInteger(r.rating) && r.rating >= 1;
    }).slice(-PENDING_MAX);
  }
  function writePending() {
    save(PENDING_KEY, pending.length ? JSON.stringify(pending) : null);
  }

  function newId() {
    var bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    var abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    var out = "";
    for (var i = 0; i < bytes.length; i++) out += abc.charAt(bytes[i] & 63);
    return out + Date.now().toString(36);
  }

  // ---- what is shown ---------------------------------------------------------------------------

  var device = { name: "" };
  var state = null;           // the last screen message, with the local time it arrived
  var paired = !!token;
  var pairError = "";
  var ratedPrompt = null;     // the prompt this page pressed for, so it is not asked again
  var thanksUntil = 0;        // the thanks shown at once on a press, whatever the server does
  var renderTimer = null;
  var countdownTimer = null;
  var shownStaff = null;

  pending.forEach(function (r) { ratedPrompt = r.prompt; });

  function now() { return Date.now(); }

  // What the page shows at time t: the screen, the notice's banner, and the next moment at which
  // one of them changes by itself (0: none).
  function effective(t) {
    if (!paired) return { screen: "pairing", notice: "", until: 0 };
    if (!state) return { screen: "connecting", notice: "", until: 0 };
    var changes = [];
    var lasts = function (end) {
      if (t >= end) return false;
      changes.push(end);
      return true;
    };
    var screen = state.staff ? "card" : "greeting";
    var p = state.prompt;
    switch (state.screen) {
      case "paused":
        screen = "paused";
        break;
      case "rating":
        // The choices go when the countdown shows 0, at the prompt's deadline on the server: after
        // it the server counts only a press made in time and delayed on the way (the grace).
        if (p && p.id !== ratedPrompt && (p.remainingMs === null || lasts(state.at + p.remainingMs))) screen = "rating";
        break;
      case "welcome":
      case "thanks":
        if (lasts(state.at + SHOWN_MS - state.ageMs)) screen = state.screen;
        break;
    }
    // A press outranks a stale or calm screen, not a new call from the counter.
    if ((screen === "card" || screen === "greeting" || screen === "thanks") && lasts(thanksUntil)) screen = "thanks";
    var notice = state.notice && (state.noticeRemainingMs === null || lasts(state.at + state.noticeRemainingMs)) ?
      state.notice : "";
    return { screen: screen, notice: notice, until: changes.length ? Math.min.apply(null, changes) : 0 };
  }

  var SECTIONS = {
    pairing: ["screen-pairing"],
    connecting: ["screen-connecting"],
    greeting: ["screen-greeting"],
    card: ["card"],
    welcome: ["welcome"],
    rating: ["rating"],
    thanks: ["thanks"],
    paused: ["paused"]
  };
  var ALL = ["screen-pairing", "screen-connecting", "screen-greeting", "card", "welcome", "rating", "thanks", "paused"];

  function render() {
    if (renderTimer) { clearTimeout(renderTimer); renderTimer = null; }
    var t = now();
    var e = effective(t);
    var visible = SECTIONS[e.screen].slice();
    if (e.screen === "welcome") visible.push(state && state.staff ? "card" : "screen-greeting");
    ALL.forEach(function (id) { $(id).hidden = visible.indexOf(id) < 0; });
    document.body.dataset.screen = e.screen;

    if (state) showStaff(state.staff);
    var perr = $("pair-error");
    perr.textContent = pairError;
    perr.hidden = !pairError;

    $("notice").textContent = e.notice;
    $("notice").hidden = !e.notice;
    $("device-name").textContent = paired ? device.name : "";

    if (e.screen === "rating") startCountdown(); else stopCountdown();
    if (e.until > t) renderTimer = setTimeout(render, e.until - t + 20);
  }

  function showStaff(staff) {
    var key = staff ? JSON.stringify(staff) : "";
    if (key === shownStaff) return;
    shownStaff = key;
    staff = staff || {};
    var name = String(staff.name || "");
    $("card-name").textContent = name;
    $("card-workno").textContent = String(staff.workNo || "");
    $("card-dept").textContent = String(staff.dept || "");
    $("card-initial").textContent = name.charAt(0);
    var star = Math.max(0, Math.min(5, Math.round(Number(staff.star) || 0)));
    var stars = $("card-stars");
    stars.dataset.star = String(star);
    // No stars is no grade to show a customer, not five empty ones.
    stars.hidden = $("card-stars-label").hidden = star === 0;
    stars.setAttribute("aria-label", star + " 星");
    var spans = [];
    for (var i = 1; i <= 5; i++) {
      var s = document.createElement("span");
      s.className = i <= star ? "on" : "off";
      s.textContent = i <= star ? "★" : "☆";
      spans.push(s);
    }
    stars.replaceChildren.apply(stars, spans);
    $("rating-staff").textContent = name ? name + (staff.workNo ? "（工号 " + staff.workNo + "）" : "") : "";
    var img = $("card-photo");
    var photo = typeof staff.photo === "string" ? staff.photo : "";
    $("card").classList.toggle("no-photo", !photo);
    if (photo) {
      img.hidden = true;
      img.onload = function () { img.hidden = false; $("card").classList.remove("no-photo"); };
      img.onerror = function () { img.hidden = true; $("card").classList.add("no-photo"); };
      img.src = new URL(photo, base).href;
    } else {
      // The last member's photo, still on its way, must not come back over this one's initial.
      img.onload = img.onerror = null;
      img.hidden = true;
      img.removeAttribute("src");
    }
  }

  function startCountdown() {
    var p = state && state.prompt;
    var el = $("countdown");
    if (!p || p.remainingMs === null || typeof p.remainingMs !== "number") {
      stopCountdown();
      el.textContent = "";
      el.hidden = true;
      return;
    }
    var deadline = state.at + p.remainingMs;
    el.hidden = false;
    var tick = function () {
      var left = Math.max(0, Math.ceil((deadline - now()) / 1000));
      el.textContent = left + " 秒";
      el.classList.toggle("urgent", left <= 5);
    };
    tick();
    if (!countdownTimer) countdownTimer = setInterval(tick, 250);
    else { clearInterval(countdownTimer); countdownTimer = setInterval(tick, 250); }
  }
  function stopCountdown() {
    if (countdownTimer) { clearInterval(countdownTimer); countdownTimer = null; }
  }

  function setConnection(c) {
    document.body.dataset.connection = c;
    // Only a page that has a device to reach says it cannot reach it.
    $("offline").hidden = !(paired && c === "down");
  }

  // ---- the customer presses --------------------------------------------------------------------

  function press(rating) {
    // Judged now, not by the last render: the countdown may have run out since.
    if (effective(now()).screen !== "rating") return;
    var r = { id: newId(), prompt: state.prompt.id, rating: rating, at: now() };
    ratedPrompt = r.prompt;
    pending.push(r);
    if (pending.length > PENDING_MAX) pending.splice(0, pending.length - PENDING_MAX);
    writePending();
    thanksUntil = now() + SHOWN_MS;
    render();
    if (ready) sendRate(r);
  }

  function sendRate(r) {
    send({ type: "rate", id: r.id, prompt: r.prompt, rating: r.rating });
  }

  $("choices").addEventListener("click", function (event) {
    var b = event.target.closest(".choice");
    if (b) press(Number(b.dataset.rating));
  });

  // The choices from the prompt's scale (three, four or five levels, which it keeps while it is
  // open): a button per level, best first, in its colour with its face and name.
  var SVG = "http://www.w3.org/2000/svg";
  var shownScale = "";
  function showScale(scale) {
    if (!Array.isArray(scale)) return;
    var key = JSON.stringify(scale);
    if (key === shownScale) return;
    shownScale = key;
    var buttons = scale.filter(function (l) {
      return l && Number.isInteger(l.value) && typeof l.name === "string";
    }).map(function (l) {
      var b = document.createElement("button");
      b.type = "button";
      b.className = "choice";
      b.dataset.rating = String(l.value);
      if (/^#[0-9a-fA-F]{6}$/.test(l.colour)) b.style.setProperty("--choice", l.colour);
      var face = document.createElementNS(SVG, "svg");
      face.setAttribute("viewBox", "0 0 100 100");
      face.setAttribute("aria-hidden", "true");
      [[50, 50, 44, ""], [35, 40, 6, "eye"], [65, 40, 6, "eye"]].forEach(function (c) {
        var circle = document.createElementNS(SVG, "circle");
        circle.setAttribute("cx", c[0]);
        circle.setAttribute("cy", c[1]);
        circle.setAttribute("r", c[2]);
        if (c[3]) circle.setAttribute("class", c[3]);
        face.appendChild(circle);
      });
      var mouth = document.createElementNS(SVG, "path");
      mouth.setAttribute("d", typeof l.face === "string" ? l.face : "");
      face.appendChild(mouth);
      var name = document.createElement("span");
      name.textContent = l.name;
      b.appendChild(face);
      b.appendChild(name);
      return b;
    });
    $("choices").replaceChildren.apply($("choices"), buttons);
    // The layout takes the number of choices (style.css).
    $("choices").dataset.count = String(buttons.length);
  }

  // ---- the connection --------------------------------------------------------------------------

  var ws = null;
  var ready = false;          // the server said hello to this connection
  var attempt = 0;
  var heartbeatMs = 10000;
  var pingTimer = null;
  var watchdog = null;
  var retryTimer = null;

  function wsUrl() {
    var u = new URL("ws", base);
    u.protocol = u.protocol === "https:" ? "wss:" : "ws:";
    return u.href;
  }

  function send(msg) {
    if (!ws || ws.readyState !== WebSocket.OPEN) return false;
    try { ws.send(JSON.stringify(msg)); return true; } catch (e) { return false; }
  }

  function clearTimers() {
    if (pingTimer) { clearInterval(pingTimer); pingTimer = null; }
    if (watchdog) { clearTimeout(watchdog); watchdog = null; }
    if (retryTimer) { clearTimeout(retryTimer); retryTimer = null; }
  }

  function drop() {
    clearTimers();
    ready = false;
    if (ws) {
      var old = ws;
      ws = null;
      old.onopen = old.onmessage = old.onclose = old.onerror = null;
      try { old.close(); } catch (e) { /* already gone */ }
    }
  }

  function arm(ms) {
    if (watchdog) clearTimeout(watchdog);
    watchdog = setTimeout(lost, ms);
  }

  function connect() {
    drop();
    if (!token) return;
    setConnection(document.body.dataset.connection === "down" ? "down" : "connecting");
    var sock;
    try { sock = new WebSocket(wsUrl()); } catch (e) { lost(); return; }
    ws = sock;
    arm(CONNECT_MS);
    sock.onopen = function () {
      send({ type: "hello", token: token, version: VERSION });
      arm(2.5 * heartbeatMs);
    };
    sock.onmessage = function (ev) {
      if (ws !== sock) return;
      arm(2.5 * heartbeatMs);
      var msg;
      try { msg = JSON.parse(ev.data); } catch (e) { return; }
      if (msg && typeof msg === "object" && typeof msg.type === "string") handle(msg);
    };
    sock.onclose = function () { if (ws === sock) lost(); };
    sock.onerror = function () { /* onclose follows */ };
  }

  function lost() {
    drop();
    if (!token) return;
    setConnection("down");
    var backoff = Math.min(BACKOFF_MAX_MS, BACKOFF_FIRST_MS * Math.pow(2, attempt));
    attempt = Math.min(attempt + 1, 16);
    // Jitter, so that the pages of a whole site do not all come back in the same instant.
    var delay = Math.min(BACKOFF_MAX_MS, backoff * (0.75 + Math.random() * 0.5));
    retryTimer = setTimeout(connect, delay);
  }

  function handle(msg) {
    switch (msg.type) {
      case "hello":
        if (typeof msg.version === "string" && msg.version !== VERSION) { upgrade(msg.version); }
        ready = true;
        attempt = 0;
        if (typeof msg.heartbeatMs === "number" && msg.heartbeatMs >= 1000) heartbeatMs = msg.heartbeatMs;
        if (typeof msg.name === "string") device.name = msg.name;
        setConnection("open");
        arm(2.5 * heartbeatMs);
        if (pingTimer) clearInterval(pingTimer);
        pingTimer = setInterval(function () { send({ type: "ping" }); }, heartbeatMs);
        pending.forEach(sendRate);
        render();
        break;
      case "screen":
        onScreen(msg);
        break;
      case "say":
        say(msg);
        break;
      case "ack":
        onAck(msg);
        break;
      case "unpaired":
        unpair(msg.reason);
        break;
      case "pong":
        break;
    }
  }

  function onScreen(msg) {
    var screen = ["idle", "welcome", "rating", "thanks", "paused"].indexOf(msg.screen) >= 0 ? msg.screen : "idle";
    var staff = msg.staff && typeof msg.staff === "object" ? msg.staff : null;
    var prompt = msg.prompt && typeof msg.prompt === "object" && typeof msg.prompt.id === "number" ? {
      id: msg.prompt.id,
      remainingMs: typeof msg.prompt.remainingMs === "number" ? Math.max(0, msg.prompt.remainingMs) : null
    } : null;
    if (prompt) showScale(msg.prompt.scale);
    state = {
      screen: screen, staff: staff, prompt: prompt,
      notice: typeof msg.notice === "string" ? msg.notice : "",
      noticeRemainingMs: typeof msg.noticeRemainingMs === "number" ? Math.max(0, msg.noticeRemainingMs) : null,
      ageMs: typeof msg.ageMs === "number" && msg.ageMs > 0 ? msg.ageMs : 0,
      at: now()
    };
    render();
  }

  // The server could not store a rating just now (its database is away): the ratings still
  // pending go again a little later, and their ids make sure each is stored once.
  var resendTimer = null;
  function resendLater() {
    if (resendTimer) return;
    resendTimer = setTimeout(function () {
      resendTimer = null;
      if (ready) pending.forEach(sendRate);
    }, RESEND_MS);
  }

  function onAck(msg) {
    if (msg.result === "retry") return resendLater();
    var before = pending.length;
    pending = pending.filter(function (r) { return r.id !== msg.id; });
    if (pending.length !== before) writePending();
    if (msg.result === "refused" && window.console) console.warn("rating refused:", msg.text || "");
  }

  function unpair(reason) {
    token = null;
    save(TOKEN_KEY, null);
    // Ratings of a device this page no longer speaks for cannot be sent anywhere.
    pending = [];
    writePending();
    paired = false;
    state = null;
    shownStaff = null;
    pairError = reason === "revoked" ? "本设备的配对已解除，请重新配对"
      : reason === "plain" ? "评价器页面须通过 HTTPS 打开" : "本设备的配对已失效，请重新配对";
    drop();
    setConnection("unpaired");
    render();
    // A site with TLS pairs over https only.
    if (secureUrl) location.replace(secureUrl);
  }

  function upgrade(serverVersion) {
    // A server still handing out old files must not make the page reload in a tight loop.
    var last;
    try { last = JSON.parse(sessionStorage.getItem(RELOAD_KEY) || "null"); } catch (e) { last = null; }
    var again = last && last.v === serverVersion && now() - last.at < 10 * 60 * 1000;
    try { sessionStorage.setItem(RELOAD_KEY, JSON.stringify({ v: serverVersion, at: now() })); } catch (e) { /* */ }
    if (again) setTimeout(function () { location.reload(); }, 60000);
    else location.reload();
  }

  // ---- pairing ---------------------------------------------------------------------------------

  // Only the latest attempt's answer counts: a code typed anew (or the one in the address, then
  // one typed) supersedes the last, whose retry is let go and whose late answer is ignored, so a
  // slow reply for a wrong counter cannot pair the page after the right one did.
  var pairGeneration = 0;
  var pairRetry = null;

  function startPairing(code) {
    if (pairRetry) { clearTimeout(pairRetry); pairRetry = null; }
    pair(code, ++pairGeneration, 0);
  }

  function pair(code, generation, tries) {
    var abort = window.AbortController ? new AbortController() : null;
    var timer = abort ? setTimeout(function () { abort.abort(); }, CONNECT_MS) : null;
    fetch(new URL("pair", base).href, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ code: code }),
      cache: "no-store",
      signal: abort ? abort.signal : undefined
    }).then(function (reply) {
      return reply.json().catch(function () { return {}; }).then(function (body) {
        if (reply.status >= 500) throw new Error("server " + reply.status);
        return { status: reply.status, body: body || {} };
      });
    }).then(function (r) {
      clearTimeout(timer);
      if (generation === pairGeneration) answered(r);
    }, function () {
      clearTimeout(timer);
      if (generation !== pairGeneration) return;
      // No answer: the code may still be good; keep it and ask again.
      pairError = "无法连接服务器，正在重试…";
      render();
      var delay = Math.min(BACKOFF_MAX_MS, BACKOFF_FIRST_MS * Math.pow(2, tries));
      pairRetry = setTimeout(function () {
        pairRetry = null;
        pair(code, generation, tries + 1);
      }, delay * (0.75 + Math.random() * 0.5));
    });
  }

  function answered(r) {
    // A definite answer: the code is spent or bad either way, so it leaves the address.
    forgetCode();
    if (r.status === 200 && typeof r.body.token === "string" && r.body.token) {
      token = r.body.token;
      save(TOKEN_KEY, token);
      paired = true;
      pairError = "";
      if (typeof r.body.name === "string") device.name = r.body.name;
      render();
      connect();
    } else {
      pairError = typeof r.body.error === "string" && r.body.error ? r.body.error : "配对失败";
      render();
      if (token) connect();
    }
  }

  // A tablet without a camera: the code the administrator reads out, typed on the pairing screen.
  $("pair-form").addEventListener("submit", function (e) {
    e.preventDefault();
    var typed = $("pair-code").value.trim();
    if (!typed) return;
    $("pair-code").value = "";
    startPairing(typed);
  });

  function forgetCode() {
    var u = new URL(location.href);
    u.searchParams.delete("pair");
    history.replaceState(null, "", u.pathname + u.search + u.hash);
  }

  // ---- voice -----------------------------------------------------------------------------------

  var audio = new Audio();
  var audioQueue = [];
  var playing = false;

  function zhVoice() {
    if (!("speechSynthesis" in window)) return null;
    var voices = speechSynthesis.getVoices() || [];
    for (var i = 0; i < voices.length; i++) {
      if (/^zh[-_]cn$/i.test(voices[i].lang) || /^cmn[-_](hans[-_])?cn$/i.test(voices[i].lang)) return voices[i];
    }
    return null;
  }
  if ("speechSynthesis" in window && speechSynthesis.addEventListener) {
    // Voices arrive late in some browsers; asking once wakes the list.
    speechSynthesis.getVoices();
  }

  function say(msg) {
    var text = typeof msg.text === "string" ? msg.text : "";
    var voice = text ? zhVoice() : null;
    if (voice) {
      var u = new SpeechSynthesisUtterance(text);
      u.voice = voice;
      u.lang = voice.lang;
      u.onerror = function (e) { if (e.error === "not-allowed") holdBack(); };
      speechSynthesis.speak(u);
      return;
    }
    if (typeof msg.audio !== "string" || !msg.audio) return;
    audioQueue.push(new URL(msg.audio, base).href);
    if (audioQueue.length > SAY_QUEUE_MAX) audioQueue.splice(0, audioQueue.length - SAY_QUEUE_MAX);
    if (!playing) playNext();
  }

  function playNext() {
    var src = audioQueue.shift();
    if (!src) { playing = false; return; }
    playing = true;
    audio.src = src;
    var p = audio.play();
    if (p && p.catch) {
      p.catch(function (e) {
        if (e && e.name === "NotAllowedError") { holdBack(); audioQueue.length = 0; }
        playing = false;
        playNext();
      });
    }
  }
  audio.addEventListener("ended", playNext);
  audio.addEventListener("error", function () { playNext(); });

  // ---- audio held back until a touch ------------------------------------------------------------

  // The customer's first touch anywhere is the user activation that lets the page play sound for
  // the rest of its life, so after it nothing puts the overlay back: a probe that answers late
  // (the context's judgement, the clip, an utterance or a play() started before the touch) speaks
  // of a page that no longer exists.
  var touched = false;
  var tap = $("tap-to-start");
  function holdBack() {
    if (touched) return;
    tap.hidden = false;
    document.body.dataset.audio = "held";
  }
  function audioFree(how) {
    if (touched || document.body.dataset.audio !== "held") document.body.dataset.audio = how;
  }
  function onTouch(e) {
    // Escape is the one key that gives a page no activation.
    if (touched || (e && e.type === "keydown" && e.key === "Escape")) return;
    touched = true;
    tap.hidden = true;
    audioFree("free");
    if ("speechSynthesis" in window) {
      var u = new SpeechSynthesisUtterance(" ");
      u.volume = 0;
      try { speechSynthesis.speak(u); } catch (e) { /* */ }
    }
  }
  // Captured at the document, so that a touch that lands on a choice counts as well as one on the
  // overlay; the events are those that give a page its user activation.
  ["pointerup", "touchend", "keydown"].forEach(function (type) {
    document.addEventListener(type, onTouch, true);
  });
  tap.addEventListener("click", onTouch);

  // Two signs, either enough to hold audio back: a fresh AudioContext that stays suspended, or a
  // silent clip refused. A context may start suspended for a moment even where audio is allowed,
  // so it is asked to resume and judged only if it does not. Chromium, on the other hand, now and
  // then starts a context made early in the page's life as running although it refuses to play:
  // the clip, played once the page has loaded, catches that. A refused play() or utterance later
  // says the same again. The clip is a Blob (the content policy admits blob: media, not data:).
  var probeCtx = null, probeClip = null;
  (function detectAutoplay() {
    var Ctx = window.AudioContext || window.webkitAudioContext;
    if (Ctx) {
      try { probeCtx = new Ctx(); } catch (e) { probeCtx = null; }
    }
    if (!probeCtx) return;
    var judge = function () {
      if (!probeCtx) return;
      if (probeCtx.state === "suspended") holdBack(); else audioFree("free");
      // A context kept open costs an audio thread for as long as the page lives.
      if (probeCtx.close) probeCtx.close().catch(function () {});
      probeCtx = null;
    };
    if (probeCtx.state === "suspended" && probeCtx.resume) {
      probeCtx.resume().catch(function () {});
      setTimeout(judge, 800);
    } else {
      judge();
    }
  })();
  function silence() {
    // 50 ms of 8-bit mono PCM at 8 kHz, every sample at the midpoint.
    var samples = 400, bytes = new Uint8Array(44 + samples), view = new DataView(bytes.buffer);
    function text(at, s) { for (var i = 0; i < s.length; i++) bytes[at + i] = s.charCodeAt(i); }
    text(0, "RIFF"); view.setUint32(4, 36 + samples, true); text(8, "WAVEfmt ");
    view.setUint32(16, 16, true); view.setUint16(20, 1, true); view.setUint16(22, 1, true);
    view.setUint32(24, 8000, true); view.setUint32(28, 8000, true); view.setUint16(32, 1, true);
    view.setUint16(34, 8, true); text(36, "data"); view.setUint32(40, samples, true);
    bytes.fill(128, 44);
    return URL.createObjectURL(new Blob([bytes], {type: "audio/wav"}));
  }
  window.addEventListener("load", function () {
    if (!window.Blob || !window.URL || !URL.createObjectURL) return;
    // Not muted: browsers let muted media play anyway, which would prove nothing. Held in a
    // variable until it has answered: a media element collected while its play() is pending
    // never settles the promise.
    var src = silence();
    probeClip = new Audio();
    probeClip.src = src;
    var p = probeClip.play();
    var done = function () { URL.revokeObjectURL(src); probeClip = null; };
    if (p && p.then) {
      p.then(function () { audioFree("free"); done(); }, function (e) {
        if (e && e.name === "NotAllowedError") holdBack();
        done();
      });
    }
  });

  // ---- staying awake ----------------------------------------------------------------------------

  var wakeLock = null;
  function keepAwake() {
    if (!navigator.wakeLock || wakeLock || document.visibilityState !== "visible") return;
    navigator.wakeLock.request("screen").then(function (lock) {
      wakeLock = lock;
      lock.addEventListener("release", function () { wakeLock = null; });
    }).catch(function () { /* not allowed here (no TLS, low battery) */ });
  }
  document.addEventListener("visibilitychange", function () {
    if (document.visibilityState !== "visible") return;
    keepAwake();
    // A tablet back from sleep should not wait out a long back-off.
    if (token && !ws) { attempt = 0; connect(); }
  });
  window.addEventListener("online", function () {
    if (token && document.body.dataset.connection === "down") { attempt = 0; connect(); }
  });

  // ---- the clock --------------------------------------------------------------------------------

  function clock() {
    var d = new Date();
    var two = function (n) { return (n < 10 ? "0" : "") + n; };
    $("clock").textContent = two(d.getHours()) + ":" + two(d.getMinutes());
  }
  clock();
  setInterval(clock, 10000);

  // A long press would open the browser's menu in front of the customer.
  document.addEventListener("contextmenu", function (e) { e.preventDefault(); });

  // ---- a site that has TLS -----------------------------------------------------------------------
  // Over http the site may have TLS since this tablet was paired: an unpaired page goes to https
  // (and pairs there), a paired one keeps working over http, whose storage holds its token, and
  // says on screen that it is to be paired again; once its pairing ends, it goes to https too.

  var secureUrl = null;

  function checkTls() {
    if (location.protocol !== "http:") return;
    var abort = window.AbortController ? new AbortController() : null;
    var timer = abort ? setTimeout(function () { abort.abort(); }, CONNECT_MS) : null;
    fetch(new URL("https", base).href, { cache: "no-store", signal: abort ? abort.signal : undefined })
      .then(function (reply) { return reply.ok ? reply.json() : null; })
      .then(function (body) {
        clearTimeout(timer);
        if (!body || typeof body.url !== "string" || body.url.indexOf("https://") !== 0) return;
        secureUrl = body.url;
        if (!token) location.replace(body.url);
        else $("tls-hint").hidden = false;
      }, function () { clearTimeout(timer); });
  }

  // ---- start ------------------------------------------------------------------------------------

  keepAwake();
  checkTls();
  var code = new URL(location.href).searchParams.get("pair");
  render();
  if (code) startPairing(code);
  else if (token) connect();
  else setConnection("unpaired");
})();
