// The settings sections for the queue policy, the compute lanes and the
// processing stages with their providers' keys. Each form shows its error
// beside it; a provider key field is write-only and empties once saved.
import { bytes, el, factList, formatValue, percent, setText, showError, syncList } from "/assets/live-dom.mjs";
import { daemonHost, hasSpeechChip, laneName } from "/assets/daemon.mjs";
import { formAction } from "/assets/jobs.mjs";
import { reasonNode } from "/assets/reasons.mjs";

function field(label, input) {
  const kind = input.type === "checkbox" ? "field check" : "field";
  return el("label", { class: kind }, el("span", { text: label }), input);
}

function checkbox(name, checked) {
  return el("input", { type: "checkbox", name, checked: Boolean(checked) });
}

function number(name, value, min, max) {
  return el("input", { type: "number", name, value: String(value ?? ""), min, max, step: 1, required: true });
}

// The queue policy's numbers: the page's label, the policy's bounds (the
// browser refuses a value outside them before anything is sent) and the
// names a refusal from the daemon may use for the field.
const POLICY_NUMBERS = [
  { input: "maxNewJobsPerPass", keys: ["maxNewJobsPerPass"], label: "New jobs per watch pass", min: 1, max: 100 },
  { input: "maxQueuedJobs", keys: ["maxQueuedJobs"], label: "Most queued jobs", min: 1, max: 1000 },
  { input: "backfillMaxPerShow", keys: ["backfill.maxPerShow"], label: "Backfill episodes per show", min: 0, max: 100 },
];

const rangeSentence = (f) => `${f.label} must be a whole number from ${formatValue(f.min)} to ${formatValue(f.max)}.`;

// A number field with its sentence right under it once the browser finds
// its value out of bounds.
function boundedField(f, value) {
  const input = number(f.input, value, f.min, f.max);
  const why = el("span", { class: "field-error error", id: `${f.input}-why`, role: "alert" });
  input.addEventListener("invalid", () => setText(why, rangeSentence(f)));
  input.addEventListener("input", () => {
    if (input.validity.valid) setText(why, "");
  });
  return { input, node: el("label", { class: "field" }, el("span", { text: f.label }), input, why) };
}

