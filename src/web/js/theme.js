// The page's theme, light or dark, and the choice of it. 'system' follows
// the system's setting (the style sheet's prefers-color-scheme rule); 'light'
// and 'dark' set it whatever the system says, through data-theme on the
// document. The choice is pure; applying it writes one attribute. Importing
// this module touches no page.

export const THEMES = Object.freeze(['system', 'light', 'dark']);
export const DEFAULT_THEME = 'system';
// Where the theme switch keeps its choice.
export const THEME_STORAGE_KEY = 'zandrel.theme';

// The choice a stored value stands for; anything unknown is the default.
export function themeChoice(stored) {
  return THEMES.includes(stored) ? stored : DEFAULT_THEME;
}

// The palette shown for a choice while the system prefers light or not.
export function themeShown(choice, systemLight) {
  const c = themeChoice(choice);
  if (c !== 'system') return c;
  return systemLight ? 'light' : 'dark';
}

export function applyTheme(doc, choice) {
  const c = themeChoice(choice);
  if (c === 'system') delete doc.documentElement.dataset.theme;
  else doc.documentElement.dataset.theme = c;
}
