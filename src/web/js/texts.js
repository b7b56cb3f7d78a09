// Every text the console writes, in Chinese (the default) and English, looked
// up by key: text('key', {name: value}) fills each {name} of the text. The
// page's language is one setting for the whole page, set once at start and
// again by the language switch; importing this module touches no page.
import { RESULT_TEXTS } from './result_texts.js';

export const LANGUAGES = Object.freeze(['zh', 'en']);
export const DEFAULT_LANGUAGE = 'zh';

const TEXTS = {
  zh: { ...RESULT_TEXTS.zh },
  en: { ...RESULT_TEXTS.en },
};

let current = DEFAULT_LANGUAGE;

export function language() {
  return current;
}

// Takes 'zh' or 'en'; anything else leaves the default. Returns the language
// now in use.
export function setLanguage(lang) {
  current = LANGUAGES.includes(lang) ? lang : DEFAULT_LANGUAGE;
  return current;
}

// The text of `key` in the page's language, else in the default one, else the
// key itself (so a missing text shows, and a test can find it).
export function text(key, vars = {}) {
  const template = TEXTS[current][key] ?? TEXTS[DEFAULT_LANGUAGE][key] ?? key;
  return template.replace(/\{(\w+)\}/g, (whole, name) => (name in vars ? String(vars[name]) : whole));
}
