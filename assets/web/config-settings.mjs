// The Settings sections over /api/config and /api/run-priority, and the
// overview's status card over /api/status. Every section draws from the
// last configuration the daemon answered, so one change re-draws them all;
// a refused change shows the daemon's text beside the control that made it.
import { bytes, el, factList, flashSaved, sentences, setText, showError, syncList } from "/assets/live-dom.mjs";
import { daemonStatus, isPhoneMode } from "/assets/daemon.mjs";

// ---------------------------------------------------------------- run priority

// A choice whose nice the running daemon could not take: it would have to
// lower its nice, which a process without the privilege may not do, so the
// choice waits for the next start. Empty when the choice is in force (or
// the daemon does not say).
export function choiceWaits(priority, choiceNice, nice) {
  if (!Number.isInteger(choiceNice) || !Number.isInteger(nice) || nice <= choiceNice) return "";
  return `The choice ${priority} is saved and takes effect when the daemon next starts: `
    + "this process may not raise its own priority.";
}

// The run priority with the nice in force beside it.
export function runPriorityText(priority, choiceNice, nice) {
  if (!Number.isInteger(nice)) return priority;
  return `${priority} (nice ${nice} in force${choiceWaits(priority, choiceNice, nice) ? " until the next start" : ""})`;
}

// ---------------------------------------------------------------- status card

export function statusCard(api) {
  const body = el("div", { class: "card-body" }, el("p", { class: "muted", text: "Asking the daemon…" }));
  const node = el("section", { class: "card status-card", id: "status-card" }, el("h2", { text: "Daemon" }), body);
  const load = async () => {
    try {
      const s = await api("/api/status");
      const info = s.accountInfo || {};
      let pairing;
      if (s.mode === "account") pairing = info.paired ? "paired to an account" : info.state || "not paired to an account";
      else pairing = s.phonePaired ? `phone ${s.device}` : "no phone";
      const engine = s.backendReady ? `${s.backend} · ready` : `${s.backend} · not ready`;
      body.replaceChildren(
        factList({ Mode: s.mode, Pairing: pairing, Engine: engine, Version: s.version,
          "Run priority": runPriorityText(s.runPriority, s.runPriorityChoiceNice, (s.runPriorityEffective || {}).nice) }),
      );
      node.dataset.paired = String(s.mode === "account" ? Boolean(info.paired) : Boolean(s.phonePaired));
      if (!s.backendReady) body.append(el("p", { class: "error", id: "status-engine-detail", text: s.backendDetail }));
      node.dataset.ready = String(Boolean(s.backendReady));
    } catch (error) {
      body.replaceChildren(el("p", { class: "error", text: `The status could not be read: ${error.message}` }));
    }
  };
  load();
  return node;
}

// ---------------------------------------------------------------- shared config

const subscribers = new Set();
let current = null;

function publish(view) {
  current = view;
  for (const fn of Array.from(subscribers)) fn(view);
}

function watchConfig(api, draw) {
  subscribers.add(draw);
  if (current) draw(current);
  api("/api/config").then(publish, (error) => draw(null, error));
  return () => subscribers.delete(draw);
}

// PATCHes `body`; the answer re-draws every section. A refusal is shown in
// `errorNode` and re-thrown nowhere.
async function patch(api, body, errorNode) {
  setText(errorNode, "");
  try {
    const view = await api("/api/config", { method: "PATCH", body });
    publish(view);
    return view;
  } catch (error) {
    showError(errorNode, error);
    return null;
  }
}

// Saves through patch() and says "Saved" in `savedNode` when it went.
async function autoSave(api, body, errorNode, savedNode) {
  setText(savedNode, "");
  const view = await patch(api, body, errorNode);
  if (view) flashSaved(savedNode);
  return view;
}

const savedBeside = (id) => el("span", { class: "saved", id, role: "status" });

// The engine rows of /api/models are named by engine, the choices by
// backend name.
const ENGINE_ROW_IDS = { "whisper-cli": "whisper", apple: "apple-speech" };

// The start-up option or variable that decides a setting, or null when the
// owner's choice here decides it.
const fixedByOf = (section) => (section && typeof section.fixedBy === "string" && section.fixedBy) || null;

