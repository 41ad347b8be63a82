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
  const document = {
    documentElement: root,
    title: 'Kelpwing',
    getElementById: (id: string) => (id === 'boot' ? screen : null),
    querySelector: () => null,
  };
  runInNewContext(script, { window, document, navigator: { language } });
  return { lang: root.lang, text: screen.textContent, title: document.title };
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
    expect(boot(stored, language, storageFails)).toEqual({
      lang: locale,
      text: translate(locale, 'auth.checking'),
      title: translate(locale, 'app.title'),
    });
  });
});

// A page with <meta name="kelpwing-bundle"> (the built one, see vite.config.ts): the bundle's
// module script is added after the load event and the next frame, once; a page that paints no
// frames gets it from the timer.
function page(readyState: 'loading' | 'complete') {
  const added: Record<string, string>[] = [];
  const listeners: Record<string, () => void> = {};
  const frames: (() => void)[] = [];
  const timers: { fn: () => void; ms: number }[] = [];
  const meta = { getAttribute: (name: string) => (name === 'content' ? '/assets/index-abc.js' : null) };
  const document = {
    readyState,
    documentElement: { lang: '' },
    getElementById: () => null,
    querySelector: (selector: string) => (selector === 'meta[name="kelpwing-bundle"]' ? meta : null),
    createElement: (tag: string) => ({ tag }),
    head: { appendChild: (el: Record<string, string>) => added.push({ ...el }) },
  };
  const window = {
    localStorage: { getItem: () => null },
    addEventListener: (name: string, fn: () => void) => (listeners[name] = fn),
  };
  runInNewContext(script, {
    window,
    document,
    navigator: { language: 'ru' },
    requestAnimationFrame: (fn: () => void) => frames.push(fn),
    setTimeout: (fn: () => void, ms: number) => timers.push({ fn, ms }),
  });
  const runTimers = (upTo: number) => {
    for (const t of timers.splice(0).sort((a, b) => a.ms - b.ms)) {
      if (t.ms <= upTo) t.fn();
      else timers.push(t);
    }
  };
  return { added, listeners, frames, timers, runTimers };
}

describe('boot.js starts the bundle', () => {
  const bundle = { tag: 'script', type: 'module', crossOrigin: '', src: '/assets/index-abc.js' };

  it('after the load event and the next frame, once', () => {
    const p = page('loading');
    expect(p.frames).toHaveLength(0);
    expect(p.timers).toHaveLength(0);
    p.listeners.load();
    p.runTimers(0);
    expect(p.added).toEqual([]); // no frame yet
    p.frames.splice(0).forEach((f) => f());
    p.runTimers(0);
    expect(p.added).toEqual([bundle]);
    p.runTimers(1000);
    expect(p.added).toHaveLength(1);
  });

  it('from the timer when no frame comes', () => {
    const p = page('complete'); // loaded already, as in a page that ran the script late
    expect(p.listeners.load).toBeUndefined();
    p.runTimers(99);
    expect(p.added).toEqual([]);
    p.runTimers(100);
    expect(p.added).toEqual([bundle]);
    p.frames.splice(0).forEach((f) => f());
    p.runTimers(1000);
    expect(p.added).toHaveLength(1);
  });
});
