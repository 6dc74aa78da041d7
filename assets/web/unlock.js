// The sign-in page: posts the access token to /unlock and opens the
// dashboard once the daemon has set the session cookie.
const form = document.getElementById("unlock-form");
const input = document.getElementById("unlock-token");
const button = document.getElementById("unlock-submit");
const csrf = document.documentElement.dataset.csrf || "";

function showError(text) {
  let p = document.getElementById("unlock-error");
  if (!p) {
    p = document.createElement("p");
    p.id = "unlock-error";
    p.className = "unlock-error";
    form.parentNode.insertBefore(p, form);
  }
  p.textContent = text;
}

form.addEventListener("submit", async (event) => {
  event.preventDefault();
  button.disabled = true;
  button.textContent = "Unlocking…";
  try {
    const res = await fetch("/unlock", {
      method: "POST",
      credentials: "same-origin",
      headers: { "Content-Type": "application/json", "X-Tavro-CSRF": csrf },
      body: JSON.stringify({ token: input.value.trim() }),
    });
    let ok = false;
    if (res.ok) {
      try {
        ok = (await res.json()).ok === true;
      } catch {
        ok = false;
      }
    }
    if (ok) {
      window.location.assign("/");
      return;
    }
    showError("That access token could not unlock this dashboard. Check the token and try again.");
  } catch {
    showError("Couldn't reach Tavro just now. Check your connection and try again.");
  } finally {
    button.disabled = false;
    button.textContent = "Unlock";
  }
});
