// The page's own texts, those index.html carries as served, in the page's
// language. An element names its keys in `data-text`: one key for each text
// of its own that is not blank, in order (the texts of its children are
// theirs), each replaced with the spaces around it kept; `data-text-label`
// names the key of its accessible label. The document's lang follows.
// Importing this module touches no page.
import { LANGUAGE_TAGS, language, text } from './texts.js';

// Where the language switch keeps its choice.
export const LANGUAGE_STORAGE_KEY = 'zandrel.lang';

// `template` with its text kept and its spaces around replaced: " 下行" with
// "Download" gives " Download".
export function keepSpaces(template, value) {
  const m = /^(\s*)[\s\S]*?(\s*)$/.exec(template);
  return m[1] + value + m[2];
}

// The element's own texts that are not blank, in order.
function ownTexts(el) {
  const TEXT_NODE = 3;
  return [...el.childNodes].filter((n) => n.nodeType === TEXT_NODE && n.data.trim() !== '');
}

export function applyPageTexts(doc) {
  doc.documentElement.lang = LANGUAGE_TAGS[language()];
  for (const el of doc.querySelectorAll('[data-text]')) {
    const nodes = ownTexts(el);
    el.dataset.text.split(' ').forEach((key, i) => {
      if (nodes[i]) nodes[i].data = keepSpaces(nodes[i].data, text(key));
    });
  }
  for (const el of doc.querySelectorAll('[data-text-label]')) {
    el.setAttribute('aria-label', text(el.dataset.textLabel));
  }
}
