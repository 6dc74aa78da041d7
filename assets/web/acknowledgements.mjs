// Fills the notices page: its interface texts in the browser's language and
// the notices document itself, shown as plain text.
import { textsFor } from "/assets/oss-i18n.mjs";

const t = textsFor();
for (const node of document.querySelectorAll("[data-text]")) {
  const text = t[node.dataset.text];
  if (text) node.textContent = text;
}
const target = document.getElementById("notices");
target.textContent = t.loading;
try {
  const res = await fetch("/third-party-notices.txt", { credentials: "same-origin" });
  if (!res.ok) throw new Error(String(res.status));
  target.textContent = await res.text();
} catch {
  target.textContent = t.failed;
}
