import { readFileSync } from 'node:fs';
import { runInNewContext } from 'node:vm';
import { describe, expect, it } from 'vitest';
import { detectLocale } from './locale';
import { translate } from './messages';

// public/boot.js paints the start screen before the bundle runs; it must say what the app's
// first render says, in the language the app chooses.
const script = readFileSync(new URL('../../public/boot.js', import.meta.url), 'utf8');

function boot(stored: string | null, language: string | undefined, storageFails = false) {
  const screen = { textContent: '' };
  const root = { lang: '' };
  const window = {
    localStorage: {
      getItem: (key: string) => {
        if (storageFails) throw new Error('no storage');
        return key === 'kelpwing.locale' ? stored : null;
      },
    },
  };
  const document = { documentElement: root, getElementById: (id: string) => (id === 'boot' ? screen : null) };
  runInNewContext(script, { window, document, navigator: { language } });
  return { lang: root.lang, text: screen.textContent };
}

describe('boot.js', () => {
  it.each([
    [null, 'ru-RU', false],
    [null, 'en-US', false],
    [null, undefined, false],
    ['en', 'ru-RU', false],
    ['ru', 'de-DE', false],
    ['xx', 'RU', false],
    ['en', 'ru-RU', true],
  ])('stored %s, system %s, storage failing %s', (stored, language, storageFails) => {
    const locale = detectLocale(storageFails ? null : stored, language);
    expect(boot(stored, language, storageFails)).toEqual({ lang: locale, text: translate(locale, 'auth.checking') });
  });
});
