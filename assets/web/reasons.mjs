// Why a job failed or waits, in one sentence a listener can read, from the
// job's fail code and its error text (or an activity entry's detail). The
// daemon's exact text stays beside the sentence in a <details> the user can
// open; a text this map does not know is shown as it is. One map serves the
// overview, the jobs and activity views and the episode page.
import { duration, el } from "/assets/live-dom.mjs";

// The error a job cancelled by its owner is left with.
export const CANCELLED = "cancelled by owner";

export function isCancelled(job) {
  return Boolean(job) && job.state === "failed" && (job.fail_code === "cancelled" || job.failCode === "cancelled" || job.error === CANCELLED);
}

const NOT_FOUND = new Set([404, 410]);
const REFUSED_ACCESS = new Set([401, 403]);

// "GET /library/episodes/x → 404 Not Found: …" (the phone's or the
// account's answer) and "https://host/file.mp3 → 404 Not Found" (the
// publisher's), anywhere in a chain of causes joined with ": ".
const PEER_ANSWER = /(?:^|: )((?:GET|PUT|POST|DELETE|PATCH) \S+|PUT (?:transcript|segments|account result)|POST command result) → (\d{3})\b/;
const URL_ANSWER = /(?:^|: )(https?:\/\/\S+) → (\d{3})\b/;
const RETRY = / — trying again in (\d+)s$/;

function peerSentence(label, status) {
  const toAccount = /^(?:\S+ \/v1\/|PUT account result|POST command result)/.test(label);
  const who = toAccount ? "Your Quillfen account" : "The phone";
  const lookup = /^GET \S*\/episodes\/[^/\s]+$/.test(label);
  const results = /^PUT /.test(label);
  if (lookup && NOT_FOUND.has(status)) return `${who} does not know this episode.`;
  if (REFUSED_ACCESS.has(status)) return `${who} refused this computer's access (it answered ${status}).`;
  if (status >= 500) return `${who} had a problem and could not answer (it answered ${status}).`;
  if (results) return `${who} did not take the results (it answered ${status}).`;
  return `${who} refused the request (it answered ${status}).`;
}

function publisherSentence(status) {
  if (NOT_FOUND.has(status)) return "The publisher's audio link is broken: there is no file at its address.";
  if (REFUSED_ACCESS.has(status)) return "The publisher refused to send the audio.";
  if (status >= 500) return `The publisher's server failed while sending the audio (it answered ${status}).`;
  return `The publisher's server refused the audio download (it answered ${status}).`;
}

// The sentence for one error text, or "" when the text is not one the map
// knows.
function sentenceFor(text, code) {
  if (code === "cancelled" || text === CANCELLED) return "You cancelled this job.";
  if (code === "attempts_exhausted" || text.startsWith("attempts_exhausted:")) {
    const inner = text.replace(/^attempts_exhausted: failed \d+ times, not retrying: /, "");
    const why = inner !== text || code === "attempts_exhausted" ? sentenceFor(inner, "") : "";
    return ["Quillfen gave up after 8 failed attempts.", why].filter(Boolean).join(" ");
  }
  if (code === "no_enclosure" || text.startsWith("no_enclosure") || text.includes("the episode has no enclosure URL"))
    return "The episode has no audio file yet (a live episode, or one the feed has not published).";
  if (code === "relative_enclosure" || text.startsWith("relative_enclosure") || /the enclosure .* is not an absolute http\(s\) URL/.test(text))
    return "The feed gives no usable web address for the episode's audio.";
  if (text.includes("the phone did not answer")) return "The phone did not answer.";
  if (text.includes("no live device on this account grants")) return "No device on your account takes these results right now.";
  if (text.includes("unsupported_language:")) return "No speech engine installed here covers this episode's language.";
  if (/no speech model for \S+ on this computer/.test(text)) return "No speech model for this episode's language is on this computer.";
  if (text.includes("download cancelled")) return "The speech model's download was cancelled.";
  if (/(?:^|: )downloading \/|Hugging Face answered|SHA-256 mismatch for|is not a downloadable Whisper model/.test(text))
    return "The speech model could not be downloaded.";
  const peer = PEER_ANSWER.exec(text);
  if (peer) return peerSentence(peer[1], Number(peer[2]));
  const url = URL_ANSWER.exec(text);
  if (url) return publisherSentence(Number(url[2]));
  if (/(?:^|: )fetching https?:\/\//.test(text)) return "The publisher's server could not be reached.";
  if (text.includes("running ffmpeg")) return "The audio could not be decoded: ffmpeg is not installed here.";
  if (/ is not a WAV|no `data` chunk in |ffmpeg/.test(text)) return "The audio could not be decoded.";
  if (/recognised no speech|returned no timed speech|produced no cues|printed no transcript/.test(text))
    return "The speech engine found no speech in the audio.";
  if (/no transcriber \S+ in this build/.test(text)) return "The chosen speech engine is not part of this build.";
  if (/ exited with -?\d+/.test(text)) return "The speech program stopped with an error.";
  return "";
}

// {sentence, exact} for a job ({state, error, fail_code or failCode}), or
// null when it has no error.
export function jobReason(job) {
  if (!job || typeof job.error !== "string" || !job.error) return null;
  const code = job.fail_code || job.failCode || "";
  return { sentence: sentenceFor(job.error, code), exact: job.error };
}

// {sentence, exact} for an activity entry's detail, or null for entries
// whose detail is not a failure ("queued", "written", …).
export function entryReason(entry) {
  if (!entry || typeof entry.detail !== "string" || !entry.detail) return null;
  if (entry.kind !== "failed" && entry.kind !== "deferred" && entry.kind !== "cancelled") return null;
  const retry = RETRY.exec(entry.detail);
  const text = retry ? entry.detail.slice(0, retry.index) : entry.detail;
  let sentence = sentenceFor(text, "");
  if (sentence && retry) sentence += ` Quillfen tries again in ${duration(Number(retry[1]))}.`;
  return { sentence, exact: entry.detail };
}

// The sentence first, the exact text in a detail the user can open; a text
// without a sentence stays as it is.
export function reasonNode(reason, { id } = {}) {
  if (!reason) return null;
  if (!reason.sentence) return el("span", { class: "reason", id, text: reason.exact });
  return el(
    "span",
    { class: "reason", id },
    el("span", { class: "reason-text", text: reason.sentence }),
    " ",
    el("details", { class: "reason-detail" }, el("summary", { text: "Exact text" }), el("code", { text: reason.exact })),
  );
}
