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
import { el, factList, formatValue, humanise, setText, svg, syncList } from "/assets/live-dom.mjs";
import { accountCard } from "/assets/account.mjs";
import { configSections, statusCard } from "/assets/config-settings.mjs";
import { episodeView, episodesView, sharingView } from "/assets/episodes.mjs";
import { activityView, jobsView } from "/assets/jobs.mjs";
import { computeLanesSection, processingSection, queuePolicySection } from "/assets/settings.mjs";

const PRODUCT = "Tavro by Quillfen";
const csrf = document.documentElement.dataset.csrf || "";

// ---------------------------------------------------------------- requests

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// A JSON request to the daemon. Writes carry the CSRF token; an answer that
// is not 2xx throws ApiError with the daemon's own error text.
export async function api(path, { method = "GET", body } = {}) {
  const headers = { Accept: "application/json" };
  if (method !== "GET" && method !== "HEAD") headers["X-Tavro-CSRF"] = csrf;
  if (body !== undefined) headers["Content-Type"] = "application/json";
  const res = await fetch(path, {
    method,
    headers,
    credentials: "same-origin",
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const type = res.headers.get("Content-Type") || "";
  const data = type.includes("json") ? await res.json().catch(() => null) : await res.text();
  if (!res.ok) {
    const text = data && typeof data === "object" && typeof data.error === "string" ? data.error : `HTTP ${res.status}`;
    throw new ApiError(res.status, text);
  }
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
  progress: new Map(), // episode_id → progress
  activity: [], // newest first, at most 50
};

onEvent("stats", (snapshot) => {
  live.stats = snapshot;
});
onEvent("job", (job) => {
  if (job && job.id !== undefined) live.jobs.set(String(job.id), job);
});
onEvent("job_removed", (removed) => {
  if (removed && removed.id !== undefined) live.jobs.delete(String(removed.id));
});
onEvent("progress", (p) => {
  if (p && p.episode_id !== undefined) live.progress.set(String(p.episode_id), p);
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

function jobTitle(job) {
  return job.title || job.episode_id || `Job ${job.id}`;
}

function jobProgress(job) {
  const p = live.progress.get(String(job.episode_id));
  const value = p && Number.isFinite(p.progress) ? p.progress : job.progress;
  return Number.isFinite(value) ? `${Math.round(value * 100)}%` : "";
}

registerView("overview", {
  title: "Overview",
  mount(root, ctx) {
    const figures = el("div", { class: "figures", id: "figures" });
    const account = accountCard();
    const jobs = el("ul", { class: "rows", id: "job-list" });
    const jobsEmpty = el("p", { class: "muted", id: "job-empty", text: "No jobs yet. Episodes you add show up here as the daemon takes them." });
    const activity = el("ul", { class: "rows", id: "activity-list" });
    const activityEmpty = el("p", { class: "muted", text: "Nothing has happened since this page opened." });
    root.append(
      el("h1", { text: "Overview" }),
      figures,
      el("div", { class: "columns" },
        el("section", { class: "card" }, el("h2", { text: "Jobs" }), jobsEmpty, jobs),
        el("section", { class: "card" }, el("h2", { text: "Recent activity" }), activityEmpty, activity),
        statusCard(ctx.api),
        account.node),
    );

    const drawStats = () => {
      const s = live.stats;
      if (!s) {
        figures.replaceChildren(el("p", { class: "muted", text: "Waiting for the first figures…" }));
        return;
      }
      const groups = [
        ["Totals", s.totals],
        ["Last 24 hours", s.window24h],
        ["Last 7 days", s.window7d],
        ["Queue", s.queue],
      ].filter(([, v]) => v && typeof v === "object");
      syncList(figures, groups, {
        key: ([title]) => title,
        create: ([title]) => el("section", { class: "card figure" }, el("h2", { text: title }), el("div")),
        update: (node, [, value]) => node.lastElementChild.replaceChildren(factList(value)),
      });
      account.update(s.companion);
    };
    const drawJobs = () => {
      const list = Array.from(live.jobs.values()).sort((a, b) => Number(b.id) - Number(a.id));
      jobsEmpty.hidden = list.length > 0;
      syncList(jobs, list, {
        key: (job) => job.id,
        create: () => el("li", { class: "row job" }, el("span", { class: "row-title" }), el("span", { class: "pill" }), el("span", { class: "row-meta" })),
        update: (node, job) => {
          const [title, state, meta] = node.children;
          setText(title, jobTitle(job));
          setText(state, job.state || "");
          state.dataset.state = job.state || "";
          setText(meta, job.error ? job.error : jobProgress(job));
          node.dataset.episode = job.episode_id || "";
        },
      });
    };
    const drawActivity = () => {
      activityEmpty.hidden = live.activity.length > 0;
      syncList(activity, live.activity.slice(0, 20), {
        key: (entry) => entry.id ?? `${entry.at}-${entry.episode_id}`,
        create: () => el("li", { class: "row" }, el("span", { class: "row-title" }), el("span", { class: "pill" }), el("span", { class: "row-meta" })),
        update: (node, entry) => {
          const [title, kind, meta] = node.children;
          setText(title, entry.title || entry.episode_id || "");
          setText(kind, humanise(entry.kind || ""));
          setText(meta, entry.detail || "");
        },
      });
    };
    drawStats();
    drawJobs();
    drawActivity();
    const off = [
      ctx.onEvent("stats", drawStats),
      ctx.onEvent("job", drawJobs),
      ctx.onEvent("job_removed", drawJobs),
      ctx.onEvent("progress", drawJobs),
      ctx.onEvent("activity", drawActivity),
    ];
    return () => off.forEach((f) => f());
  },
});

function sparkline(values, { width = 240, height = 48 } = {}) {
  const finite = values.filter(Number.isFinite);
  const max = Math.max(1, ...finite);
  const step = values.length > 1 ? width / (values.length - 1) : width;
  const points = values.map((v, i) => `${(i * step).toFixed(1)},${(height - (Number.isFinite(v) ? v : 0) / max * height).toFixed(1)}`);
  return svg("svg", { class: "spark", viewBox: `0 0 ${width} ${height}`, width, height, role: "img", "aria-label": "Processor use, last 15 minutes" },
    svg("polyline", { points: points.join(" "), fill: "none", stroke: "currentColor", "stroke-width": 2 }));
}

registerView("host", {
  title: "Host",
  mount(root, ctx) {
    const hostBox = el("div", { class: "columns", id: "host-facts" }, el("p", { class: "muted", text: "Loading the host…" }));
    const historyBox = el("section", { class: "card", id: "host-history" }, el("h2", { text: "Last 15 minutes" }), el("div"));
    root.append(el("h1", { text: "Host" }), hostBox, historyBox);
    const load = async () => {
      try {
        const host = await ctx.api("/api/host");
        if (!host || typeof host !== "object") {
          hostBox.replaceChildren(el("p", { class: "muted", text: "The host has not been measured yet." }));
        } else {
          const parts = [["Machine", host]];
          for (const [name, value] of Object.entries(host)) {
            if (value && typeof value === "object" && !Array.isArray(value)) parts.push([humanise(name), value]);
          }
          syncList(hostBox, parts, {
            key: ([title]) => title,
            create: ([title]) => el("section", { class: "card" }, el("h2", { text: title }), el("div")),
            update: (node, [, value]) => node.lastElementChild.replaceChildren(factList(value)),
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
          body.replaceChildren(sparkline(samples.map((s) => Number(s.cpu))), factList(last));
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
}

export function navigate(path) {
  if (path !== location.pathname) history.pushState(null, "", path);
  show(location.pathname);
}

document.addEventListener("click", (event) => {
  if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
  const a = event.target.closest && event.target.closest("a[href]");
  if (!a || a.target || a.origin !== location.origin || !route(a.pathname)) return;
  event.preventDefault();
  navigate(a.pathname);
});
window.addEventListener("popstate", () => show(location.pathname));

const lock = document.getElementById("lock");
if (lock) {
  lock.addEventListener("click", async () => {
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
