// Interface texts of the notices and about pages, by language.
export const texts = {
  en: {
    title: "Acknowledgements",
    intro: "Tavro is built from open-source components. Their notices and licence terms follow.",
    loading: "Loading the notices…",
    failed: "The notices could not be loaded just now.",
    back: "Back to the dashboard",
    plain: "Plain-text notices",
  },
};

// The texts for the browser's preferred language, English when there are none.
export function textsFor(languages = navigator.languages || []) {
  for (const tag of languages) {
    const base = String(tag).toLowerCase().split("-")[0];
    if (texts[base]) return texts[base];
  }
  return texts.en;
}
