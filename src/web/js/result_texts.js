// The texts of the result card, the test length and the page's states, in
// both languages (./texts.js looks them up).
export const RESULT_TEXTS = {
  zh: {},
  en: {},
};
