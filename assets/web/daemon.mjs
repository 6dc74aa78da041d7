// What the views need to know about the daemon itself: its status (phone or
// account mode, which changes only with a restart, so it is read once per
// page load) and its host (whether speech runs on a graphics chip, which
// follows the engine, so it is read anew).
let statusRead = null;

export function daemonStatus(api) {
  if (!statusRead) {
    statusRead = api("/api/status");
    statusRead.catch(() => {
      statusRead = null; // the next view asks again
    });
  }
  return statusRead;
}

export function daemonHost(api) {
  return api("/api/host");
}

// Phone mode: the daemon sends results straight to one phone and has no
// account to send to, share through or be managed from.
export const isPhoneMode = (status) => Boolean(status) && status.mode !== "account";

// Whether the host runs speech on a graphics chip.
export const hasSpeechChip = (host) => Boolean(host && host.gpu && host.gpu.accelerated === true);

// The lanes by what this machine has: without a graphics chip for speech,
// the lane the speech program runs in is on the processor too.
export function laneName(lane, chip) {
  switch (lane) {
    case "cpu":
      return "processor";
    case "gpu":
      return chip ? "graphics chip" : "speech program (on the processor)";
    case "system":
      return "system speech";
    case "io":
      return "download";
    default:
      return lane || "";
  }
}
