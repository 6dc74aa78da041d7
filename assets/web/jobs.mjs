// The jobs and activity views: the queue with its enqueue form, retry and
// cancel, and the activity log, both kept current by the event stream.
import { el, formatValue, percent, setText, showError, syncList, when } from "/assets/live-dom.mjs";

export function jobTitle(job) {
  return job.title || job.episode_id || `Job ${job.id}`;
}

// The error a job cancelled by its owner is left with.
export const CANCELLED = "cancelled by owner";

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
  if (job.state === "failed" && job.error === CANCELLED) return { state: "cancelled", text: "cancelled" };
  if (job.state !== "working") return { state: job.state || "", text: job.state || "" };
  const live = jobStages.get(String(job.episode_id));
  const stage = (live && live.stage) || "working";
  const value = live && Number.isFinite(live.progress) ? live.progress : job.progress;
  const showPercent = Number.isFinite(value) && (value > 0 || stage === "transcribing");
  return { state: "working", text: showPercent ? `${stage} ${percent(value)}` : stage };
}

// What a failed job's row adds: it stays failed until Retry queues it.
// A list route's rows, added under the ones the stream has already
// brought (those are newer).
export function readMissingRows(ctx, path, field, rows) {
  return ctx.api(path).then((data) => {
    for (const row of (data && data[field]) || []) if (!rows.has(String(row.id))) rows.set(String(row.id), row);
  });
}

// An activity entry's pill and its line of when and what.
export function activityPillText(e) {
  return e.count > 1 ? `${e.kind} ×${formatValue(e.count)}` : e.kind || "";
}
export function activityMeta(e) {
  return [Number.isFinite(e.at) ? when(e.at) : "", e.detail].filter(Boolean).join(" · ");
}

export function failedNote(job) {
  if (job.state !== "failed" || job.error === CANCELLED) return "";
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
      showError(error, e);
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
            el("span", { class: "row-actions" }, retry, cancel, error),
          );
        },
        update(node, job) {
          setText(node.querySelector(".row-title"), jobTitle(job));
          const pill = node.querySelector(".pill");
          const badge = jobPill(job);
          pill.dataset.state = badge.state;
          setText(pill, badge.text);
          const meta = [job.episode_id, job.why_queued, job.engine, job.error, failedNote(job)].filter(Boolean).join(" · ");
          setText(node.querySelector(".row-meta"), meta);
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
    const list = el("ul", { class: "rows", id: "activity-list" }, el("li", { class: "muted", text: "Loading…" }));
    const error = el("p", { class: "error" });
    root.append(el("h1", { text: "Activity" }), el("section", { class: "card" }, error, list));
    function render() {
      const items = Array.from(entries.values()).sort((a, b) => b.at - a.at || b.id - a.id);
      if (!items.length) {
        list.replaceChildren(el("li", { class: "muted", text: "Nothing has happened yet." }));
        return;
      }
      syncList(list, items, {
        key: (e) => e.id,
        create: () =>
          el("li", { class: "row activity" }, el("span", { class: "row-title" }), el("span", { class: "pill" }), el("span", { class: "row-meta" })),
        update(node, e) {
          setText(node.querySelector(".row-title"), e.title || e.episode_id || e.kind);
          const pill = node.querySelector(".pill");
          pill.dataset.kind = e.kind;
          setText(pill, activityPillText(e));
          setText(node.querySelector(".row-meta"), activityMeta(e));
        },
      });
    }
    readMissingRows(ctx, "/api/activity", "events", entries)
      .then(render)
      .catch((e) => showError(error, e));
    return ctx.onEvent("activity", (e) => {
      entries.set(String(e.id), e);
      render();
    });
  },
};
