// The dashboard: one page whose views follow the location, kept live by one
// event stream.
//
// A view is registered once with registerView(name, {title, mount}); mount
// (root, ctx) draws into `root` and may return a function that undoes what
// it started (timers, event subscriptions). ctx offers api() for requests
// (state-changing ones carry the CSRF token), onEvent() for the stream's
// events by name, and `live`, the state the stream keeps across views.
// Settings sections register with registerSettingsSection({id, title,
// mount}) and are drawn in registration order by the settings view. A view
// kept in a module of its own exports its view object and takes its
// helpers from live-dom.mjs; this file imports it and registers it.
import {
  bytes, clearUnreachable, duration, el, factList, factRow, formatValue, humanise, mebibytes, minutesDuration, percent,
  setText, showError, svg, syncList, when,
} from "/assets/live-dom.mjs";
import { accountCard } from "/assets/account.mjs";
import { configSections, statusCard } from "/assets/config-settings.mjs";
import { episodeView, episodesView, sharingView } from "/assets/episodes.mjs";
import {
  activityItems,
  activityRow,
  activityView,
  followStages,
  jobPill,
  jobsView,
  jobTitle,
  noteCancelSeen,
  readMissingRows,
  runningTitle,
  showJobReason,
  updateActivityRow,
} from "/assets/jobs.mjs";
import { daemonStatus, isPhoneMode } from "/assets/daemon.mjs";
import { computeLanesSection, processingSection, queuePolicySection } from "/assets/settings.mjs";

const PRODUCT = "Tavro by Quillfen";
const csrf = document.documentElement.dataset.csrf || "";

// ---------------------------------------------------------------- requests

export class ApiError extends Error {
  constructor(status, message, { unreachable = false } = {}) {
    super(message);
    this.status = status;
    this.unreachable = unreachable;
  }
}

// The daemon's reason in a refusal's body: its JSON "error" (a text, or an
// object with a message), else the plain-text body the body reader and the
// path extractor answer with; the status only when the body says nothing.
export function refusalText(status, data) {
  if (data && typeof data === "object") {
    const e = data.error;
    if (typeof e === "string" && e) return data.detail && typeof data.detail === "string" ? `${e}: ${data.detail}` : e;
    if (e && typeof e === "object" && typeof e.message === "string" && e.message) return e.message;
  }
  if (typeof data === "string" && data.trim()) return data.trim();
  return `HTTP ${status}`;
}

