// Small helpers that build the dashboard's nodes and apply a re-render to
// the nodes already on screen, so that live updates neither flicker nor lose
// focus or scroll position. Texts from the daemon only ever go in through
// textContent or attribute values, never as markup.

// el("li", {class: "job", dataset: {key: "7"}}, "text", childNode, ...)
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(props || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (name === "class") node.className = value;
    else if (name === "dataset") Object.assign(node.dataset, value);
    else if (name === "text") node.textContent = String(value);
    else if (name.startsWith("on") && typeof value === "function") node.addEventListener(name.slice(2), value);
    else node.setAttribute(name, value === true ? "" : String(value));
  }
  append(node, children);
  return node;
}

// An SVG element (sparklines and the like).
export function svg(tag, attrs = {}, ...children) {
  const node = document.createElementNS("http://www.w3.org/2000/svg", tag);
  for (const [name, value] of Object.entries(attrs)) node.setAttribute(name, String(value));
  append(node, children);
  return node;
}

function append(node, children) {
  for (const child of children.flat(Infinity)) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

// Sets a node's text only when it differs (keeps selections and screen
// readers quiet when nothing changed).
export function setText(node, value) {
  const text = value === undefined || value === null ? "" : String(value);
  if (node.textContent !== text) node.textContent = text;
}

// Makes `container`'s children match `items` in order, reusing the node of
// each key: `key(item)` names an item, `create(item)` makes its node and
// `update(node, item)` refreshes one already on screen. Nodes of keys no
// longer present, and children without a key, are removed.
export function syncList(container, items, { key, create, update }) {
  const existing = new Map();
  for (const child of Array.from(container.children)) {
    if (child.dataset.key !== undefined) existing.set(child.dataset.key, child);
    else child.remove();  // placeholders such as "loading…"
  }
  let cursor = container.firstElementChild;
  for (const item of items) {
    const k = String(key(item));
    let node = existing.get(k);
    if (node) {
      existing.delete(k);
      update(node, item);
    } else {
      node = create(item);
      node.dataset.key = k;
      update(node, item);
    }
    if (node !== cursor) container.insertBefore(node, cursor);
    else cursor = cursor.nextElementSibling;
  }
  for (const node of existing.values()) node.remove();
}

// Replaces a region's content only when the new content differs in text;
// for blocks that are cheap to rebuild.
export function replaceChildren(container, ...children) {
  container.replaceChildren(...children.flat(Infinity).filter((c) => c !== null && c !== undefined && c !== false));
}

// A "key: value" list of an object's plain members (numbers, texts,
// booleans), in the object's order; nested objects are skipped. `labels`
// maps a key to its label text, or to [label, format] where format(value)
// gives the shown text; a key mapped to null is left out.
export function factList(object, labels = {}) {
  const dl = el("dl", { class: "facts" });
  for (const [name, value] of Object.entries(object || {})) {
    if (value !== null && typeof value === "object") continue;
    const given = Object.prototype.hasOwnProperty.call(labels, name) ? labels[name] : undefined;
    if (given === null) continue;
    const [label, format] = Array.isArray(given) ? given : [given || humanise(name), formatValue];
    factRow(dl, label, format(value));
  }
  return dl;
}

// Appends one label and value to a facts list. A long text value (an id, an
// address, a digest) takes the whole width under its label and wraps there;
// a figure stays on one line.
export function factRow(dl, label, value) {
  const dd = el("dd", {}, value instanceof Node ? value : String(value));
  const text = value instanceof Node ? value.textContent : String(value);
  if (text.length > 18) dd.classList.add("wide");
  dl.append(el("dt", { text: label }), dd);
  return dd;
}

// "audioMinutes" and "audio_minutes" → "Audio minutes".
export function humanise(name) {
  const words = String(name)
    .replace(/([a-z0-9])([A-Z])/g, "$1 $2")
    .replace(/[_-]+/g, " ")
    .trim()
    .toLowerCase();
  return words.charAt(0).toUpperCase() + words.slice(1);
}

export function formatValue(value) {
  if (value === null || value === undefined) return "—";
  if (typeof value === "boolean") return value ? "yes" : "no";
  if (typeof value === "number") {
    if (!Number.isFinite(value)) return "—";
    return Number.isInteger(value) ? value.toLocaleString("en") : value.toLocaleString("en", { maximumFractionDigits: 2 });
  }
  return String(value);
}

// ---------------------------------------------------------------- page texts

// Sentences from parts that may lack their full stop or their capital
// ("Works on every computer." and "jobs in a Parakeet language first fetch
// its files (670 MB)"): each part ends with its punctuation, each after the
// first starts with a capital (the first may begin with a name such as
// "parakeet"), and the parts are joined by a space. Empty parts are left out.
export function sentences(...parts) {
  return parts
    .filter((p) => typeof p === "string" && p.trim() !== "")
    .map((p, i) => {
      const t = p.trim();
      const start = i ? t.charAt(0).toUpperCase() + t.slice(1) : t;
      return /[.!?…]$/.test(start) ? start : `${start}.`;
    })
    .join(" ");
}

// "42%" for a fraction of 1 (progress) or a percentage (usage).
export function percent(value, { fraction = true } = {}) {
  if (!Number.isFinite(value)) return "—";
  const pct = fraction ? value * 100 : value;
  return `${Math.abs(pct) >= 10 ? Math.round(pct) : Math.round(pct * 10) / 10}%`;
}

// Bytes as GB, MB or KB.
export function bytes(value) {
  if (!Number.isFinite(value)) return "—";
  const units = [["GB", 1e9], ["MB", 1e6], ["KB", 1e3]];
  for (const [unit, size] of units) {
    if (Math.abs(value) >= size) return `${(value / size).toLocaleString("en", { maximumFractionDigits: value >= 10 * size ? 0 : 1 })} ${unit}`;
  }
  return `${value} B`;
}

// Whole mebibytes (the host record's unit) as bytes.
export const mebibytes = (value) => (Number.isFinite(value) ? bytes(value * 1048576) : "—");

// "1 h 5 min", "3 min 20 s", "45 s".
export function duration(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return "—";
  const s = Math.round(seconds);
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (d) return h ? `${d} d ${h} h` : `${d} d`;
  if (h) return m ? `${h} h ${m} min` : `${h} h`;
  if (m) return s % 60 && m < 10 ? `${m} min ${s % 60} s` : `${m} min`;
  return `${s} s`;
}

export const minutesDuration = (minutes) => (Number.isFinite(minutes) ? duration(minutes * 60) : "—");

// "3 min ago" for a time in the past.
export function ago(date, now = Date.now()) {
  const seconds = Math.max(0, (now - date.getTime()) / 1000);
  if (seconds < 45) return "just now";
  return `${duration(seconds >= 3600 ? Math.round(seconds / 60) * 60 : seconds).replace(/ \d+ s$/, "")} ago`;
}

// A time (Unix seconds or an RFC 3339 text) in local time with its age.
export function when(value) {
  let date = null;
  if (typeof value === "number" && Number.isFinite(value) && value > 0) date = new Date(value * 1000);
  else if (typeof value === "string" && value) date = new Date(value);
  if (!date || Number.isNaN(date.getTime())) return "—";
  return `${date.toLocaleString()} (${ago(date)})`;
}

// ---------------------------------------------------------------- errors

// Shows a failed request's reason in `node`. A reason that is only "the
// daemon could not be reached" is marked, so that it goes once the event
// stream is back.
export function showError(node, error) {
  const text = error && error.message ? error.message : String(error || "");
  setText(node, text);
  if (error && error.unreachable) node.dataset.unreachable = "";
  else delete node.dataset.unreachable;
}

export function clearUnreachable() {
  for (const node of document.querySelectorAll("[data-unreachable]")) {
    delete node.dataset.unreachable;
    setText(node, "");
  }
}

// A "Saved" beside an auto-saved control, for a few seconds.
export function flashSaved(node) {
  setText(node, "Saved");
  clearTimeout(node.savedTimer);
  node.savedTimer = setTimeout(() => setText(node, ""), 4000);
}
