// The jobs and activity views: the queue with its enqueue form, retry and
// cancel, and the activity log, both kept current by the event stream.
import { el, formatValue, percent, setText, showError, syncList, when } from "/assets/live-dom.mjs";
import { CANCELLED, entryReason, isCancelled, jobReason, reasonNode } from "/assets/reasons.mjs";

export { CANCELLED };

export function jobTitle(job) {
  return job.title || job.episode_id || `Job ${job.id}`;
}

// The title of the running job `current` (the statistics' current job) from
// its row among `jobs`, or null while no row names it. The statistics keep
// the title the job had when it started; the phone's or the account's
// lookup names it after that, in the job's row only.
export function runningTitle(current, jobs) {
  if (!current || current.episodeId === undefined || current.episodeId === null) return null;
  const id = String(current.episodeId);
  let found = null;
  for (const job of jobs) {
    if (String(job.episode_id) !== id || typeof job.title !== "string" || job.title.trim() === "" || job.title === id) continue;
    if (!found || job.state === "working") found = job;
  }
  return found ? found.title : null;
}

// What each running job is doing, by episode id: {stage, progress}, from
// the progress events (which name the episode "episodeId"), the statistics'
// current job and the compute lanes' running jobs. Shared by the views.
export const jobStages = new Map();

function noteStage(episodeId, stage, progress) {
  if (episodeId === undefined || episodeId === null) return false;
  const key = String(episodeId);
  const before = jobStages.get(key);
  const next = { stage: stage || (before && before.stage) || "", progress: Number.isFinite(progress) ? progress : before ? before.progress : null };
  if (before && before.stage === next.stage && before.progress === next.progress) return false;
  jobStages.set(key, next);
  return true;
}

// Keeps jobStages current while a view shows jobs: reads the running jobs
// now, then follows the stream, and re-reads them every few seconds while
// `anyWorking()` says a job runs (a phase change sends no event of its
// own). Calls `changed()` after each change; returns the stop function.
export function followStages(ctx, anyWorking, changed) {
  let stopped = false;
  let timer = 0;
  const read = async () => {
    timer = 0;
    try {
      const lanes = await ctx.api("/api/compute-lanes");
      if (stopped) return;
      let any = false;
      for (const j of (lanes && lanes.jobs) || []) if (j.id > 0) any = noteStage(j.episodeId, j.stage, j.progress) || any;
      if (any) changed();
    } catch {
      // The next event or read brings it.
    }
    if (!stopped) timer = setTimeout(read, anyWorking() ? 2000 : 10000);
  };
  const kick = () => {
    if (stopped || !anyWorking()) return;
    clearTimeout(timer);
    timer = setTimeout(read, 250);
  };
  read();
  const offs = [
    ctx.onEvent("progress", (p) => {
      if (p && noteStage(p.episodeId, p.stage, p.progress)) changed();
    }),
    ctx.onEvent("stats", (snapshot) => {
      const current = snapshot && snapshot.queue && snapshot.queue.current;
      if (current && noteStage(current.episodeId, current.stage, current.progress)) changed();
    }),
    ctx.onEvent("job", (job) => {
      // A job that stopped running starts from nothing when it runs again.
      if (job && job.state !== "working") jobStages.delete(String(job.episode_id));
      kick();
    }),
  ];
  return () => {
    stopped = true;
    clearTimeout(timer);
    offs.forEach((off) => off());
  };
}

// The badge of a job: its state as the owner would say it ("cancelled" for
// a job its owner cancelled, the phase of a running one, with its progress
// once there is some).
export function jobPill(job) {
  if (isCancelled(job)) return { state: "cancelled", text: "cancelled" };
  if (job.state !== "working") return { state: job.state || "", text: job.state || "" };
  const live = jobStages.get(String(job.episode_id));
  const stage = (live && live.stage) || "working";
  const value = live && Number.isFinite(live.progress) ? live.progress : job.progress;
  const showPercent = Number.isFinite(value) && (value > 0 || stage === "transcribing");
  return { state: "working", text: showPercent ? `${stage} ${percent(value)}` : stage };
}

