"use strict";
// The vacuum's page: the state from GET /api/state and the live stream GET /api/events, commands
// by POST /api/command, the battery chart from GET /api/battery. No framework, nothing fetched
// from anywhere but this server. What the vacuum is doing and the values each command takes come
// worked out with the state: the script holds no value of the vacuum, and derives nothing.

const DAY_MS = 24 * 3600 * 1000;
const MAX_POINTS = 2000;

const page = {
  state: null,
  battery: [],
  events: null,
  retry: null,
  loginRequired: false,
};

const $ = (id) => document.getElementById(id);

function setText(id, text) {
  $(id).textContent = text;
}

// The server's activity (the one Home Assistant is told) in the page's words.
const ACTIVITY_WORDS = {
  cleaning: "Cleaning",
  paused: "Paused",
  returning: "Returning",
  docked: "Charging",
  idle: "Idle",
  error: "Error",
};

function activityText(full, connected) {
  if (!connected) return "Not connected";
  if (!full.activity) return "Unknown";
  return ACTIVITY_WORDS[full.activity] || String(full.activity);
}

// Each select offers the values its command takes, as the server lists them.
function fillChoices(commands) {
  for (const select of document.querySelectorAll("select[data-command]")) {
    const values = (commands || {})[select.dataset.command];
    if (!Array.isArray(values) || select.options.length === values.length) continue;
    select.replaceChildren(...values.map((value) => {
      const option = document.createElement("option");
      option.value = option.textContent = String(value);
      return option;
    }));
  }
}

function timeText(iso) {
  if (!iso) return "never";
  const time = new Date(iso);
  if (isNaN(time)) return String(iso);
  const ago = Math.round((Date.now() - time.getTime()) / 1000);
  const clock = time.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit" });
  if (ago < 5) return clock + " (just now)";
  if (ago < 120) return clock + " (" + ago + " s ago)";
  if (ago < 7200) return clock + " (" + Math.round(ago / 60) + " min ago)";
  return time.toLocaleString();
}

function valueText(value) {
  if (value === undefined || value === null) return "–";
  return typeof value === "string" ? value : JSON.stringify(value);
}

function render() {
  const full = page.state || {};
  const state = full.state || {};
  const connected = full.connected === true;
  const main = $("activity");
  main.textContent = activityText(full, connected);
  main.className = "activity " + (connected ? "" : "down");

  const level = Number(state.battery_level);
  const known = Number.isFinite(level);
  const fill = $("battery-fill");
  fill.style.width = (known ? Math.max(0, Math.min(100, level)) : 0) + "%";
  fill.className = "fill" + (known && level <= 20 ? " low" : "");
  $("battery-gauge").setAttribute("aria-valuenow", known ? String(level) : "");
  setText("battery-level", known ? level + " %" : "–");

  setText("work-status", valueText(state.work_status));
  setText("work-mode", valueText(state.work_mode));
  setText("clean-speed", valueText(state.clean_speed));
  setText("error-code", valueText(state.error_code));
  $("error-code").className = full.activity === "error" ? "bad" : "";
  setText("connected", full.connected === undefined ? "–" : connected ? "yes" : "no");
  setText("last-heard", timeText(full.last_heard));

  const link = $("link");
  if (full.connected === undefined) {
    link.textContent = "vacuum: …";
    link.className = "badge unknown";
  } else {
    link.textContent = connected ? "vacuum connected" : "vacuum link down";
    link.className = "badge " + (connected ? "up" : "down");
  }
  fillChoices(full.commands);
  for (const [id, key] of [["mode-select", "work_mode"], ["speed-select", "clean_speed"]]) {
    const select = $(id);
    if (document.activeElement !== select && state[key] !== undefined) select.value = state[key];
  }
  showProblem();
}

function showProblem() {
  const problem = $("problem");
  const full = page.state;
  let text = "";
  if (page.events === null || page.events.readyState !== EventSource.OPEN) {
    text = "Live updates are down: reconnecting…";
  } else if (full && full.connected === false) {
    text = "dusteld has lost the vacuum's link" + (full.reason ? " (" + full.reason + ")" : "") +
      ". Last heard: " + timeText(full.last_heard) + ".";
  }
  problem.textContent = text;
  problem.hidden = text === "";
}

