import type { Locale } from './messages';

export const LOCALE_KEY = 'kelpwing.locale';

/** The stored language when valid, else Russian for a Russian system language, else English. */
export function detectLocale(stored: string | null | undefined, systemLanguage: string | undefined): Locale {
  if (stored === 'ru' || stored === 'en') return stored;
  return (systemLanguage ?? '').toLowerCase().startsWith('ru') ? 'ru' : 'en';
}

/** The user's language on this device. */
export function currentLocale(): Locale {
  let stored: string | null = null;
  try {
    stored = window.localStorage.getItem(LOCALE_KEY);
  } catch {
    // storage may be unavailable; the system language decides
  }
  return detectLocale(stored, navigator.language);
}
