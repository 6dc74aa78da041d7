// The Settings sections over /api/config and /api/run-priority, and the
// overview's status card over /api/status. Every section draws from the
// last configuration the daemon answered, so one change re-draws them all;
// a refused change shows the daemon's text beside the control that made it.
import { el, factList, setText } from "/assets/live-dom.mjs";

// ---------------------------------------------------------------- status card

export function statusCard(api) {
  const body = el("div", { class: "card-body" }, el("p", { class: "muted", text: "Asking the daemon…" }));
  const node = el("section", { class: "card status-card", id: "status-card" }, el("h2", { text: "Daemon" }), body);
  const load = async () => {
    try {
      const s = await api("/api/status");
      const info = s.accountInfo || {};
      const pairing = s.mode === "account" ? info.state : s.phonePaired ? `phone ${s.device}` : "no phone";
      const engine = s.backendReady ? `${s.backend} · ready` : `${s.backend} · not ready`;
      body.replaceChildren(
        factList({ Mode: s.mode, Pairing: pairing, Engine: engine, Version: s.version, "Run priority": s.runPriority }),
      );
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
    setText(errorNode, error.message);
    return null;
  }
}

const errorBeside = (id) => el("p", { class: "error field-error", id, role: "alert" });
const loadFailed = (box, error) =>
  box.replaceChildren(el("p", { class: "error", text: `The settings could not be read: ${error ? error.message : ""}` }));

// ---------------------------------------------------------------- sections

export const configSections = [
  {
    id: "engine",
    title: "Transcription engine",
    mount(root, ctx) {
      const select = el("select", { id: "engine-select", "aria-label": "Engine" });
      const notice = el("div", { class: "notice", id: "engine-notice", hidden: true });
      const error = errorBeside("engine-error");
      const box = el("div", {}, el("label", { text: "Engine " }, select), error, notice);
      root.append(box);
      select.addEventListener("change", () => patch(ctx.api, { backend: select.value }, error));
      return watchConfig(ctx.api, (view, failure) => {
        if (!view) return loadFailed(box, failure);
        const names = view.backend.compiled;
        if (select.options.length !== names.length) select.replaceChildren(...names.map((n) => el("option", { value: n, text: n })));
        select.value = view.backend.current;
        select.dataset.current = view.backend.current;
        const m = view.engineMigration;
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
      const note = el("p", { class: "muted" });
      const guidelines = el("p", { class: "muted", id: "share-guidelines" });
      const error = errorBeside("sharing-error");
      root.append(
        el("label", {}, toAccount, " Send results to my account"),
        el("label", {}, toCrowd, " Share with the community"),
        error, guidelines, note,
      );
      toAccount.addEventListener("change", () => patch(ctx.api, { sharing: { toAccount: toAccount.checked } }, error));
      toCrowd.addEventListener("change", () => patch(ctx.api, { sharing: { toCrowdsource: toCrowd.checked } }, error));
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
      root.append(el("label", {}, box, " Ask for the access token"), error, where);
      box.addEventListener("change", () => patch(ctx.api, { dashboard: { requireToken: box.checked } }, error));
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
      const input = el("input", { type: "text", id: "work-dir-input", size: 48, "aria-label": "Work directory" });
      const move = el("input", { type: "checkbox", id: "work-dir-move" });
      const save = el("button", { type: "button", id: "work-dir-save", text: "Use this directory" });
      const error = errorBeside("work-dir-error");
      const leftBehind = el("p", { class: "muted", id: "work-dir-left-behind", hidden: true });
      const facts = el("div");
      root.append(el("div", {}, input, " ", save), el("label", {}, move, " Move the existing work files"), error, leftBehind, facts);
      save.addEventListener("click", async () => {
        save.disabled = true;
        const view = await patch(ctx.api, { workDir: input.value, moveExisting: move.checked }, error);
        save.disabled = false;
        leftBehind.hidden = !(view && view.leftBehind);
        if (view && view.leftBehind) setText(leftBehind, `The proxy cache stays in ${view.leftBehind}.`);
      });
      return watchConfig(ctx.api, (view, failure) => {
        if (!view) return loadFailed(root, failure);
        const ws = view.workStorage || {};
        if (document.activeElement !== input) input.value = ws.path || "";
        facts.replaceChildren(factList({ Path: ws.path, Available: ws.available, "Free bytes": ws.freeBytes, Reason: ws.reason }));
      });
    },
  },
  {
    id: "run-priority",
    title: "Run priority",
    mount(root, ctx) {
      const select = el("select", { id: "run-priority-select", "aria-label": "Run priority" });
      const error = errorBeside("run-priority-error");
      const effective = el("p", { class: "muted" });
      root.append(el("label", { text: "Priority " }, select), error, effective);
      const draw = (answer) => {
        if (select.options.length !== answer.options.length)
          select.replaceChildren(...answer.options.map((n) => el("option", { value: n, text: n })));
        select.value = answer.priority;
        const e = answer.effective || {};
        setText(effective, `In force: nice ${e.nice}${e.processType ? `, ${e.processType}` : ""}.`);
      };
      const load = () => ctx.api("/api/run-priority").then(draw, (e) => setText(error, e.message));
      select.addEventListener("change", async () => {
        setText(error, "");
        try {
          await ctx.api("/api/run-priority", { method: "PUT", body: { priority: select.value } });
        } catch (e) {
          setText(error, e.message);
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
