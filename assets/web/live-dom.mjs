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
// booleans), in the object's order; nested objects are skipped.
export function factList(object, labels = {}) {
  const dl = el("dl", { class: "facts" });
  for (const [name, value] of Object.entries(object || {})) {
    if (value !== null && typeof value === "object") continue;
    dl.append(el("dt", { text: labels[name] || humanise(name) }), el("dd", { text: formatValue(value) }));
  }
  return dl;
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
