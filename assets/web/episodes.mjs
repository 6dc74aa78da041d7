// The episodes view (the processed episodes, a page at a time), the page
// of one episode, and the sharing view's community-guidelines panel. Texts
// from the account (the guidelines, titles, errors) go in as text, never as
// markup.
import { bytes, el, factRow, formatValue, humanise, setText, showError, syncList } from "/assets/live-dom.mjs";
import { singularCounts } from "/assets/jobs.mjs";
import { CANCELLED, entryReason, isCancelled, jobReason, reasonNode } from "/assets/reasons.mjs";
import { phoneSegmentsCard } from "/assets/config-settings.mjs";
import { daemonStatus, isPhoneMode } from "/assets/daemon.mjs";

const PAGE = 50;

function when(at) {
  return Number.isFinite(at) ? new Date(at * 1000).toLocaleString() : "";
}

function minutes(seconds) {
  return Number.isFinite(seconds) ? `${Math.round(seconds / 60)} min` : "";
}

// The list row's moments, each named: the end of the job's processing, and
// the delivery, which comes later when a first send was refused.
export function episodeTimes(e) {
  return [
    Number.isFinite(e.processedAt) ? `processed ${when(e.processedAt)}` : "",
    Number.isFinite(e.deliveredAt) ? `delivered ${when(e.deliveredAt)}` : "",
  ].filter(Boolean);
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
                [e.show, minutes(e.durationSeconds), ...episodeTimes(e), cost].filter(Boolean).join(" · "),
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

// "1:02:03" or "2:03" for a media time in seconds.
function clock(seconds) {
  if (!Number.isFinite(seconds)) return "—";
  const total = Math.max(0, Math.round(seconds));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, "0");
  return h ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
}

function usd(value) {
  return Number.isFinite(value) ? `$${value.toLocaleString("en", { maximumFractionDigits: 4 })}` : "—";
}