// A JSON request to the daemon. Writes carry the CSRF token; an answer that
// is not 2xx throws ApiError with the daemon's own reason, and a daemon that
// cannot be reached throws one marked unreachable.
export async function api(path, { method = "GET", body } = {}) {
  const headers = { Accept: "application/json" };
  if (method !== "GET" && method !== "HEAD") headers["X-Tavro-CSRF"] = csrf;
  if (body !== undefined) headers["Content-Type"] = "application/json";
  let res;
  try {
    res = await fetch(path, {
      method,
      headers,
      credentials: "same-origin",
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch (error) {
    throw new ApiError(0, `The daemon could not be reached (${error && error.message ? error.message : error}).`, { unreachable: true });
  }
  const type = res.headers.get("Content-Type") || "";
  const raw = await res.text().catch(() => "");
  let data = raw;
  if (type.includes("json")) {
    try {
      data = raw ? JSON.parse(raw) : null;
    } catch {
      data = raw;
    }
  }
  // The daemon answered: words that it could not be reached are stale now.
  clearUnreachable();
  if (!res.ok) throw new ApiError(res.status, refusalText(res.status, data));
  return data;
}

// ---------------------------------------------------------------- event stream

const EVENT_NAMES = ["stats", "job", "job_removed", "activity", "progress", "resync"];
const listeners = new Map(EVENT_NAMES.map((name) => [name, new Set()]));

// Calls fn(data) for every event of that name; returns the unsubscribe.
export function onEvent(name, fn) {
  if (!listeners.has(name)) listeners.set(name, new Set());
  listeners.get(name).add(fn);
  return () => listeners.get(name).delete(fn);
}

function dispatch(name, data) {
  for (const fn of Array.from(listeners.get(name) || [])) {
    try {
      fn(data);
    } catch (error) {
      console.warn("a view failed on an event", name, error);
    }
  }
}

const liveBadge = document.getElementById("live");
function showLive(state, text) {
  if (!liveBadge) return;
  liveBadge.dataset.state = state;
  setText(liveBadge, text);
}

let source = null;
let retryDelay = 1000;
let retryTimer = 0;

function openStream() {
  retryTimer = 0;
  source = new EventSource("/api/events");
  source.addEventListener("open", () => {
    retryDelay = 1000;
    showLive("open", "Live");
    clearUnreachable();
  });
  // The event name says what the data is: an activity's data carries the
  // entry's own "kind" where the tag would be.
  for (const name of EVENT_NAMES) {
    source.addEventListener(name, (event) => {
      let data = null;
      try {
        data = JSON.parse(event.data);
      } catch {
        return;
      }
      dispatch(name, data);
    });
  }
  source.addEventListener("error", () => {
    if (source) source.close();
    source = null;
    showLive("retrying", "Reconnecting…");
    if (!retryTimer) {
      retryTimer = setTimeout(openStream, retryDelay);
      retryDelay = Math.min(retryDelay * 2, 30000);
    }
  });
}

// ---------------------------------------------------------------- live state

// What the stream has told so far, kept while views come and go.
export const live = {
  stats: null,
  jobs: new Map(), // id → job summary
  activity: [], // newest first, at most 50
};

onEvent("stats", (snapshot) => {
  live.stats = snapshot;
});
onEvent("job", (job) => {
  if (job && job.id !== undefined) live.jobs.set(String(job.id), job);
  noteCancelSeen(job);
});
onEvent("job_removed", (removed) => {
  if (removed && removed.id !== undefined) live.jobs.delete(String(removed.id));
});
onEvent("activity", (entry) => {
  live.activity.unshift(entry);
  if (live.activity.length > 50) live.activity.length = 50;
});
onEvent("resync", () => {
  // Events were lost: the next snapshot and job events bring the lists
  // back; nothing on screen is wrong for long.
  showLive("open", "Live (caught up)");
});

// ---------------------------------------------------------------- views

const views = new Map();
const settingsSections = [];

export function registerView(name, view) {
  views.set(name, view);
}

export function registerSettingsSection(section) {
  settingsSections.push(section);
}

for (const section of configSections) registerSettingsSection(section);

function notYet(title) {
  return {
    title,
    mount(root) {
      root.append(el("h1", { text: title }), el("p", { class: "muted not-yet", text: `The ${title.toLowerCase()} view is not there yet.` }));
    },
  };
}

// Labels and formats of the statistics' figures: page texts, the API keeps
// its own keys.
const FIGURE_LABELS = {
  episodesProcessed: "Episodes",
  audioMinutesProcessed: ["Audio", minutesDuration],
  processingMinutes: ["Processing time", minutesDuration],
  realtimeFactor: ["Processing per audio minute", (v) => (Number.isFinite(v) ? `${formatValue(v)}×` : "—")],
  transcriptsCreated: "Transcripts",
  chaptersCreated: "Chapters",
  segmentsFound: "Segments",
  adMinutesFound: ["Ads found", minutesDuration],
  fingerprintsSharedToAccount: "Fingerprints to the account",
  fingerprintsSharedToCrowdsource: "Fingerprints to the crowd",
  failedJobs: "Failed jobs",
  pending: "Queued",
  inProgress: "Working",
};
// A phone-mode daemon sends nothing to an account or the crowd: those
// figures are left out rather than shown as if they could grow.
const ACCOUNT_ONLY_FIGURES = { fingerprintsSharedToAccount: null, fingerprintsSharedToCrowdsource: null };

// `jobs`: the job rows the page knows, which name the running job once its
// lookup did.
function queueFacts(queue, labels, jobs = []) {
  const dl = factList(queue, labels);
  const current = queue && queue.current;
  if (current && typeof current === "object") {
    factRow(dl, "Now", runningTitle(current, jobs) || current.title || current.episodeId || "—");
    factRow(dl, "Phase", current.stage || "—");
    if (current.stage === "transcribing" || current.progress > 0) factRow(dl, "Progress", percent(current.progress));
    factRow(dl, "Done in about", Number.isFinite(current.etaSec) ? duration(current.etaSec) : "—");
  }
  return dl;
}

// Newest first, at most `limit`, from the rows the page read and the ones
// the stream brought since.
function newest(map, limit, order) {
  return Array.from(map.values()).sort(order).slice(0, limit);
}

registerView("overview", {
  title: "Overview",
  mount(root, ctx) {
    const figures = el("div", { class: "figures", id: "figures" });
    const account = accountCard();
    const jobs = el("ul", { class: "rows", id: "job-list" });
    const jobsNote = el("p", { class: "muted", id: "job-empty", text: "Reading the jobs…" });
    const jobsError = el("p", { class: "error", id: "job-error" });
    const activity = el("ul", { class: "rows", id: "activity-list" });
    const activityNote = el("p", { class: "muted", id: "activity-empty", text: "Reading the activity…" });
    const activityError = el("p", { class: "error", id: "activity-error" });
    root.append(
      el("h1", { text: "Overview" }),
      figures,
      el("div", { class: "columns" },
        el("section", { class: "card" }, el("h2", { text: "Jobs" }), jobsError, jobsNote, jobs),
        el("section", { class: "card" }, el("h2", { text: "Recent activity" }), activityError, activityNote, activity),
        statusCard(ctx.api),
        account.node),
    );

    const jobRows = new Map(); // id → job
    const activityRows = new Map(); // id → entry
    let jobsRead = false;
    let activityRead = false;
    let closed = false;
    // Until the mode is known the account's figures stay out.
    let labels = { ...FIGURE_LABELS, ...ACCOUNT_ONLY_FIGURES };
    for (const job of live.jobs.values()) jobRows.set(String(job.id), job);
    for (const entry of live.activity) if (entry && entry.id !== undefined) activityRows.set(String(entry.id), entry);

    const drawStats = () => {
      const s = live.stats;
      if (!s) {
        figures.replaceChildren(el("p", { class: "muted", text: "Waiting for the first figures…" }));
        return;
      }
      const groups = [
        ["Totals", s.totals, (v) => factList(v, labels)],
        ["Last 24 hours", s.window24h, (v) => factList(v, labels)],
        ["Last 7 days", s.window7d, (v) => factList(v, labels)],
        ["Queue", s.queue, (v) => queueFacts(v, labels, jobRows.values())],
      ].filter(([, v]) => v && typeof v === "object");
      syncList(figures, groups, {
        key: ([title]) => title,
        create: ([title]) => el("section", { class: "card figure" }, el("h2", { text: title }), el("div")),
        update: (node, [, value, draw]) => node.lastElementChild.replaceChildren(draw(value)),
      });
      account.update(s.companion);
      readRunningTitle();
    };
    // While the running job has no title here, its row is read again (at
    // most every 5 s): the job event of its start came before its lookup.
    // The title then names it in the jobs and the activity too.
    let titlesReadAt = 0;
    const readRunningTitle = () => {
      const current = live.stats && live.stats.queue && live.stats.queue.current;
      if (closed || !current || runningTitle(current, jobRows.values()) !== null) return;
      if (Date.now() - titlesReadAt < 5000) return;
      titlesReadAt = Date.now();
      ctx.api("/api/jobs").then((data) => {
        if (closed) return;
        let named = false;
        for (const row of (data && data.jobs) || []) {
          const known = jobRows.get(String(row.id));
          if (known && (!row.title || row.title === known.title)) continue;
          jobRows.set(String(row.id), known ? { ...known, title: row.title } : row);
          named = true;
        }
        if (!named) return;
        drawStats();
        drawJobs();
        drawActivity();
      }, () => {});
    };
    const drawJobs = () => {
      const list = newest(jobRows, 10, (a, b) => Number(b.id) - Number(a.id));
      jobsNote.hidden = list.length > 0;
      setText(jobsNote, jobsRead ? "No jobs yet. Episodes you add show up here as the daemon takes them." : "Reading the jobs…");
      syncList(jobs, list, {
        key: (job) => job.id,
        create: () => el("li", { class: "row job" }, el("span", { class: "row-title" }), el("span", { class: "pill" }), el("span", { class: "row-meta" })),
        update: (node, job) => {
          const [title, state, meta] = node.children;
          setText(title, jobTitle(job));
          const badge = jobPill(job);
          setText(state, badge.text);
          state.dataset.state = badge.state;
          showJobReason(meta, job);
          node.dataset.episode = job.episode_id || "";
        },
      });
    };
    const drawActivity = () => {
      const list = activityItems(activityRows, jobRows, 10);
      activityNote.hidden = list.length > 0;
      setText(activityNote, activityRead ? "Nothing has happened yet." : "Reading the activity…");
      syncList(activity, list, { key: (entry) => entry.key, create: activityRow, update: updateActivityRow });
    };
    drawStats();
    drawJobs();
    drawActivity();
    daemonStatus(ctx.api).then((status) => {
      if (closed || isPhoneMode(status)) return;
      labels = FIGURE_LABELS;
      drawStats();
    }, () => {});
    // What the spool holds when the page opens; the stream keeps it current.
    readMissingRows(ctx, "/api/jobs", "jobs", jobRows).then(() => {
      if (closed) return;
      jobsRead = true;
      drawJobs();
      drawActivity();
    }, (e) => showError(jobsError, e));
    readMissingRows(ctx, "/api/activity", "events", activityRows).then(() => {
      if (closed) return;
      activityRead = true;
      drawActivity();
    }, (e) => showError(activityError, e));
    if (!live.stats) {
      ctx.api("/api/stats").then((snapshot) => {
        if (closed || live.stats) return;
        live.stats = snapshot;
        drawStats();
      }, () => {});
    }
    const off = [
      followStages(ctx, () => Array.from(jobRows.values()).some((j) => j.state === "working"), drawJobs),
      ctx.onEvent("stats", drawStats),
      ctx.onEvent("job", (job) => {
        if (job && job.id !== undefined) jobRows.set(String(job.id), job);
        drawJobs();
        drawActivity();
      }),
      ctx.onEvent("job_removed", (removed) => {
        if (removed && removed.id !== undefined) jobRows.delete(String(removed.id));
        drawJobs();
      }),
      ctx.onEvent("activity", (entry) => {
        if (entry && entry.id !== undefined) activityRows.set(String(entry.id), entry);
        drawActivity();
      }),
    ];
    return () => {
      closed = true;
      off.forEach((f) => f());
    };
  },
});

// The processor graph: percent of the processor over the samples, with its
// axis, unit and the time span below it.
function cpuGraph(samples, intervalSec) {
  const width = 300;
  const height = 80;
  const left = 34; // room for the axis labels
  const values = samples.map((s) => Number(s.cpu));
  const plot = width - left;
  const step = values.length > 1 ? plot / (values.length - 1) : plot;
  const y = (v) => (height - (Math.min(100, Math.max(0, Number.isFinite(v) ? v : 0)) / 100) * height).toFixed(1);
  const points = values.map((v, i) => `${(left + i * step).toFixed(1)},${y(v)}`);
  const span = Number.isFinite(intervalSec) && samples.length > 1 ? duration(intervalSec * (samples.length - 1)) : "";
  const label = (text, at) => svg("text", { x: left - 4, y: at, "text-anchor": "end", "dominant-baseline": "middle", class: "axis-label" }, text);
  const graph = svg("svg", { class: "spark", viewBox: `0 -6 ${width} ${height + 12}`, role: "img",
    "aria-label": `Quillfen's share of the processor in percent${span ? `, last ${span}` : ""}` },
    svg("line", { x1: left, y1: 0, x2: left, y2: height, class: "axis" }),
    svg("line", { x1: left, y1: height, x2: width, y2: height, class: "axis" }),
    label("100%", 0), label("50%", height / 2), label("0%", height),
    svg("polyline", { points: points.join(" "), fill: "none", stroke: "currentColor", "stroke-width": 2 }));
  return el("figure", { class: "graph" }, graph,
    el("figcaption", { class: "muted" }, `Quillfen's share of the whole machine's processor (this daemon and the programs it runs, %), ${span ? `from ${span} ago to now` : "now"}; one point every ${duration(intervalSec)}, each over the ${duration(intervalSec)} before it.`));
}

// Each figure says what it measures (the whole machine or this daemon with
// the programs it runs) and over which period (now, the last sample, the
// history's span). The host record is re-measured every 5 s; the history
// keeps one sample every 5 s for its span.
const HOST_LABELS = {
  hostname: "Computer",
  os: "System",
  arch: "Architecture",
  load1: "Load average, whole machine, last minute",
  on_battery: "On battery now",
  thermal: "Temperature state now",
};
const HOST_PARTS = {
  cpu: ["Processor", {
    model: "Model",
    cores: "Logical processors",
    usagePct: ["Whole machine in use now (measured over 0.2 s every 5 s)", (v) => percent(v, { fraction: false })],
  }],
  memory: ["Memory", { totalMB: ["Total", mebibytes], usedMB: ["Whole machine in use now", mebibytes] }],
  gpu: ["Graphics", { model: "Model", accelerated: "Speech on the graphics chip" }],
  disk: ["Data disk", { dataDirFreeMB: ["Free now", mebibytes], dataDirUsedMB: ["Used now", mebibytes] }],
  workStorage: ["Work directory", { path: "Folder", available: "Usable now", freeBytes: ["Free now", bytes], reason: "Why not" }],
};
// A sample counts what happened in the interval before it; its figures in
// this order.
const SAMPLE_LABELS = {
  t: ["Last sample taken", when],
  cpu: ["Quillfen's share of the processor since the last sample", (v) => percent(v, { fraction: false })],
  jobs: "Jobs finished since the last sample",
  audioMinutes: ["Audio finished since the last sample", minutesDuration],
  working: "Jobs running now",
  downloading: "Model downloads running now",
};
const sampleFacts = (sample) => factList(Object.fromEntries(Object.keys(SAMPLE_LABELS).map((k) => [k, sample[k]])), SAMPLE_LABELS);

// The history's own sums over all its samples, labelled with its span.
function historyFacts(history, span) {
  const current = (history && history.current) || {};
  const over = span ? `in the last ${span}` : "in the samples kept";
  return factList({ jobs: current.jobs, audioMinutes: current.audioMinutes, realtime: current.realtime }, {
    jobs: `Jobs finished ${over}`,
    audioMinutes: [`Audio finished ${over}`, minutesDuration],
    realtime: [`Audio minutes per processing minute, finished work of the last 15 min`, (v) => (Number.isFinite(v) ? `${formatValue(v)}×` : "—")],
  });
}

registerView("host", {
  title: "Host",
  mount(root, ctx) {
    const hostBox = el("div", { class: "columns", id: "host-facts" }, el("p", { class: "muted", text: "Loading the host…" }));
    const historyBox = el("section", { class: "card", id: "host-history" }, el("h2", { text: "Quillfen's recent work" }), el("div"));
    root.append(el("h1", { text: "Host" }), hostBox, historyBox);
    const load = async () => {
      try {
        const host = await ctx.api("/api/host");
        if (!host || typeof host !== "object") {
          hostBox.replaceChildren(el("p", { class: "muted", text: "The host has not been measured yet." }));
        } else {
          const parts = [["Machine", host, HOST_LABELS]];
          for (const [name, value] of Object.entries(host)) {
            if (!value || typeof value !== "object" || Array.isArray(value)) continue;
            const [title, labels] = HOST_PARTS[name] || [humanise(name), {}];
            parts.push([title, value, labels]);
          }
          syncList(hostBox, parts, {
            key: ([title]) => title,
            create: ([title]) => el("section", { class: "card" }, el("h2", { text: title }), el("div")),
            update: (node, [, value, labels]) => node.lastElementChild.replaceChildren(factList(value, labels)),
          });
        }
      } catch (error) {
        hostBox.replaceChildren(el("p", { class: "error", text: `The host could not be read: ${error.message}` }));
      }
      try {
        const history = await ctx.api("/api/metrics/history");
        const body = historyBox.lastElementChild;
        const samples = history && Array.isArray(history.samples) ? history.samples : [];
        if (!samples.length) {
          body.replaceChildren(el("p", { class: "muted", text: (history && history.note) || "No samples yet." }));
        } else {
          const last = samples[samples.length - 1];
          const interval = Number(history.intervalSec);
          const kept = Number.isFinite(interval) && samples.length > 1 ? duration(interval * (samples.length - 1)) : "";
          body.replaceChildren(cpuGraph(samples, history.intervalSec),
            el("h3", { text: `Last sample (one every ${duration(interval)}, each counting the ${duration(interval)} before it)` }), sampleFacts(last),
            el("h3", { text: kept ? `Over the last ${kept}` : "Over the samples kept" }), historyFacts(history, kept));
        }
      } catch (error) {
        historyBox.lastElementChild.replaceChildren(el("p", { class: "error", text: `The history could not be read: ${error.message}` }));
      }
    };
    load();
    const timer = setInterval(load, 5000);
    return () => clearInterval(timer);
  },
});

registerView("settings", {
  title: "Settings",
  mount(root, ctx) {
    root.append(el("h1", { text: "Settings" }));
    if (!settingsSections.length) {
      root.append(el("p", { class: "muted not-yet", text: "There are no settings to change here yet." }));
      return undefined;
    }
    const cleanups = [];
    for (const section of settingsSections) {
      const box = el("section", { class: "card settings-section", id: `settings-${section.id}` }, el("h2", { text: section.title }));
      root.append(box);
      const undo = section.mount(box, ctx);
      if (typeof undo === "function") cleanups.push(undo);
    }
    return () => cleanups.forEach((f) => f());
  },
});

registerView("activity", activityView);
registerView("jobs", jobsView);
registerSettingsSection(queuePolicySection);
registerSettingsSection(computeLanesSection);
registerSettingsSection(processingSection);
registerView("episodes", episodesView);
registerView("sharing", sharingView);
registerView("episode", episodeView);

// ---------------------------------------------------------------- routing

const PAGE_NAMES = ["overview", "activity", "jobs", "episodes", "host", "sharing", "settings"];

// The view a path shows, and its parameter, or null for a path that is not
// a page of the dashboard.
function route(pathname) {
  if (pathname === "/") return { name: "overview" };
  const m = /^\/([a-z]+)$/.exec(pathname);
  if (m && PAGE_NAMES.includes(m[1])) return { name: m[1] };
  const e = /^\/episodes\/([^/]+)$/.exec(pathname);
  if (e) return { name: "episode", id: decodeURIComponent(e[1]) };
  return null;
}

const root = document.getElementById("view");
let unmount = null;

function show(pathname) {
  const where = route(pathname) || { name: "overview" };
  const view = views.get(where.name) || notYet(humanise(where.name));
  if (typeof unmount === "function") {
    try {
      unmount();
    } catch (error) {
      console.warn("a view failed to close", error);
    }
  }
  unmount = null;
  root.replaceChildren();
  root.dataset.view = where.name;
  document.title = `${view.title} · ${PRODUCT}`;
  const navName = where.name === "episode" ? "episodes" : where.name;
  for (const a of document.querySelectorAll("nav a[data-view]")) {
    if (a.dataset.view === navName) a.setAttribute("aria-current", "page");
    else a.removeAttribute("aria-current");
  }
  const ctx = { api, onEvent, live, params: where };
  unmount = view.mount(root, ctx) || null;
  // A link to a part of a page (a Settings section) lands on that part.
  const target = location.hash && document.getElementById(decodeURIComponent(location.hash.slice(1)));
  if (target) target.scrollIntoView();
}

export function navigate(path) {
  if (path !== location.pathname + location.hash) history.pushState(null, "", path);
  show(location.pathname);
}

document.addEventListener("click", (event) => {
  if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
  const a = event.target.closest && event.target.closest("a[href]");
  if (!a || a.target || a.origin !== location.origin || !route(a.pathname)) return;
  event.preventDefault();
  navigate(a.pathname + a.hash);
});
window.addEventListener("popstate", () => show(location.pathname));

// The lock signs this browser out where the dashboard asks for the access
// token: off this computer. On a loopback listener nothing asks for it, so
// the button says what it would lock instead of reloading an open page.
const LOOPBACK_LOCK = "On this computer the dashboard never asks for the access token, so Lock cannot lock it here; " +
  "it keeps out other devices only while the dashboard listens on the network.";
const lock = document.getElementById("lock");
if (lock) {
  const note = el("span", { class: "lock-note", id: "lock-note", role: "status", hidden: true });
  lock.after(note);
  let loopback = false;
  api("/api/config").then((view) => {
    loopback = Boolean(view) && view.lanMode === false;
    if (loopback) lock.title = LOOPBACK_LOCK;
  }, () => {});
  lock.addEventListener("click", async () => {
    if (loopback) {
      note.hidden = !note.hidden;
      setText(note, LOOPBACK_LOCK);
      return;
    }
    lock.disabled = true;
    try {
      await api("/lock", { method: "POST" });
    } catch {
      // Signed out or not, the sign-in page decides what comes next.
    }
    window.location.assign("/");
  });
}

show(location.pathname);
openStream();

// Exposed for modules of later views.
export { el, factList, formatValue, humanise, setText, svg, syncList };