// A list route's rows, added under the ones the stream has already
// brought (those are newer).
export function readMissingRows(ctx, path, field, rows) {
  return ctx.api(path).then((data) => {
    for (const row of (data && data[field]) || []) if (!rows.has(String(row.id))) rows.set(String(row.id), row);
  });
}

// Activity as the views show it. A cancel writes no entry, so a job that
// ended cancelled gets its end from the job itself: right after the
// episode's newest entry, or at the moment the stream told of it.
const cancelSeenAt = new Map(); // job id → Unix seconds the page saw the cancel

export function noteCancelSeen(job) {
  if (isCancelled(job) && !cancelSeenAt.has(String(job.id))) cancelSeenAt.set(String(job.id), Date.now() / 1000);
}

// An episode's title is the newest one any of its entries carries that is
// more than its id (the phone's, once known), else its job's.
function episodeNames(entries, jobs) {
  const names = new Map();
  const real = (title, id) => typeof title === "string" && title.trim() !== "" && title !== id;
  for (const e of entries) {
    if (!e.episode_id || names.has(e.episode_id)) continue;
    if (real(e.title, e.episode_id)) names.set(e.episode_id, e.title);
  }
  for (const job of jobs) if (!names.has(job.episode_id) && real(job.title, job.episode_id)) names.set(job.episode_id, job.title);
  return names;
}

// The entries (newest first) with each cancelled job's end among them, as
// {key, at, kind, title, detail, count, synthetic}.
export function activityItems(entryMap, jobMap, limit = Infinity) {
  const entries = Array.from(entryMap.values()).sort((a, b) => (b.at || 0) - (a.at || 0) || Number(b.id) - Number(a.id));
  const jobs = Array.from(jobMap.values());
  const names = episodeNames(entries, jobs);
  const latest = new Map(); // episode id → newest entry
  for (const e of entries) if (e.episode_id && !latest.has(e.episode_id)) latest.set(e.episode_id, e);
  const items = entries.map((e, index) => ({ ...e, key: e.id ?? `${e.at}-${e.episode_id}`, order: index, title: names.get(e.episode_id) || e.title || e.episode_id || "" }));
  for (const job of jobs) {
    if (!isCancelled(job)) continue;
    const seen = cancelSeenAt.get(String(job.id));
    const last = latest.get(job.episode_id);
    if (!last && seen === undefined) continue;
    const at = seen !== undefined ? Math.max(seen, (last && last.at) || 0) : last.at;
    items.push({ key: `cancelled-${job.id}`, at, kind: "cancelled", episode_id: job.episode_id, title: names.get(job.episode_id) || jobTitle(job),
      detail: job.error || CANCELLED, count: 1, synthetic: true, order: -1 });
  }
  // Newest first; the end of a cancelled job comes before (above) the entry
  // it follows.
  items.sort((a, b) => (b.at || 0) - (a.at || 0) || a.order - b.order);
  return items.slice(0, limit);
}

// An activity entry's pill and its line of when and what.
export function activityPillText(e) {
  return e.count > 1 ? `${e.kind} ×${formatValue(e.count)}` : e.kind || "";
}

// "1 cues via …" reads "1 cue via …" on the page.
export function singularCounts(text) {
  return String(text).replace(/(^|[^\d.,])1 (cue|chapter|segment)s\b/g, (_, before, noun) => `${before}1 ${noun}`);
}

export function activityMeta(e) {
  const at = e.synthetic ? "" : Number.isFinite(e.at) ? when(e.at) : "";
  const reason = entryReason(e);
  if (reason) return [at, reasonNode(reason)];
  return [[at, e.detail ? singularCounts(e.detail) : ""].filter(Boolean).join(" · ")];
}

// A row of an activity list: created once, refreshed in place.
export function activityRow() {
  return el("li", { class: "row activity" }, el("span", { class: "row-title" }), el("span", { class: "pill" }), el("span", { class: "row-meta" }));
}

