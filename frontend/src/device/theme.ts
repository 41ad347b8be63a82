// The colour theme and palette of the document: the stored mode ("system" follows the system's
// dark-mode preference live) and the palette from the page's `palette` query parameter.

export type ThemeMode = 'system' | 'light' | 'dark';
export const THEME_KEY = 'kelpwing.theme';
const PALETTES = ['lilac', 'ink', 'pine', 'coal', 'graphite', 'ocean'];

export function storedTheme(): ThemeMode {
  try {
    const v = localStorage.getItem(THEME_KEY);
    if (v === 'light' || v === 'dark' || v === 'system') return v;
  } catch {
    // storage unavailable: the default stands
  }
  return 'system';
}

export function paletteOf(search: string): string {
  const p = new URLSearchParams(search).get('palette') ?? '';
  return PALETTES.includes(p) ? p : 'lilac';
}

/** Applies the mode and palette to the document; returns the function that stops following the system. */
export function applyTheme(mode: ThemeMode): () => void {
  const root = document.documentElement;
  root.dataset.palette = paletteOf(location.search);
  if (mode !== 'system') {
    root.dataset.theme = mode;
    return () => {};
  }
  const query = matchMedia('(prefers-color-scheme: dark)');
  const follow = () => {
    root.dataset.theme = query.matches ? 'dark' : 'light';
  };
  follow();
  query.addEventListener('change', follow);
  return () => query.removeEventListener('change', follow);
}

export function storeTheme(mode: ThemeMode) {
  try {
    localStorage.setItem(THEME_KEY, mode);
  } catch {
    // not stored
  }
}