function setStream(up) {
  const badge = $("stream");
  badge.textContent = up ? "live" : "updates down";
  badge.className = "badge " + (up ? "up" : "down");
  showProblem();
}

// --- the battery chart -----------------------------------------------------------------------

function addBattery(time, level) {
  if (!Number.isFinite(Number(level))) return;
  page.battery.push({ time: new Date(time).getTime(), level: Number(level) });
  if (page.battery.length > MAX_POINTS) page.battery.splice(0, page.battery.length - MAX_POINTS);
}

function svg(name, attributes, text) {
  const element = document.createElementNS("http://www.w3.org/2000/svg", name);
  for (const [key, value] of Object.entries(attributes)) element.setAttribute(key, String(value));
  if (text !== undefined) element.textContent = text;
  return element;
}

function drawChart() {
  const chart = $("chart");
  chart.replaceChildren();
  const left = 34, right = 312, top = 8, bottom = 118;
  const now = Date.now();
  const x = (t) => left + ((t - (now - DAY_MS)) / DAY_MS) * (right - left);
  const y = (level) => bottom - (Math.max(0, Math.min(100, level)) / 100) * (bottom - top);
  for (const level of [0, 50, 100]) {
    chart.append(svg("line", { x1: left, x2: right, y1: y(level), y2: y(level), class: "grid" }));
    chart.append(svg("text", { x: left - 4, y: y(level) + 4, class: "axis", "text-anchor": "end" }, level + "%"));
  }
  chart.append(svg("text", { x: left, y: 135, class: "axis" }, "24 h ago"));
  chart.append(svg("text", { x: (left + right) / 2, y: 135, class: "axis", "text-anchor": "middle" }, "12 h"));
  chart.append(svg("text", { x: right, y: 135, class: "axis", "text-anchor": "end" }, "now"));
  const points = page.battery.filter((p) => p.time >= now - DAY_MS && Number.isFinite(p.time));
  if (points.length === 0) {
    chart.append(svg("text", { x: (left + right) / 2, y: 66, class: "axis", "text-anchor": "middle" }, "no levels yet"));
    return;
  }
  // The last level holds until now.
  const line = points.map((p) => x(p.time).toFixed(1) + "," + y(p.level).toFixed(1));
  line.push(x(now).toFixed(1) + "," + y(points[points.length - 1].level).toFixed(1));
  chart.append(svg("polyline", { points: line.join(" "), class: "level" }));
}

async function loadBattery() {
  const answer = await fetch("/api/battery", { cache: "no-store" });
  if (answer.status === 401) return needLogin();
  if (!answer.ok) return;
  const levels = await answer.json();
  page.battery = [];
  for (const entry of Array.isArray(levels) ? levels : []) addBattery(entry.time, entry.level);
  drawChart();
}

// --- live updates ----------------------------------------------------------------------------

function onState(text) {
  page.state = JSON.parse(text);
  render();
}

function onReport(text) {
  const report = JSON.parse(text);
  const full = page.state || (page.state = { state: {}, dps: {} });
  full.state = Object.assign({}, full.state, report.state || {});
  full.dps = Object.assign({}, full.dps, report.dps || {});
  if (report.time) full.last_heard = report.time;
  if (report.activity !== undefined) full.activity = report.activity;
  if (report.state && report.state.battery_level !== undefined) {
    addBattery(report.time || new Date().toISOString(), report.state.battery_level);
    drawChart();
  }
  render();
}

function onLink(text) {
  const link = JSON.parse(text);
  const full = page.state || (page.state = { state: {}, dps: {} });
  full.connected = link.connected === true;
  full.reason = link.reason;
  if (link.last_heard) full.last_heard = link.last_heard;
  render();
}

function listen() {
  if (page.events) page.events.close();
  clearTimeout(page.retry);
  const events = new EventSource("/api/events");
  page.events = events;
  setStream(false);
  events.onopen = () => setStream(true);
  events.addEventListener("state", (event) => onState(event.data));
  events.addEventListener("report", (event) => onReport(event.data));
  events.addEventListener("link", (event) => onLink(event.data));
  events.onerror = () => {
    setStream(false);
    // The browser retries a broken stream itself, but gives up on an answer that is not a
    // stream (logged out, too many streams): then this page tries again after a pause.
    if (events.readyState === EventSource.CLOSED) {
      page.retry = setTimeout(async () => {
        if (await checkSession()) start();
      }, 5000);
    }
  };
}

