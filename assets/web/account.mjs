// The account and phone status cards of the overview, drawn from the
// "companion" part of each statistics snapshot.
import { el, factList, setText } from "/assets/live-dom.mjs";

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
      const facts = factList(companion);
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
