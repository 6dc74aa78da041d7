// The jobs and activity views: the queue with its enqueue form, retry and
// cancel, and the activity log, both kept current by the event stream.
import { el, formatValue, setText, syncList } from "/assets/live-dom.mjs";

function jobTitle(job) {
  return job.title || job.episode_id || `Job ${job.id}`;
}

function percent(value) {
  return Number.isFinite(value) ? `${Math.round(value * 100)}%` : "";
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
      setText(error, e && e.message ? e.message : String(e));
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
    const progress = new Map(); // episode id → progress event
    const episode = el("input", { name: "episode", id: "enqueue-episode", required: true, autocomplete: "off" });
    const title = el("input", { name: "title", id: "enqueue-title", autocomplete: "off" });
    const language = el("input", { name: "language", id: "enqueue-language", placeholder: "auto", autocomplete: "off" });
    const form = el(
      "form",
      { class: "card inline-form", id: "enqueue-form" },
      el("h2", { text: "Queue an episode" }),
      el("label", { for: "enqueue-episode", text: "Episode id" }),
      episode,
      el("label", { for: "enqueue-title", text: "Title" }),
      title,
      el("label", { for: "enqueue-language", text: "Language" }),
      language,
      el("button", { type: "submit", text: "Queue" }),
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
        setText(errorNode, e.message);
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
          const p = progress.get(String(job.episode_id));
          const value = job.state === "working" && p && Number.isFinite(p.progress) ? p.progress : job.progress;
          setText(node.querySelector(".row-title"), jobTitle(job));
          const pill = node.querySelector(".pill");
          pill.dataset.state = job.state;
          setText(pill, job.state === "working" ? `working ${percent(value)}` : job.state);
          const meta = [job.episode_id, job.why_queued, job.engine, job.error].filter(Boolean).join(" · ");
          setText(node.querySelector(".row-meta"), meta);
          node.querySelector(".retry").hidden = job.state !== "failed";
          node.querySelector(".cancel").hidden = job.state !== "queued" && job.state !== "working";
        },
      });
    }

    ctx
      .api("/api/jobs")
      .then((data) => {
        for (const job of data.jobs || []) if (!jobs.has(String(job.id))) jobs.set(String(job.id), job);
        render();
      })
      .catch((e) => setText(listError, e.message));
    const offs = [
      ctx.onEvent("job", (job) => {
        jobs.set(String(job.id), job);
        render();
      }),
      ctx.onEvent("job_removed", (removed) => {
        jobs.delete(String(removed.id));
        render();
      }),
      ctx.onEvent("progress", (p) => {
        progress.set(String(p.episode_id), p);
        render();
      }),
    ];
    return () => offs.forEach((off) => off());
  },
};

function when(at) {
  return Number.isFinite(at) ? new Date(at * 1000).toLocaleString() : "";
}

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
          setText(pill, e.count > 1 ? `${e.kind} ×${formatValue(e.count)}` : e.kind);
          setText(node.querySelector(".row-meta"), [when(e.at), e.detail].filter(Boolean).join(" · "));
        },
      });
    }
    ctx
      .api("/api/activity")
      .then((data) => {
        for (const e of data.events || []) if (!entries.has(String(e.id))) entries.set(String(e.id), e);
        render();
      })
      .catch((e) => setText(error, e.message));
    return ctx.onEvent("activity", (e) => {
      entries.set(String(e.id), e);
      render();
    });
  },
};
