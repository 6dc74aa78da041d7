// Texts of the compute-lane controls, by language.
export const texts = {
  en: {
    lanes: "Compute lanes",
    cpu: "Processor",
    gpu: "Graphics processor",
    slots: "Parallel jobs",
    auto: "Automatic",
    explain: "What are compute lanes?",
  },
};

export function textsFor(languages = navigator.languages || []) {
  for (const tag of languages) {
    const base = String(tag).toLowerCase().split("-")[0];
    if (texts[base]) return texts[base];
  }
  return texts.en;
}