// What decides the engine or the folder, shown from the page's load. The
// daemon's fixedReason is its refusal of a change, which speaks of nothing
// changed; before anything was tried that says too much, so the page says
// only what decides and how to choose here instead.
export function engineFixedSentence(source, engine) {
  return `The engine is set by the option ${source} ${engine}, which decides it at every start. `
    + `To change the engine, start Tavro with another ${source}, or without it to choose the engine here.`;
}

export function workDirFixedSentence(source) {
  const option = source.startsWith("--");
  return `The work directory is set by ${option ? "the option" : "the environment variable"} ${source}, which decides it at every start. `
    + `${option ? `Start without ${source}` : `Unset ${source}`} to choose the folder here.`;
}

const errorBeside = (id) => el("p", { class: "error field-error", id, role: "alert" });
const loadFailed = (box, error) =>
  box.replaceChildren(el("p", { class: "error", text: `The settings could not be read: ${error ? error.message : ""}` }));

// ---------------------------------------------------------------- sharing

// One switch, settings.json's share_to_account: in account mode it sends
// results to the account; in phone mode there is no account, and what it
// decides is whether the phone gets the skippable segments with the
// transcript.
const ACCOUNT_SWITCH_LABEL = " Send results to my account";
export const PHONE_SEGMENTS_LABEL = " Send the skippable segments to the phone with the transcript";
export const PHONE_SEGMENTS_WHAT =
  "On: each delivery gives the phone the transcript and the skippable segments found in it (ads, sponsor reads, "
  + "intros, outros), so the phone can skip them. Off: the phone gets the transcript alone, and the segments stay on "
  + "this computer. A change applies to the deliveries that follow; an episode already delivered keeps what it got.";
export const CROWD_PHONE_MODE_REASON =
  "Sharing with the community is not available in phone mode: this Tavro is paired to a phone, and community "
  + "sharing needs it paired to a Quillfen account.";

// The segments switch as a card of its own, for the Sharing page of a
// phone-mode daemon. It draws from the same configuration as the Settings
// page, so a change in one shows in the other.
export function phoneSegmentsCard(ctx) {
  const box = el("input", { type: "checkbox", id: "share-account" });
  const error = errorBeside("phone-segments-error");
  const saved = savedBeside("phone-segments-saved");
  // Laid out as the Settings section it repeats.
  const node = el("section", { class: "card settings-section", id: "phone-segments" },
    el("h2", { text: "Segments on the phone" }),
    el("label", {}, box, el("span", { id: "share-account-label", text: PHONE_SEGMENTS_LABEL })), saved,
    el("p", { class: "muted", id: "share-account-what", text: PHONE_SEGMENTS_WHAT }),
    error);
  box.addEventListener("change", () => autoSave(ctx.api, { sharing: { toAccount: box.checked } }, error, saved));
  const stop = watchConfig(ctx.api, (view, failure) => {
    if (!view) return showError(error, failure);
    box.checked = view.sharing.toAccount;
  });
  return { node, stop };
}

// ---------------------------------------------------------------- sections