// --- commands --------------------------------------------------------------------------------

function outcomeText(status, answer) {
  const outcome = answer && answer.outcome;
  if (outcome === "acknowledged") return ["acknowledged", "ok"];
  if (outcome === "refused") return ["refused (" + answer.return_code + ")", "bad"];
  if (outcome === "no_answer") return ["no answer", "bad"];
  if (outcome === "not_connected") return ["not sent: no link", "bad"];
  if (outcome === "invalid") return ["invalid: " + (answer.message || ""), "bad"];
  if (status === 401) return ["log in first", "bad"];
  if (status === 429) return ["too many requests", "bad"];
  return ["failed (" + status + ")", "bad"];
}

async function send(command, outcome, control) {
  outcome.textContent = "sending…";
  outcome.className = "outcome pending";
  control.disabled = true;
  try {
    const answer = await fetch("/api/command", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(command),
    });
    let body = null;
    try { body = await answer.json(); } catch (e) { body = null; }
    const [text, kind] = outcomeText(answer.status, body);
    outcome.textContent = text;
    outcome.className = "outcome " + kind;
    if (answer.status === 401) needLogin();
  } catch (error) {
    outcome.textContent = "no answer from dusteld";
    outcome.className = "outcome bad";
  } finally {
    control.disabled = false;
  }
}

function wireCommands() {
  for (const button of document.querySelectorAll("button[data-command]")) {
    button.addEventListener("click", () => {
      const command = { command: button.dataset.command };
      if (button.dataset.mode) command.mode = button.dataset.mode;
      if (button.dataset.direction) command.direction = button.dataset.direction;
      const outcome = button.dataset.direction ? $("move-outcome") : button.nextElementSibling;
      send(command, outcome, button);
    });
  }
  for (const select of document.querySelectorAll("select[data-command]")) {
    select.addEventListener("change", () => {
      const command = { command: select.dataset.command };
      command[select.dataset.argument] = select.value;
      send(command, select.nextElementSibling, select);
    });
  }
}

// --- login -----------------------------------------------------------------------------------

async function checkSession() {
  try {
    const answer = await fetch("/api/session", { cache: "no-store" });
    const session = await answer.json();
    page.loginRequired = session.login_required === true;
    $("logout").hidden = !page.loginRequired;
    if (!session.logged_in) {
      needLogin();
      return false;
    }
    return true;
  } catch (error) {
    setStream(false);
    page.retry = setTimeout(init, 5000);
    return false;
  }
}

function needLogin() {
  if (page.events) page.events.close();
  page.events = null;
  $("vacuum").hidden = true;
  $("login").hidden = false;
  $("problem").hidden = true;
  $("password").focus();
}

async function login(event) {
  event.preventDefault();
  const result = $("login-result");
  result.textContent = "checking…";
  result.className = "outcome pending";
  const answer = await fetch("/api/login", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ password: $("password").value }),
  });
  $("password").value = "";
  if (answer.ok) {
    result.textContent = "";
    $("login").hidden = true;
    start();
    return;
  }
  const wait = answer.headers.get("Retry-After");
  result.textContent = answer.status === 429
    ? "Too many attempts: wait " + (wait || "a few") + " s."
    : "Wrong password.";
  result.className = "outcome bad";
}

async function logout() {
  await fetch("/api/logout", { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" });
  needLogin();
}

// --- start -----------------------------------------------------------------------------------

function start() {
  $("vacuum").hidden = false;
  $("login").hidden = true;
  render();
  drawChart();
  listen();
  loadBattery().catch(() => {});
}

async function init() {
  if (await checkSession()) start();
}

wireCommands();
$("login").addEventListener("submit", login);
$("logout").addEventListener("click", logout);
// Keep "last heard" and the chart's time axis current.
setInterval(() => { if (!$("vacuum").hidden) { render(); drawChart(); } }, 30000);
setInterval(() => { if (!$("vacuum").hidden) loadBattery().catch(() => {}); }, 10 * 60000);
init();
