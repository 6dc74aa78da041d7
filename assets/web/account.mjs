// The account and phone status cards of the overview, drawn from the
// "companion" part of each statistics snapshot.
import { duration, el, factList, setText, when } from "/assets/live-dom.mjs";

const LABELS = {
  version: "Version",
  startedAt: ["Started", when],
  uptimeSec: ["Running for", duration],
  state: null,
  mode: null,
};

export function accountCard() {
  const title = el("h2", { text: "Phone and account" });
  const body = el("div", { class: "card-body" }, el("p", { class: "muted", text: "Waiting for the daemon…" }));
  const card = el("section", { class: "card account-card", id: "account-card" }, title, body);
  return {
    node: card,
    // `companion`: the snapshot's companion object (or none).
    update(companion) {
      if (!companion || typeof companion !== "object") {
        body.replaceChildren(el("p", { class: "muted", text: "No phone or account details yet." }));
        return;
      }
      const facts = factList(companion, LABELS);
      if (!facts.children.length) {
        body.replaceChildren(el("p", { class: "muted", text: "No phone or account details yet." }));
        return;
      }
      body.replaceChildren(facts);
      const state = companion.state || companion.mode;
      setText(title, state ? `Phone and account · ${state}` : "Phone and account");
    },
  };
}