// The sentence of a queue-policy refusal that still comes from the daemon
// (its body reader or its rules speak of the JSON keys), or "" when the
// text names no field of the form.
export function policyRefusalSentence(text) {
  const t = String(text || "");
  if (/\border\b/.test(t) && /five known sources/.test(t))
    return "Source order must name each of the five sources once: explicit, upNext, ruleOrPlaylistDownloads, newDownloads, backfill.";
  for (const f of POLICY_NUMBERS) {
    if (!f.keys.some((k) => t.includes(k))) continue;
    if (/integer `-\d|expected (?:usize|u64|u32|an unsigned|a non-negative)/.test(t)) return `${f.label} must be 0 or more.`;
    if (/invalid type|expected (?:an? )?(?:integer|number)/.test(t)) return `${f.label} must be a whole number.`;
    return rangeSentence(f);
  }
  return "";
}

function onSubmit(form, action) {
  return formAction(form, action, "Saved.");
}

export const queuePolicySection = {
  id: "queue-policy",
  title: "Queue policy",
  mount(box, ctx) {
    const status = el("p", { class: "muted", text: "Loading…" });
    box.append(status);
    ctx
      .api("/api/priority")
      .then((policy) => {
        status.remove();
        const order = el("input", { name: "order", value: policy.order.join(", ") });
        const [newField, queuedField, perShowField] = [
          boundedField(POLICY_NUMBERS[0], policy.maxNewJobsPerPass),
          boundedField(POLICY_NUMBERS[1], policy.maxQueuedJobs),
          boundedField(POLICY_NUMBERS[2], policy.backfill.maxPerShow),
        ];
        const [maxNew, maxQueued, perShow] = [newField.input, queuedField.input, perShowField.input];
        const requireAC = checkbox("requireAC", policy.power.requireAC);
        const backfill = checkbox("backfill", policy.backfill.enabled);
        const form = el(
          "form",
          { class: "settings-form", id: "queue-policy-form" },
          field("Source order, highest first", order),
          newField.node,
          queuedField.node,
          field("Only on AC power", requireAC),
          field("Backfill older episodes", backfill),
          perShowField.node,
          el("button", { type: "submit", text: "Save queue policy" }),
        );
        const refusal = onSubmit(form, async () => {
          try {
            await savePolicy();
          } catch (e) {
            const sentence = e && e.status ? policyRefusalSentence(e.message) : "";
            if (!sentence) throw e;
            refusal.replaceChildren(reasonNode({ sentence, exact: e.message }));
            e.shown = true;
            throw e;
          }
        });
        const savePolicy = async () => {
          const next = {
            ...policy,
            order: order.value.split(",").map((s) => s.trim()).filter(Boolean),
            maxNewJobsPerPass: Number(maxNew.value),
            maxQueuedJobs: Number(maxQueued.value),
            power: { requireAC: requireAC.checked },
            backfill: { ...policy.backfill, enabled: backfill.checked, maxPerShow: Number(perShow.value) },
          };
          const saved = await ctx.api("/api/priority", { method: "PUT", body: next });
          Object.assign(policy, saved.policy);
          if (!saved.policy.privateFeeds) delete policy.privateFeeds;
        };
        box.append(form);
      })
      .catch((e) => showError(status, e));
  },
};

function laneJobItem(job, chip) {
  return `${job.title || job.episodeId} · ${laneName(job.lane, chip)} · ${job.admission} · ${job.stage}` +
    (job.progress === null ? "" : ` · ${percent(job.progress)}`) + (job.cancelling ? " · cancelling" : "");
}

export const computeLanesSection = {
  id: "compute-lanes",
  title: "Compute lanes",
  mount(box, ctx) {
    const figures = el("div", { class: "lane-figures" });
    const jobs = el("ul", { class: "rows", id: "lane-jobs" });
    const overlap = checkbox("overlap", false);
    const fastPass = checkbox("appleFastPass", false);
    const second = checkbox("secondEngine", false);
    let config = null;
    // The lanes are named by what this machine has: without a graphics chip
    // for speech, the speech program's lane runs on the processor.
    let chip = false;
    let firstPassRuns = true;
    const secondLabel = el("span");
    const drawSecondLabel = () => setText(secondLabel, chip
      ? "Second engine on the graphics chip when the benchmark allows"
      : "A second speech-program job at once when the benchmark allows");
    drawSecondLabel();
    const fastPassNote = el("p", { class: "muted", id: "first-pass-note", hidden: true,
      text: "The quick first pass never runs on this computer: it needs the system's own speech recogniser (on a Mac) and 16 GB of memory or more." });
    const form = el(
      "form",
      { class: "settings-form", id: "compute-lanes-form" },
      field("Let jobs use different lanes at once", overlap),
      field("Quick first pass beside the main transcription", fastPass),
      fastPassNote,
      el("label", { class: "field check" }, secondLabel, second),
      el("button", { type: "submit", text: "Save compute lanes" }),
    );
    onSubmit(form, async () => {
      // A switch for work that never runs here keeps what is stored.
      const fast = firstPassRuns ? fastPass.checked : Boolean(config && config.appleFastPass);
      const body = { overlap: overlap.checked, appleFastPass: fast, secondEngine: second.checked, benchmark: config ? config.benchmark : null };
      await ctx.api("/api/compute-lanes", { method: "PUT", body });
      await load(true);
    });
    box.append(figures, el("h3", { text: "Running jobs" }), jobs, form);
    async function load(withConfig) {
      const data = await ctx.api("/api/compute-lanes");
      firstPassRuns = data.firstPassAvailable !== false;
      figures.replaceChildren(
        factList({ maxInFlight: data.maxInFlight, ramBytes: data.ramBytes, ready: data.ready, secondEngineEnabled: data.secondEngineEnabled }, {
          maxInFlight: "Jobs at once",
          ramBytes: ["Memory", bytes],
          ready: "May start work now",
          secondEngineEnabled: chip ? "Second engine on the graphics chip allowed now" : "Second speech-program job allowed now",
        }),
      );
      if (!data.jobs.length) jobs.replaceChildren(el("li", { class: "muted", text: "No running jobs." }));
      else
        syncList(jobs, data.jobs, {
          key: (j) => j.id,
          create: () => el("li", { class: "row" }, el("span", { class: "row-title" })),
          update: (node, j) => setText(node.querySelector(".row-title"), laneJobItem(j, chip)),
        });
      if (withConfig || !config) {
        config = data.config;
        overlap.checked = config.overlap;
        fastPass.checked = config.appleFastPass;
        second.checked = config.secondEngine;
      }
      // Never ticked as if it ran: off and not to be changed where it cannot.
      fastPass.disabled = !firstPassRuns;
      if (!firstPassRuns) fastPass.checked = false;
      fastPassNote.hidden = firstPassRuns;
    }
    daemonHost(ctx.api).then((host) => {
      chip = hasSpeechChip(host);
      drawSecondLabel();
      load(false).catch(() => {});
    }, () => {});
    load(true).catch((e) => figures.replaceChildren(el("p", { class: "error", text: e.message })));
    // Running jobs change with the stream; the figures are re-read with them.
    let pending = 0;
    const refresh = () => {
      if (pending) return;
      pending = setTimeout(() => {
        pending = 0;
        load(false).catch(() => {});
      }, 1000);
    };
    const offs = [ctx.onEvent("job", refresh), ctx.onEvent("progress", refresh), ctx.onEvent("job_removed", refresh)];
    return () => {
      offs.forEach((off) => off());
      clearTimeout(pending);
    };
  },
};

const STAGES = ["transcription", "classification", "diarization", "chapterTitles"];

export const processingSection = {
  id: "processing",
  title: "Processing",
  mount(box, ctx) {
    const body = el("div", {}, el("p", { class: "muted", text: "Loading…" }));
    box.append(body);
    async function load() {
      const data = await ctx.api("/api/processing");
      const config = data.config;
      const inputs = {};
      const stageRows = STAGES.map((stage) => {
        const s = config[stage];
        const provider = el("select", { name: `${stage}-provider` }, el("option", { value: "local", text: "local" }),
          ...config.providers.map((p) => el("option", { value: p.id, text: p.id })));
        provider.value = s.provider;
        const model = el("input", { name: `${stage}-model`, value: s.model });
        inputs[stage] = { provider, model };
        return el("fieldset", { class: "stage" }, el("legend", { text: stage }), field("Provider", provider), field("Model", model));
      });
      const stagesForm = el("form", { class: "settings-form", id: "processing-form" }, ...stageRows,
        el("button", { type: "submit", text: "Save processing" }));
      onSubmit(stagesForm, async () => {
        const next = { ...config };
        for (const stage of STAGES) next[stage] = { ...config[stage], provider: inputs[stage].provider.value, model: inputs[stage].model.value };
        const saved = await ctx.api("/api/processing", { method: "PUT", body: next });
        Object.assign(config, saved.config);
      });

      const providers = config.providers.map((p) => {
        const usage = (data.providerUsage || {})[p.id];
        const stored = el("span", { class: "pill key-state", text: data.keys[p.id] ? "key stored" : "no key" });
        const key = el("input", { type: "password", name: `key-${p.id}`, autocomplete: "off", class: "provider-key" });
        const form = el("form", { class: "settings-form provider-key-form", dataset: { provider: p.id } },
          el("h3", { text: p.id }), el("p", { class: "muted", text: p.baseUrl }),
          usage ? el("p", { class: "muted", text: `Spent $${formatValue(usage.usage.estimatedCostUsd)} of ${usage.budgetUsd === null ? "no budget" : `$${formatValue(usage.budgetUsd)}`}${usage.paused ? " · paused" : ""}` }) : null,
          stored, field("API key", key), el("button", { type: "submit", text: "Save key" }));
        onSubmit(form, async () => {
          const value = key.value;
          // The key leaves the page whether or not the daemon takes it.
          key.value = "";
          await ctx.api(`/api/processing/keys/${encodeURIComponent(p.id)}`, { method: "PUT", body: { key: value } });
          setText(stored, "key stored");
        });
        return form;
      });
      const presets = el("p", { class: "muted", text: `Presets: ${Object.keys(data.presets || {}).join(", ")}` });
      body.replaceChildren(stagesForm, el("h3", { text: "Providers" }),
        ...(providers.length ? providers : [el("p", { class: "muted", text: "No providers configured." })]), presets);
    }
    load().catch((e) => body.replaceChildren(el("p", { class: "error", text: e.message })));
  },
};