// A link for an address the daemon made, or for an outside one when it is
// http(s); any other address stays text.
function link(href, text, { outside = false } = {}) {
  if (typeof href !== "string" || !href) return el("span", { text: "—" });
  if (outside && !/^https?:\/\//i.test(href)) return el("span", { text: href });
  return el("a", { href, text: text || href, rel: outside ? "noreferrer" : undefined });
}

// A "label: value" list whose values may be nodes.
function facts(pairs) {
  const dl = el("dl", { class: "facts" });
  for (const [label, value] of pairs) factRow(dl, label, value instanceof Node ? value : formatValue(value));
  return dl;
}

// What the episode page can offer, from its document: a link only where
// the route behind it can answer.
export function episodeOffers(doc) {
  const job = doc.job || {};
  const audio = doc.audio || {};
  const episode = doc.episode || {};
  const crowd = doc.crowd || {};
  const accountMode = crowd.accountMode === true;
  const state = job.state || "";
  const hasResult = state === "pending" || state === "done";
  // The result stays in the spool until it is delivered; after that only
  // the account keeps a copy the transcript route can answer from. Either
  // is served for the cached audio it was made from.
  const cached = audio.complete === true;
  const results = cached && (state === "pending" || (accountMode && state === "done"));
  let resultsWhy = "";
  if (!results) {
    if (state === "done" && !accountMode) resultsWhy = "Delivered to your phone; this computer keeps no copy.";
    else if (hasResult) resultsWhy = "The audio it was made from is not cached here.";
    else if (state === "failed") resultsWhy = isCancelled(job) ? "None: the job was cancelled before it had a result." : "None: the job failed before it had a result.";
    else resultsWhy = "Not ready yet.";
  }
  // Uncached audio comes from the publisher's address, which a failed job
  // has already tried.
  const publisher = typeof episode.publisherUrl === "string" && episode.publisherUrl !== "";
  const audioOffered = audio.complete === true || (publisher && state !== "failed");
  let audioWhy = "";
  if (!audioOffered) audioWhy = state === "failed" ? "Not cached; the download did not work." : "Not cached here, and no publisher address is known.";
  let shareWhy = "";
  if (!accountMode) shareWhy = "Crowd sharing works only when this daemon is paired with a Quillfen sign-in, not with a phone.";
  else if (!hasResult) shareWhy = "Nothing to share: the episode has no result.";
  else if (crowd.shareToCrowdsourceEnabled !== true) shareWhy = "Sharing with the crowd is switched off (Settings → Sharing).";
  else if (crowd.guidelinesAccepted !== true) shareWhy = "Accept the community guidelines on the Sharing page first.";
  // A phone-mode result leaves this computer with its delivery: what the
  // page would list of it is on the phone only, or was never sent.
  const sentToPhone = !accountMode && state === "done";
  const phone = sentToPhone ? phoneDelivery(doc) : null;
  const segmentsWhy = phone && !results ? phone.segmentsWhy : resultsWhy;
  return { accountMode, results, resultsWhy, segmentsWhy, audio: audioOffered, audioWhy, share: !shareWhy, shareWhy, sentToPhone, phone };
}

const segmentCount = (n) => `${n} segment${n === 1 ? "" : "s"}`;

// Where the segments switch is, as the pages name it and link to it.
const SHARING_SETTINGS = "Settings → Sharing";
const SHARING_SETTINGS_HREF = "/settings#settings-sharing";

// A text that names SHARING_SETTINGS, with that name made a link to it.
function withSettingsLink(text, name) {
  const at = name ? text.indexOf(name) : -1;
  if (at < 0) return [text];
  return [text.slice(0, at), el("a", { href: SHARING_SETTINGS_HREF, id: "sharing-settings-link", text: name }), text.slice(at + name.length)];
}

// What a phone delivery did with the segments, in the page's three places:
// the delivery sentence, the Segments link's place and the Segments card.
// The record says whether they were sent, found and not sent, or not found;
// a delivery from before it was kept says only what is sure.
export function phoneDelivery(doc) {
  const record = (doc.delivery || {}).phoneSegments;
  const n = record && Number.isInteger(record.count) ? record.count : 0;
  const outcome = record && typeof record.outcome === "string" ? record.outcome : "";
  const transcript = "Delivered to your phone: the transcript is on it now.";
  const notSent = (why) => `${n === 1 ? "The one segment found was" : `The ${n} segments found were`} not sent to your phone: ${why}.`;
  if (outcome === "sent" && n > 0) {
    return {
      outcome,
      note: `Delivered to your phone: the transcript and ${segmentCount(n)} are on it now.`,
      segmentsWhy: "Delivered to your phone; this computer keeps no copy.",
      segmentsGone: "Delivered to your phone with the transcript; this computer keeps no copy to list here.",
    };
  }
  if (outcome === "sharingOff" && n > 0) {
    // The switch only acts on deliveries to come: this one is over.
    const off = notSent(`sending segments to the phone is turned off in ${SHARING_SETTINGS}`);
    const where = "Turn it on there, and the episodes delivered after that get their segments too.";
    return {
      outcome,
      note: `${transcript} ${off} ${where}`,
      settingsLink: SHARING_SETTINGS,
      segmentsWhy: `Not sent: sending segments to the phone is turned off (${SHARING_SETTINGS}).`,
      segmentsGone: `${off} ${where}`,
    };
  }
  if (outcome === "failed" && n > 0) {
    const why = n === 1 ? "the phone did not take it, and it is not sent again" : "the phone did not take them, and they are not sent again";
    return {
      outcome,
      note: `${transcript} ${notSent(why)}`,
      segmentsWhy: "Not sent: the send failed and is not tried again.",
      segmentsGone: `${notSent(why)} This computer keeps no list of ${n === 1 ? "it" : "them"} after the delivery.`,
    };
  }
  if (outcome === "none" || ((outcome === "sent" || outcome === "sharingOff" || outcome === "failed") && n === 0)) {
    return {
      outcome: "none",
      note: `${transcript} No skippable segment was found, so none were sent.`,
      segmentsWhy: "None found.",
      segmentsGone: "No skippable segment was found in this episode.",
    };
  }
  return {
    outcome: "unknown",
    note: transcript,
    segmentsWhy: "Not kept on this computer after the delivery.",
    segmentsGone: "Not kept on this computer after the delivery.",
  };
}

// The delivery sentence: the daemon's note speaks of the account, which a
// phone-mode daemon never sends to.
function deliveryText(doc, offers) {
  const delivery = doc.delivery || {};
  if (offers.accountMode || !Number.isFinite(delivery.deliveredAt)) return [delivery.note || ""];
  const phone = offers.phone || phoneDelivery(doc);
  return withSettingsLink(phone.note, phone.settingsLink);
}

// A JSON value the page has no better form for, as text.
function rawJson(value) {
  return el("pre", { class: "raw-json", text: JSON.stringify(value, null, 2) });
}

function card(id, title, ...children) {
  return el("section", { class: "card", id }, el("h2", { text: title }), ...children);
}

// `gone`: why nothing of a list is here, when it left with the delivery;
// an empty or unknown list then says that, not that none were found.
function segmentRows(list, row, gone = "") {
  const empty = list === null || list === undefined || (Array.isArray(list) && !list.length);
  if (empty && gone) return el("p", { class: "muted delivered-elsewhere", text: gone });
  if (list === null || list === undefined) return el("p", { class: "muted", text: "None known." });
  if (!Array.isArray(list)) return rawJson(list);
  if (!list.length) return el("p", { class: "muted", text: "None." });
  return el("ul", { class: "rows" }, list.map((item) => (item && typeof item === "object" ? row(item) : el("li", { class: "row", text: formatValue(item) }))));
}

function segmentRow(s) {
  const span = `${clock(s.startTime)} – ${clock(s.endTime)}`;
  const meta = [s.source, Number.isFinite(s.confidence) ? `confidence ${formatValue(s.confidence)}` : ""].filter(Boolean).join(" · ");
  return el("li", { class: "row segment" }, el("span", { class: "row-title", text: humanise(s.kind || "segment") }), el("span", { class: "pill", text: span }), el("span", { class: "row-meta", text: meta }));
}

function spanRow(s) {
  const meta = [s.verification, Number.isFinite(s.confidence) ? `confidence ${formatValue(s.confidence)}` : "", Number.isFinite(s.confirmations) ? `${s.confirmations} confirmations` : ""].filter(Boolean).join(" · ");
  return el("li", { class: "row content-span" }, el("span", { class: "row-title", text: `${clock(s.startTime)} – ${clock(s.endTime)}` }), el("span", { class: "row-meta", text: meta }));
}

// Whether a stage row stands for work that was done. The diarization row is
// written for every job, also when diarization was off, skipped for the
// audio's length or failed; each of those leaves its usage at zero, while a
// run records the seconds of audio it diarized.
export function stageRan(stage) {
  if (!stage || stage.stage !== "diarization") return true;
  const usage = stage.usage && typeof stage.usage === "object" ? stage.usage : {};
  return Number.isFinite(usage.audioSeconds) && usage.audioSeconds > 0;
}

function stageRow(stage) {
  const usage = stage && typeof stage.usage === "object" && stage.usage ? stage.usage : {};
  const ran = stageRan(stage);
  return el(
    "li",
    { class: "row stage", dataset: { stage: stage.stage || "", ran: String(ran) } },
    el("span", { class: "row-title", text: humanise(stage.stage || "stage") }),
    el("span", { class: "pill", text: ran ? usd(usage.estimatedCostUsd) : "not run" }),
    el("span", { class: "row-meta", text: [stage.provider, stage.model].filter(Boolean).join(" · ") }),
  );
}

// The crowd panel, redrawn from a crowd status document (the detail's or a
// submission's answer).
function crowdPanel(ctx, id) {
  const note = el("p", { id: "crowd-note" });
  const switches = el("div", { id: "crowd-switches" });
  const submissions = el("ul", { class: "rows", id: "crowd-submissions" });
  const outcomes = el("ul", { class: "rows", id: "crowd-outcomes" });
  const error = el("p", { class: "error", id: "crowd-error", role: "alert" });
  const share = el("button", { type: "button", id: "crowd-share", text: "Share with the crowd now" });
  const why = el("p", { class: "muted", id: "crowd-why" });
  const node = card("episode-crowd", "Crowd sharing", note, switches, submissions, el("p", { class: "row-actions" }, share), why, error, outcomes);
  let doc = null;

  function draw(crowd, episodeDoc) {
    if (!crowd || typeof crowd !== "object") return;
    if (episodeDoc) doc = episodeDoc;
    const offers = episodeOffers({ ...(doc || {}), crowd });
    share.hidden = !offers.share;
    setText(why, offers.shareWhy);
    if (!offers.accountMode) {
      // A phone pairing shares nothing with the crowd.
      note.hidden = true;
      switches.replaceChildren();
      return;
    }
    note.hidden = false;
    setText(note, crowd.note);
    switches.replaceChildren(
      facts([
        ["Paired to an account", crowd.accountMode],
        ["Share to crowdsource", crowd.shareToCrowdsourceEnabled],
        ["Guidelines accepted", crowd.guidelinesAccepted],
        ["Moderation key set", crowd.adminKeyConfigured],
      ]),
    );
    const rows = Array.isArray(crowd.submissions) ? crowd.submissions : [];
    syncList(submissions, rows, {
      key: (r) => r.kind,
      create: () => el("li", { class: "row submission" }, el("span", { class: "row-title" }), el("span", { class: "pill" }), el("span", { class: "row-meta" })),
      update(row, r) {
        setText(row.querySelector(".row-title"), humanise(r.kind || ""));
        setText(row.querySelector(".pill"), r.status);
        const checked = Number.isFinite(r.checkedAt) ? `checked ${when(r.checkedAt)}` : "";
        setText(row.querySelector(".row-meta"), [r.contributionId, `submitted ${when(r.submittedAt)}`, checked, r.error].filter(Boolean).join(" · "));
      },
    });
  }

  share.addEventListener("click", async () => {
    share.disabled = true;
    setText(error, "");
    try {
      const answer = await ctx.api(`/api/episodes/${encodeURIComponent(id)}/crowd/submit`, { method: "POST" });
      draw(answer.crowd);
      const list = Array.isArray(answer.outcomes) ? answer.outcomes : [];
      outcomes.replaceChildren(
        ...list.map((o) => el("li", { class: "row outcome" }, el("span", { class: "row-title", text: humanise(o.kind || "") }), el("span", { class: "pill", text: o.status }), el("span", { class: "row-meta", text: [o.id, o.error].filter(Boolean).join(" · ") }))),
      );
    } catch (e) {
      showError(error, e);
    } finally {
      share.disabled = false;
    }
  });
  return { node, draw };
}

function jobStatePill(job) {
  const cancelled = isCancelled(job);
  const state = cancelled ? "cancelled" : job.state || "";
  const pill = el("span", { class: "pill", dataset: { state }, text: state });
  if (job.state !== "failed" || cancelled) return pill;
  return el("span", {}, pill, " ", el("span", { class: "muted", text: "Not retried by itself; Retry on the Jobs page queues it again." }));
}

// The episode's activity, newest first, ending (on top) with how a
// cancelled job ended: a cancel writes no entry, so the job says it.
function timelineWithEnd(timeline, job) {
  if (!isCancelled(job)) return timeline;
  return [{ at: null, count: 1, detail: job.error || CANCELLED, kind: "cancelled", synthetic: timeline.length ? "after" : "alone" }, ...timeline];
}

function timelineRow(t) {
  const reason = entryReason(t);
  const times = t.count > 1 ? `${t.count} times` : "";
  const meta = reason ? [reasonNode(reason), times ? ` · ${times}` : null] : [[t.detail ? singularCounts(t.detail) : "", times].filter(Boolean).join(" · ")];
  return el(
    "li",
    { class: "row timeline-entry", dataset: { kind: t.kind || "" } },
    el("span", { class: "row-title", text: humanise(t.kind || "") }),
    // The cancel's moment is not recorded; it came after the entry below it.
    el("span", { class: "pill", dataset: t.synthetic ? { state: "cancelled" } : {},
      text: t.synthetic === "after" ? "after the entry below" : t.synthetic ? "time not recorded" : when(t.at) }),
    el("span", { class: "row-meta" }, ...meta),
  );
}

export const episodeView = {
  title: "Episode",
  mount(root, ctx) {
    const id = ctx.params.id || "";
    const title = el("h1", { id: "episode-title", text: id });
    const show = el("p", { class: "muted", id: "episode-show" });
    const error = el("p", { class: "error", id: "episode-error", role: "alert" });
    const body = el("div", { id: "episode-body" }, el("p", { class: "muted", text: "Loading…" }));
    root.append(el("p", {}, el("a", { href: "/episodes", text: "← Episodes" })), title, show, error, body);
    let closed = false;

    (async () => {
      let doc;
      try {
        doc = await ctx.api(`/api/episodes/${encodeURIComponent(id)}`);
      } catch (e) {
        if (closed) return;
        body.replaceChildren();
        if (e.status === 404) setText(error, `No job for the episode ${id}.`);
        else showError(error, e);
        return;
      }
      if (closed) return;
      const episode = doc.episode || {};
      const job = doc.job || {};
      const audio = doc.audio || {};
      const delivery = doc.delivery || {};
      const processing = doc.processing || {};
      setText(title, episode.title || id);
      setText(show, episode.show || "");
      const crowd = crowdPanel(ctx, id);
      crowd.draw(doc.crowd, doc);
      const offers = episodeOffers(doc);
      const offer = (ok, href, text, why) => (ok ? link(href, text) : el("span", { class: "muted", text: why }));
      const timeline = timelineWithEnd(Array.isArray(doc.timeline) ? doc.timeline : [], job);
      body.replaceChildren(
        el(
          "div",
          { class: "columns" },
          card(
            "episode-facts",
            "Episode",
            facts([
              ["Episode id", job.episodeId || id],
              ["Duration", clock(episode.durationSeconds)],
              ["Canonical duration", clock(doc.canonicalDurationSec)],
              ["Publisher audio", link(episode.publisherUrl, "", { outside: true })],
              ["Classifier version", doc.classifierVersion],
            ]),
          ),
          card(
            "episode-job",
            "Job",
            facts([
              ["State", jobStatePill(job)],
              ["Attempts", job.attempts],
              ["Engine", job.engine],
              ["Priority", job.priorityRank],
              ["Why queued", job.whyQueued],
              ["Error", job.error ? reasonNode(jobReason(job), { id: "episode-job-reason" }) : null],
            ]),
          ),
          card(
            "episode-delivery",
            "Delivery",
            el("p", { id: "delivery-note" }, deliveryText(doc, offers)),
            facts([["Delivered", Number.isFinite(delivery.deliveredAt) ? when(delivery.deliveredAt) : null]]),
          ),
          card(
            "episode-audio",
            "Audio and results",
            facts([
              ["Cached completely", audio.complete],
              ["Size", Number.isFinite(audio.bytes) ? bytes(audio.bytes) : null],
              ["SHA-256", audio.sha256],
              ["Audio", offer(offers.audio, audio.url, "Play or download", offers.audioWhy)],
              ["Transcript", offer(offers.results, doc.transcriptUrl, "Transcript", offers.resultsWhy)],
              ["Segments", offer(offers.results, doc.segmentsUrl, "Segments", offers.segmentsWhy)],
            ]),
          ),
        ),
        card(
          "episode-segments",
          "Segments",
          segmentRows(doc.segments, segmentRow, offers.phone ? offers.phone.segmentsGone : ""),
          el("h2", { text: "Content spans" }),
          segmentRows(doc.contentSpans, spanRow, offers.sentToPhone ? "Not kept on this computer after the delivery." : ""),
        ),
        card(
          "episode-processing",
          "Processing",
          el("p", { id: "processing-total", text: `Total cost: ${usd(processing.totalCostUsd)}` }),
          Array.isArray(processing.stages) && processing.stages.length
            ? el("ul", { class: "rows" }, processing.stages.map(stageRow))
            : el("p", { class: "muted", text: "No provider stages." }),
        ),
        crowd.node,
        card(
          "episode-timeline",
          "Timeline",
          timeline.length
            ? el(
                "ul",
                { class: "rows" },
                timeline.map(timelineRow),
              )
            : el("p", { class: "muted", text: "No recent activity for this episode." }),
        ),
      );
    })();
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

// In phone mode the page also holds the segments switch: the one thing
// this daemon shares there is what it sends the phone.
export const sharingView = {
  title: "Sharing",
  mount(root, ctx) {
    const heading = el("h1", { text: "Sharing" });
    root.append(heading, guidelinesPanel(ctx));
    let closed = false;
    let stop = null;
    daemonStatus(ctx.api).then((status) => {
      if (closed || !isPhoneMode(status)) return;
      const segments = phoneSegmentsCard(ctx);
      stop = segments.stop;
      heading.after(segments.node);
    }, () => {});
    return () => {
      closed = true;
      if (stop) stop();
    };
  },
};
