"use strict";
// The vacuum's page: the state from GET /api/state and the live stream GET /api/events, commands
// by POST /api/command, the battery chart from GET /api/battery, the schedules from
// /api/schedules (changed there, told again on the stream). No framework, nothing fetched from
// anywhere but this server. What the vacuum is doing and the values each command takes come
// worked out with the state: the script holds no value of the vacuum, and derives nothing.

const DAY_MS = 24 * 3600 * 1000;
const MAX_POINTS = 2000;

const page = {
  state: null,
  battery: [],
  events: null,
  retry: null,
  loginRequired: false,
  // The scheduler's view ({timezone, paused, schedules, history}), newest as the stream tells it.
  schedules: null,
  schedulesTold: false,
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
  fillScheduleChoices(full.commands);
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
  if (!streamOpen()) {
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
  events.addEventListener("schedules", (event) => onSchedules(event.data));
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

// --- schedules -------------------------------------------------------------------------------

const DAY_WORDS = { mon: "Mon", tue: "Tue", wed: "Wed", thu: "Thu", fri: "Fri", sat: "Sat", sun: "Sun" };
const WEEKDAYS = ["sun", "mon", "tue", "wed", "thu", "fri", "sat"];
const RUNS_SHOWN = 10;

// The form's mode and speed offer the values of those commands, as the server lists them, after
// the choice of none.
function fillScheduleChoices(commands) {
  for (const select of document.querySelectorAll("select[data-values]")) {
    const values = (commands || {})[select.dataset.values];
    if (!Array.isArray(values) || select.options.length === values.length + 1) continue;
    const none = select.options[0];
    select.replaceChildren(none, ...values.map((value) => {
      const option = document.createElement("option");
      option.value = option.textContent = String(value);
      return option;
    }));
  }
}

function daysText(days) {
  const list = Array.isArray(days) ? days : [];
  const key = list.join(",");
  if (list.length === 7) return "Every day";
  if (key === "mon,tue,wed,thu,fri") return "Mon–Fri";
  if (key === "sat,sun") return "Sat, Sun";
  return list.map((day) => DAY_WORDS[day] || String(day)).join(", ");
}

// A moment as the daemon gives it (RFC 3339 in its zone), read as the wall clock there, where the
// schedules run: "Mon 2027-03-29 10:00". The browser's own zone may be another.
function wallText(iso) {
  const match = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})/.exec(String(iso || ""));
  if (!match) return String(iso);
  const day = new Date(Date.UTC(Number(match[1]), Number(match[2]) - 1, Number(match[3]))).getUTCDay();
  return DAY_WORDS[WEEKDAYS[day]] + " " + match[1] + "-" + match[2] + "-" + match[3] + " " +
    match[4] + ":" + match[5];
}

function actionText(schedule) {
  if (schedule.action !== "clean") return String(schedule.action);
  const parts = ["clean"];
  if (schedule.mode !== null && schedule.mode !== undefined) parts.push(String(schedule.mode));
  if (schedule.speed !== null && schedule.speed !== undefined) parts.push(String(schedule.speed));
  if (schedule.minutes !== null && schedule.minutes !== undefined) parts.push(schedule.minutes + " min");
  return parts.join(" · ");
}

function element(name, className, text) {
  const made = document.createElement(name);
  if (className) made.className = className;
  if (text !== undefined) made.textContent = text;
  return made;
}

function scheduleItem(schedule, paused) {
  const item = element("li", "schedule" + (schedule.enabled ? "" : " off"));
  item.dataset.id = schedule.id;
  const what = element("div", "what");
  what.append(element("span", "when", daysText(schedule.days) + " · " + schedule.time));
  what.append(element("span", "action", actionText(schedule)));
  let next = "next: " + wallText(schedule.next_run);
  if (!schedule.next_run) next = schedule.enabled ? (paused ? "paused" : "no next run") : "off";
  what.append(element("span", "next", next));
  const outcome = element("span", "outcome");
  outcome.setAttribute("role", "status");

  const toggle = element("label", "switch");
  const box = element("input");
  box.type = "checkbox";
  box.setAttribute("role", "switch");
  box.checked = schedule.enabled === true;
  box.setAttribute("aria-label", "enabled: " + daysText(schedule.days) + " " + schedule.time);
  box.addEventListener("change", () => {
    const changed = Object.assign({}, schedule, { enabled: box.checked });
    changeSchedule("PUT", "/api/schedules/" + encodeURIComponent(schedule.id), changed, outcome, box);
  });
  toggle.append(box, element("span", "", "on"));

  const remove = element("button", "quiet delete", "Delete");
  remove.type = "button";
  remove.setAttribute("aria-label", "delete: " + daysText(schedule.days) + " " + schedule.time);
  remove.addEventListener("click", () => {
    changeSchedule("DELETE", "/api/schedules/" + encodeURIComponent(schedule.id), undefined, outcome, remove);
  });
  // The switch and the button stay together, beside the schedule or below it on a phone.
  const controls = element("div", "controls");
  controls.append(toggle, remove);
  item.append(what, controls, outcome);
  return item;
}

function runItem(run, byId) {
  const item = element("li");
  const schedule = byId.get(run.schedule);
  item.append(element("span", "time", wallText(run.time)));
  const kind = run.outcome === "started" ? "ok" : "bad";
  const line = element("span", "what");
  line.append(element("span", "run-outcome " + kind, String(run.outcome)), " · ",
    schedule ? daysText(schedule.days) + " " + schedule.time + " (" + actionText(schedule) + ")"
      : "removed schedule " + String(run.schedule));
  item.append(line);
  if (run.reason) item.append(element("span", "reason", String(run.reason)));
  return item;
}