export function updateActivityRow(node, e) {
  setText(node.querySelector(".row-title"), e.title || e.episode_id || e.kind);
  const pill = node.querySelector(".pill");
  pill.dataset.kind = e.kind || "";
  if (e.kind === "cancelled") pill.dataset.state = "cancelled";
  else delete pill.dataset.state;
  setText(pill, activityPillText(e));
  node.dataset.episode = e.episode_id || "";
  const meta = node.querySelector(".row-meta");
  const parts = activityMeta(e);
  const text = parts.map((p) => (p instanceof Node ? p.textContent : p)).join("|");
  if (meta.dataset.shown === text) return;
  meta.dataset.shown = text;
  meta.replaceChildren(...parts.filter(Boolean).flatMap((p, i) => (i ? [" · ", p] : [p])));
}

// A job's failure in words beside its row, with its exact text, and what
// a failed job's row adds; redrawn only when the job's error changes.
export function showJobReason(node, job) {
  const key = `${job.state}|${job.fail_code || ""}|${job.error || ""}`;
  if (node.dataset.shown === key) return;
  node.dataset.shown = key;
  const reason = job.error ? reasonNode(jobReason(job)) : null;
  const note = failedNote(job);
  node.replaceChildren(...[reason, reason && note ? " " : null, note ? el("span", { class: "failed-note", text: note }) : null].filter(Boolean));
}

// What a failed job's row adds: it stays failed until Retry queues it.
export function failedNote(job) {
  if (job.state !== "failed" || isCancelled(job)) return "";
  return "Not retried by itself; Retry queues it again.";
}

// A form whose submit runs `action`, with the daemon's refusal shown beside
// it and, when given, `doneText` once it succeeded; both clear on the next
// submit.
export function formAction(form, action, doneText = "") {
  const error = el("p", { class: "error form-error", role: "alert" });
  const done = el("p", { class: "muted form-done", role: "status" });
  form.append(error, done);
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const button = form.querySelector("button[type=submit]");
    if (button) button.disabled = true;
    setText(error, "");
    setText(done, "");
    try {
      await action();
      setText(done, doneText);
    } catch (e) {
      // An action that showed its refusal itself marks it shown.
      if (!e || !e.shown) showError(error, e);
    } finally {
      if (button) button.disabled = false;
    }
  });
  return error;
}