export const configSections = [
  {
    id: "engine",
    title: "Transcription engine",
    mount(root, ctx) {
      const select = el("select", { id: "engine-select" });
      const saved = savedBeside("engine-saved");
      const notice = el("div", { class: "notice", id: "engine-notice", hidden: true });
      const error = errorBeside("engine-error");
      // While a start-up option decides the engine, the choice is not
      // offered at all: the section says what decides, from the load on.
      const fixed = el("p", { class: "muted", id: "engine-fixed", hidden: true });
      const ask = el("div", { class: "notice engine-confirm", id: "engine-confirm", role: "alert", hidden: true });
      const about = el("ul", { class: "rows", id: "engine-rows" });
      const box = el("div", {},
        el("div", { class: "control-line" }, el("label", { for: "engine-select", text: "Engine" }), select, saved),
        fixed, error, ask, notice, about);
      root.append(box);
      let rows = new Map(); // backend name → the engine row of /api/models
      let view = null;

      const rowFor = (name) => rows.get(name) || rows.get(ENGINE_ROW_IDS[name] || name) || null;
      // A ready engine whose row says "missing" runs, but its jobs first
      // fetch model files: offline they fail, so it is asked about too.
      const readiness = (row) => {
        if (!row) return { known: false, ready: true, fetches: false, text: "readiness not reported" };
        const ready = row.ready === true || (row.ready === undefined && row.status === "ready");
        const fetches = ready && row.status === "missing";
        const reason = [row.detail, row.readinessDetail, row.reason].find((t) => typeof t === "string" && t.trim());
        const text = fetches ? "ready here after a download" : ready ? "ready here"
          : `not ready here${row.status && row.status !== "ready" ? ` (${row.status})` : ""}`;
        return { known: true, ready, fetches, text, reason };
      };
      const draw = () => {
        if (!view) return;
        const names = view.backend.compiled;
        select.replaceChildren(...names.map((n) => {
          const row = rowFor(n);
          const r = readiness(row);
          const name = row && row.name ? `${row.name} (${n})` : n;
          return el("option", { value: n, text: `${name} · ${r.text}` });
        }));
        select.value = view.backend.current;
        select.dataset.current = view.backend.current;
        const fixedBy = fixedByOf(view.backend);
        select.disabled = Boolean(fixedBy);
        fixed.hidden = !fixedBy;
        setText(fixed, fixedBy ? engineFixedSentence(fixedBy, view.backend.current) : "");
        syncList(about, names, {
          key: (n) => n,
          create: () => el("li", { class: "row engine-row" }, el("span", { class: "row-title" }), el("span", { class: "pill" }), el("span", { class: "row-meta" })),
          update(node, n) {
            const row = rowFor(n);
            const r = readiness(row);
            node.dataset.engine = n;
            node.dataset.ready = String(r.ready);
            setText(node.querySelector(".row-title"), row && row.name ? `${row.name} (${n})` : n);
            const pill = node.querySelector(".pill");
            pill.dataset.state = !r.known ? "" : r.fetches ? "working" : r.ready ? "done" : "failed";
            setText(pill, r.known ? (r.fetches ? "needs a download" : r.ready ? "ready" : "not ready") : "not reported");
            const why = r.ready ? r.reason : r.reason || `Not ready here${row && row.status ? ` (${row.status})` : ""}.`;
            setText(node.querySelector(".row-meta"), sentences(row && row.summary, why));
          },
        });
      };
      const choose = async (name) => {
        ask.hidden = true;
        // A refused choice (the engine decided at start) leaves the engine in use selected.
        if (!(await autoSave(ctx.api, { backend: name }, error, saved)) && view) select.value = view.backend.current;
      };
      select.addEventListener("change", () => {
        if (view && fixedByOf(view.backend)) {
          select.value = view.backend.current;
          return;
        }
        const name = select.value;
        const r = readiness(rowFor(name));
        if (r.ready && !r.fetches) return choose(name);
        // Every next job would fail with an engine that is not ready, and
        // offline with one that must fetch its files: the choice waits for a yes.
        select.value = view ? view.backend.current : name;
        ask.hidden = false;
        const question = r.fetches
          ? sentences(`${name} needs a download first${r.reason ? `: ${r.reason}` : ""}`, "Without internet access its jobs fail.", "Use it anyway?")
          : sentences(`${name} is not ready here${r.reason ? `: ${r.reason}` : ""}`, "Jobs fail until it is.", "Use it anyway?");
        ask.replaceChildren(
          el("p", { text: question }),
          el("button", { type: "button", id: "engine-confirm-yes", text: `Use ${name} anyway`, onclick: () => choose(name) }),
          " ",
          el("button", { type: "button", class: "small", id: "engine-confirm-no", text: "Keep the current engine", onclick: () => { ask.hidden = true; } }),
        );
      });
      const loadRows = () =>
        ctx.api("/api/models").then((doc) => {
          rows = new Map(((doc && doc.engines) || []).map((r) => [r.id, r]));
          draw();
        }, () => {});
      loadRows();
      return watchConfig(ctx.api, (next, failure) => {
        if (!next) return loadFailed(box, failure);
        // The rows are read once at the start; a new engine changes them.
        const changed = view && view.backend.current !== next.backend.current;
        view = next;
        draw();
        if (changed) loadRows();
        const m = next.engineMigration;
        notice.hidden = !m;
        if (m) {
          notice.replaceChildren(
            el("span", { text: m.message + " " }),
            el("button", { type: "button", id: "engine-switch-back", text: m.revertLabel, onclick: () => patch(ctx.api, { backend: m.from }, error) }),
          );
        }
      });
    },
  },
  {
    id: "sharing",
    title: "Sharing",
    mount(root, ctx) {
      const toAccount = el("input", { type: "checkbox", id: "share-account" });
      const toCrowd = el("input", { type: "checkbox", id: "share-crowd" });
      const accountLabel = el("span", { id: "share-account-label", text: ACCOUNT_SWITCH_LABEL });
      // In phone mode the switch decides what the phone gets, and says so.
      const accountWhat = el("p", { class: "muted", id: "share-account-what", hidden: true, text: PHONE_SEGMENTS_WHAT });
      const crowdLabel = el("label", { id: "share-crowd-label" }, toCrowd, " Share with the community");
      const note = el("p", { class: "muted" });
      const guidelines = el("p", { class: "muted", id: "share-guidelines" });
      const error = errorBeside("sharing-error");
      const saved = savedBeside("sharing-saved");
      const switches = el("div", { id: "sharing-switches", hidden: true },
        el("label", {}, toAccount, accountLabel), accountWhat, crowdLabel, saved, guidelines, note);
      // Sharing with the community goes through an account: a phone-mode
      // daemon does not offer it, and says why.
      const unavailable = el("p", { class: "muted", id: "sharing-unavailable", hidden: true, text: CROWD_PHONE_MODE_REASON });
      root.append(switches, error, unavailable);
      daemonStatus(ctx.api).then((status) => {
        const phone = isPhoneMode(status);
        setText(accountLabel, phone ? PHONE_SEGMENTS_LABEL : ACCOUNT_SWITCH_LABEL);
        accountWhat.hidden = !phone;
        for (const node of [crowdLabel, guidelines, note]) node.hidden = phone;
        unavailable.hidden = !phone;
        switches.hidden = false;
      }, (failure) => showError(error, failure));
      toAccount.addEventListener("change", () => autoSave(ctx.api, { sharing: { toAccount: toAccount.checked } }, error, saved));
      toCrowd.addEventListener("change", () => autoSave(ctx.api, { sharing: { toCrowdsource: toCrowd.checked } }, error, saved));
      return watchConfig(ctx.api, (view, failure) => {
        if (!view) return loadFailed(root, failure);
        toAccount.checked = view.sharing.toAccount;
        toCrowd.checked = view.sharing.toCrowdsource;
        setText(note, view.sharing.crowdsourceNote);
        const g = view.sharing.guidelinesAccepted;
        setText(guidelines, g ? `Community guidelines ${g.version} accepted.` : "The community guidelines are not accepted yet.");
      });
    },
  },
  {
    id: "token",
    title: "Dashboard access",
    mount(root, ctx) {
      const box = el("input", { type: "checkbox", id: "require-token" });
      const where = el("p", { class: "muted" });
      const error = errorBeside("token-error");
      const saved = savedBeside("token-saved");
      root.append(el("label", {}, box, " Ask for the access token"), saved, error, where);
      box.addEventListener("change", () => autoSave(ctx.api, { dashboard: { requireToken: box.checked } }, error, saved));
      return watchConfig(ctx.api, (view, failure) => {
        if (!view) return loadFailed(root, failure);
        box.checked = view.requireToken;
        setText(where, view.lanMode
          ? `Listening on ${view.listenAddress}, off this computer: the token is always asked for there.`
          : `Listening on ${view.listenAddress}, this computer only.`);
      });
    },
  },
  {
    id: "work-dir",
    title: "Work directory",
    mount(root, ctx) {
      const input = el("input", { type: "text", id: "work-dir-input", class: "grow", "aria-label": "Work directory" });
      const move = el("input", { type: "checkbox", id: "work-dir-move" });
      const save = el("button", { type: "button", id: "work-dir-save", text: "Use this directory" });
      const error = errorBeside("work-dir-error");
      const leftBehind = el("p", { class: "muted", id: "work-dir-left-behind", hidden: true });
      // Shown, with every control disabled, while a start-up source decides the folder.
      const fixed = el("p", { class: "muted", id: "work-dir-fixed", hidden: true });
      const facts = el("div");
      root.append(el("div", { class: "control-line" }, input, save), el("label", {}, move, " Move the existing work files"), fixed, error, leftBehind, facts);
      let decidedAtStart = false;
      save.addEventListener("click", async () => {
        if (decidedAtStart) return;
        save.disabled = true;
        const view = await patch(ctx.api, { workDir: input.value, moveExisting: move.checked }, error);
        save.disabled = decidedAtStart;
        leftBehind.hidden = !(view && view.leftBehind);
        if (view && view.leftBehind) setText(leftBehind, `The proxy cache stays in ${view.leftBehind}.`);
      });
      return watchConfig(ctx.api, (view, failure) => {
        if (!view) return loadFailed(root, failure);
        const ws = view.workStorage || {};
        if (document.activeElement !== input) input.value = ws.path || "";
        decidedAtStart = Boolean(fixedByOf(ws));
        input.disabled = save.disabled = move.disabled = decidedAtStart;
        fixed.hidden = !decidedAtStart;
        setText(fixed, decidedAtStart ? workDirFixedSentence(fixedByOf(ws)) : "");
        facts.replaceChildren(factList({ Folder: ws.path, Usable: ws.available, Free: ws.freeBytes, "Why not": ws.reason }, { Free: ["Free", bytes] }));
      });
    },
  },
  {
    id: "run-priority",
    title: "Run priority",
    mount(root, ctx) {
      const select = el("select", { id: "run-priority-select" });
      const error = errorBeside("run-priority-error");
      const saved = savedBeside("run-priority-saved");
      const effective = el("p", { class: "muted" });
      const waiting = el("span", { class: "muted", id: "run-priority-waiting", hidden: true });
      root.append(el("div", { class: "control-line" }, el("label", { for: "run-priority-select", text: "Priority" }), select, saved, waiting), error, effective);
      const draw = (answer) => {
        if (select.options.length !== answer.options.length)
          select.replaceChildren(...answer.options.map((n) => el("option", { value: n, text: n })));
        select.value = answer.priority;
        const e = answer.effective || {};
        setText(effective, `In force: nice ${e.nice}${e.processType ? `, ${e.processType}` : ""}.`);
        const text = choiceWaits(answer.priority, answer.choiceNice, e.nice);
        waiting.hidden = !text;
        setText(waiting, text);
      };
      const load = () => ctx.api("/api/run-priority").then(draw, (e) => showError(error, e));
      select.addEventListener("change", async () => {
        setText(error, "");
        setText(saved, "");
        try {
          await ctx.api("/api/run-priority", { method: "PUT", body: { priority: select.value } });
          flashSaved(saved);
        } catch (e) {
          showError(error, e);
        }
        load();
      });
      load();
      return undefined;
    },
  },
  {
    id: "remote",
    title: "Managed from your account",
    mount(root, ctx) {
      const body = el("div", { id: "remote-sections" });
      root.append(body);
      // A phone-mode daemon has no account to be managed from.
      root.hidden = true;
      daemonStatus(ctx.api).then((status) => {
        root.hidden = isPhoneMode(status);
      }, () => {
        root.hidden = false;
      });
      return watchConfig(ctx.api, (view, failure) => {
        if (!view) return loadFailed(root, failure);
        const r = view.remote;
        if (!r.managed) {
          body.replaceChildren(el("p", { class: "muted", text: "Nothing is managed from your account yet." }));
          return;
        }
        const parts = [el("p", { class: "muted", text: r.note }), factList({ Revision: r.revision })];
        for (const [name, value] of [["Quiet hours", r.quietHours], ["Segments", r.segments], ["Watching", r.watch], ["Processing", r.processing]]) {
          if (value) parts.push(el("h3", { text: name }), el("pre", { text: JSON.stringify(value, null, 2) }));
        }
        body.replaceChildren(...parts);
      });
    },
  },
];