function renderSchedules() {
  const view = page.schedules;
  if (!view) return;
  $("schedules").hidden = false;
  $("schedules-body").hidden = false;
  $("schedules-problem").hidden = true;
  const paused = view.paused === true;
  $("schedules-note").textContent = "Times in " + view.timezone + "." +
    (paused ? " All schedules are paused." : "");
  $("schedules-note").className = "note" + (paused ? " bad" : "");
  const schedules = Array.isArray(view.schedules) ? view.schedules : [];
  $("schedule-list").replaceChildren(...schedules.map((s) => scheduleItem(s, paused)));
  $("no-schedules").hidden = schedules.length > 0;
  $("pause-all").textContent = paused ? "Resume all" : "Pause all";
  const byId = new Map(schedules.map((s) => [s.id, s]));
  const runs = (Array.isArray(view.history) ? view.history : []).slice(-RUNS_SHOWN).reverse();
  $("run-list").replaceChildren(...runs.map((run) => runItem(run, byId)));
  $("no-runs").hidden = runs.length > 0;
}

function onSchedules(text) {
  page.schedules = JSON.parse(text);
  page.schedulesTold = true;
  renderSchedules();
}

// The schedules come on the stream; this asks once, for a daemon that keeps none (503) and for
// a page whose stream is down.
async function loadSchedules() {
  const answer = await fetch("/api/schedules", { cache: "no-store" });
  if (answer.status === 401) return needLogin();
  let body = null;
  try { body = await answer.json(); } catch (e) { body = null; }
  if (answer.ok) {
    if (!page.schedulesTold || !streamOpen()) {
      page.schedules = body;
      renderSchedules();
    }
    return;
  }
  if (answer.status === 404) return;
  $("schedules").hidden = false;
  $("schedules-body").hidden = true;
  $("schedules-note").textContent = "";
  const problem = $("schedules-problem");
  const why = (body && body.error) || "schedules are not available (" + answer.status + ")";
  problem.textContent = why.charAt(0).toUpperCase() + why.slice(1) + ".";
  problem.hidden = false;
}

function streamOpen() {
  return page.events !== null && page.events.readyState === EventSource.OPEN;
}

// A change of the schedules; what it changed comes back on the stream.
async function changeSchedule(method, path, body, outcome, control) {
  outcome.textContent = "saving…";
  outcome.className = "outcome pending";
  control.disabled = true;
  try {
    const options = { method, headers: {} };
    if (body !== undefined) {
      options.headers["Content-Type"] = "application/json";
      options.body = JSON.stringify(body);
    }
    const answer = await fetch(path, options);
    let reply = null;
    try { reply = await answer.json(); } catch (e) { reply = null; }
    if (answer.status === 401) needLogin();
    if (answer.ok) {
      outcome.textContent = method === "POST" && path === "/api/schedules" ? "added" : "saved";
      outcome.className = "outcome ok";
      if (!streamOpen()) loadSchedules().catch(() => {});
      return answer.ok;
    }
    outcome.textContent = (reply && reply.error) ||
      (answer.status === 429 ? "too many requests" : "failed (" + answer.status + ")");
    outcome.className = "outcome bad";
    if (control.type === "checkbox") control.checked = !control.checked;
    return false;
  } catch (error) {
    outcome.textContent = "no answer from dusteld";
    outcome.className = "outcome bad";
    return false;
  } finally {
    control.disabled = false;
  }
}

function formSchedule() {
  const days = [...document.querySelectorAll("#schedule-form input[name=day]:checked")]
    .map((box) => box.value);
  const schedule = { days, time: $("schedule-time").value, action: $("schedule-action").value };
  if (schedule.action === "clean") {
    if ($("schedule-mode").value) schedule.mode = $("schedule-mode").value;
    if ($("schedule-speed").value) schedule.speed = $("schedule-speed").value;
    const minutes = $("schedule-minutes").value.trim();
    if (minutes !== "") schedule.minutes = Number(minutes);
  }
  return schedule;
}

function showCleanFields() {
  const clean = $("schedule-action").value === "clean";
  for (const field of document.querySelectorAll("#schedule-form .clean-only")) field.hidden = !clean;
}

function wireSchedules() {
  $("schedule-action").addEventListener("change", showCleanFields);
  $("schedule-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const button = $("schedule-form").querySelector("button[type=submit]");
    const added = await changeSchedule("POST", "/api/schedules", formSchedule(),
      $("schedule-outcome"), button);
    if (added) {
      for (const box of document.querySelectorAll("#schedule-form input[name=day]")) box.checked = false;
    }
  });
  $("pause-all").addEventListener("click", () => {
    const paused = page.schedules && page.schedules.paused === true;
    changeSchedule("POST", "/api/schedules/" + (paused ? "resume" : "pause"), {},
      $("pause-outcome"), $("pause-all"));
  });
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
  loadSchedules().catch(() => {});
}

async function init() {
  if (await checkSession()) start();
}

wireCommands();
wireSchedules();
$("login").addEventListener("submit", login);
$("logout").addEventListener("click", logout);
// Keep "last heard" and the chart's time axis current.
setInterval(() => { if (!$("vacuum").hidden) { render(); drawChart(); } }, 30000);
setInterval(() => { if (!$("vacuum").hidden) loadBattery().catch(() => {}); }, 10 * 60000);
init();
