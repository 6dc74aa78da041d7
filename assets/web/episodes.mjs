// The episodes view (the processed episodes, a page at a time) and the
// sharing view's community-guidelines panel. Texts from the account (the
// guidelines, titles, errors) go in as text, never as markup.
import { el, formatValue, setText, syncList } from "/assets/live-dom.mjs";

const PAGE = 50;

function when(at) {
  return Number.isFinite(at) ? new Date(at * 1000).toLocaleString() : "";
}

function minutes(seconds) {
  return Number.isFinite(seconds) ? `${Math.round(seconds / 60)} min` : "";
}

export const episodesView = {
  title: "Episodes",
  mount(root, ctx) {
    let offset = 0;
    const list = el("ul", { class: "rows", id: "episodes-list" }, el("li", { class: "muted", text: "Loading…" }));
    const error = el("p", { class: "error", id: "episodes-error" });
    const previous = el("button", { type: "button", class: "small", id: "episodes-previous", text: "Previous" });
    const next = el("button", { type: "button", class: "small", id: "episodes-next", text: "Next" });
    previous.hidden = true;
    next.hidden = true;
    root.append(
      el("h1", { text: "Episodes" }),
      el("section", { class: "card" }, error, list, el("p", { class: "row-actions" }, previous, next)),
    );
    let closed = false;

    async function load() {
      setText(error, "");
      try {
        const page = await ctx.api(`/api/episodes?limit=${PAGE}&offset=${offset}`);
        if (closed) return;
        const items = page.episodes || [];
        if (!items.length) list.replaceChildren(el("li", { class: "muted", text: "No processed episodes yet." }));
        else
          syncList(list, items, {
            key: (e) => e.episodeId,
            create: (e) =>
              el(
                "li",
                { class: "row episode" },
                el("a", { class: "row-title", href: `/episodes/${encodeURIComponent(e.episodeId)}` }),
                el("span", { class: "pill" }),
                el("span", { class: "row-meta" }),
              ),
            update(node, e) {
              setText(node.querySelector(".row-title"), e.title || e.episodeId);
              const pill = node.querySelector(".pill");
              pill.dataset.state = e.state;
              setText(pill, e.state === "done" ? "delivered" : "pending");
              const cost = Number.isFinite(e.costUsd) && e.costUsd > 0 ? `$${formatValue(e.costUsd)}` : "";
              setText(
                node.querySelector(".row-meta"),
                [e.show, minutes(e.durationSeconds), when(e.processedAt), cost].filter(Boolean).join(" · "),
              );
            },
          });
        previous.hidden = offset === 0;
        next.hidden = !page.hasMore;
      } catch (e) {
        if (!closed) setText(error, e.message);
      }
    }
    previous.addEventListener("click", () => {
      offset = Math.max(0, offset - PAGE);
      load();
    });
    next.addEventListener("click", () => {
      offset += PAGE;
      load();
    });
    load();
    return () => {
      closed = true;
    };
  },
};

// The guidelines panel: the current version, its text, what is accepted,
// and the button that accepts the version shown.
function guidelinesPanel(ctx) {
  const state = el("p", { class: "guidelines-state", id: "guidelines-state" });
  const text = el("pre", { class: "guidelines-text", id: "guidelines-text" });
  const error = el("p", { class: "error", id: "guidelines-error", role: "alert" });
  const accept = el("button", { type: "button", id: "guidelines-accept", text: "Accept these guidelines" });
  accept.hidden = true;
  const panel = el("section", { class: "card", id: "guidelines" }, el("h2", { text: "Community guidelines" }), state, text, accept, error);
  let shown = null;

  function draw(doc) {
    shown = doc;
    if (!doc.available) {
      setText(state, doc.note || "Crowd sharing is not available.");
      setText(text, "");
      accept.hidden = true;
      return;
    }
    setText(text, typeof doc.markdown === "string" ? doc.markdown : doc.markdown == null ? "" : JSON.stringify(doc.markdown));
    const stored = doc.accepted;
    if (!doc.needsAcceptance && stored) setText(state, `You accepted version ${stored.version} on ${when(stored.acceptedAt)}.`);
    else if (stored) setText(state, `The guidelines changed to version ${doc.version}; you accepted version ${stored.version}. Nothing is shared until you accept again.`);
    else setText(state, `Version ${doc.version}. Nothing is shared with the crowd until you accept it.`);
    accept.hidden = !doc.needsAcceptance || !doc.version;
  }

  async function load() {
    setText(error, "");
    try {
      draw(await ctx.api("/api/crowd/guidelines"));
    } catch (e) {
      setText(error, e.message);
    }
  }

  accept.addEventListener("click", async () => {
    if (!shown) return;
    accept.disabled = true;
    setText(error, "");
    try {
      const answer = await ctx.api("/api/crowd/guidelines/accept", { method: "POST", body: { version: shown.version } });
      draw({ ...shown, accepted: answer.accepted, needsAcceptance: false });
      if (answer.accountError) setText(error, `Accepted here; the account did not record it yet: ${answer.accountError}`);
    } catch (e) {
      setText(error, e.message);
      if (e.status === 409) load();
    } finally {
      accept.disabled = false;
    }
  });
  load();
  return panel;
}

export const sharingView = {
  title: "Sharing",
  mount(root, ctx) {
    root.append(el("h1", { text: "Sharing" }), guidelinesPanel(ctx));
  },
};