export const jobsView = {
  title: "Jobs",
  mount(root, ctx) {
    const jobs = new Map(); // id → job
    const episode = el("input", { name: "episode", id: "enqueue-episode", required: true, autocomplete: "off" });
    const title = el("input", { name: "title", id: "enqueue-title", autocomplete: "off" });
    const language = el("input", { name: "language", id: "enqueue-language", placeholder: "auto", autocomplete: "off" });
    const form = el(
      "form",
      { class: "card inline-form", id: "enqueue-form" },
      el("h2", { text: "Queue an episode" }),
      el("div", { class: "field" }, el("label", { for: "enqueue-episode", text: "Episode id" }), episode),
      el("div", { class: "field" }, el("label", { for: "enqueue-title", text: "Title" }), title),
      el("div", { class: "field" }, el("label", { for: "enqueue-language", text: "Language" }), language),
      el("div", { class: "field form-submit" }, el("button", { type: "submit", text: "Queue" })),
    );
    formAction(form, async () => {
      const body = { episode_id: episode.value.trim() };
      if (title.value.trim()) body.title = title.value.trim();
      if (language.value.trim()) body.language = language.value.trim();
      await ctx.api("/api/jobs", { method: "POST", body });
      episode.value = "";
      title.value = "";
      language.value = "";
    });
    const list = el("ul", { class: "rows", id: "jobs-list" }, el("li", { class: "muted", text: "Loading…" }));
    const listError = el("p", { class: "error", id: "jobs-error" });
    root.append(el("h1", { text: "Jobs" }), form, el("section", { class: "card" }, el("h2", { text: "Queue" }), listError, list));

    async function act(path, errorNode) {
      setText(errorNode, "");
      try {
        await ctx.api(path, { method: "POST" });
      } catch (e) {
        showError(errorNode, e);
      }
    }

    function render() {
      const items = Array.from(jobs.values()).sort((a, b) => b.id - a.id);
      if (!items.length) {
        list.replaceChildren(el("li", { class: "muted", text: "No jobs." }));
        return;
      }
      syncList(list, items, {
        key: (job) => job.id,
        create(job) {
          const error = el("span", { class: "error row-error" });
          const retry = el("button", { type: "button", class: "small retry", text: "Retry" });
          const cancel = el("button", { type: "button", class: "small cancel", text: "Cancel" });
          retry.addEventListener("click", () => act(`/api/jobs/${job.id}/retry`, error));
          cancel.addEventListener("click", () => act(`/api/jobs/${job.id}/cancel`, error));
          return el(
            "li",
            { class: "row job" },
            el("span", { class: "row-title" }),
            el("span", { class: "pill" }),
            el("span", { class: "row-meta" }),
            el("span", { class: "row-meta row-reason" }),
            el("span", { class: "row-actions" }, retry, cancel, error),
          );
        },
        update(node, job) {
          setText(node.querySelector(".row-title"), jobTitle(job));
          const pill = node.querySelector(".pill");
          const badge = jobPill(job);
          pill.dataset.state = badge.state;
          setText(pill, badge.text);
          const meta = [job.episode_id, job.why_queued, job.engine].filter(Boolean).join(" · ");
          setText(node.querySelector(".row-meta"), meta);
          showJobReason(node.querySelector(".row-reason"), job);
          node.querySelector(".retry").hidden = job.state !== "failed";
          node.querySelector(".cancel").hidden = job.state !== "queued" && job.state !== "working";
        },
      });
    }

    readMissingRows(ctx, "/api/jobs", "jobs", jobs)
      .then(render)
      .catch((e) => showError(listError, e));
    const offs = [
      followStages(ctx, () => Array.from(jobs.values()).some((j) => j.state === "working"), render),
      ctx.onEvent("job", (job) => {
        jobs.set(String(job.id), job);
        render();
      }),
      ctx.onEvent("job_removed", (removed) => {
        jobs.delete(String(removed.id));
        render();
      }),
    ];
    return () => offs.forEach((off) => off());
  },
};


export const activityView = {
  title: "Activity",
  mount(root, ctx) {
    const entries = new Map(); // id → entry
    const jobs = new Map(); // id → job
    const list = el("ul", { class: "rows", id: "activity-list" }, el("li", { class: "muted", text: "Loading…" }));
    const error = el("p", { class: "error" });
    root.append(el("h1", { text: "Activity" }), el("section", { class: "card" }, error, list));
    let read = false;
    function render() {
      if (!read) return;
      const items = activityItems(entries, jobs);
      if (!items.length) {
        list.replaceChildren(el("li", { class: "muted", text: "Nothing has happened yet." }));
        return;
      }
      syncList(list, items, { key: (e) => e.key, create: activityRow, update: updateActivityRow });
    }
    // The jobs tell how a cancelled job ended; the activity is the list.
    Promise.all([
      readMissingRows(ctx, "/api/activity", "events", entries),
      readMissingRows(ctx, "/api/jobs", "jobs", jobs).catch(() => {}),
    ])
      .then(() => {
        read = true;
        render();
      })
      .catch((e) => showError(error, e));
    const offs = [
      ctx.onEvent("activity", (e) => {
        entries.set(String(e.id), e);
        render();
      }),
      ctx.onEvent("job", (job) => {
        if (!job || job.id === undefined) return;
        noteCancelSeen(job);
        jobs.set(String(job.id), job);
        render();
      }),
      ctx.onEvent("job_removed", (removed) => {
        if (removed && removed.id !== undefined) jobs.delete(String(removed.id));
        render();
      }),
    ];
    return () => offs.forEach((off) => off());
  },
};
