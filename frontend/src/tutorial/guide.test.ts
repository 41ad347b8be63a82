import { describe, expect, it } from 'vitest';
import { catalogue, translate } from '../i18n/messages';
import { STEPS, markTutorial, tutorialSeen } from './guide';

function memory() {
  const m = new Map<string, string>();
  return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v), removeItem: (k: string) => void m.delete(k) };
}

describe('tutorial guide', () => {
  it('remembers that it was seen, and can be shown again', () => {
    const s = memory();
    expect(tutorialSeen(s)).toBe(false);
    markTutorial(true, s);
    expect(tutorialSeen(s)).toBe(true);
    markTutorial(false, s);
    expect(tutorialSeen(s)).toBe(false);
  });

  it('treats a failing storage as not seen, without throwing', () => {
    const broken = { getItem: () => { throw new Error('denied'); }, setItem: () => { throw new Error('full'); }, removeItem: () => {} };
    expect(() => markTutorial(true, broken)).not.toThrow();
    expect(tutorialSeen(broken)).toBe(false);
  });

  it('has a title and a text for every step in both languages', () => {
    for (const locale of Object.keys(catalogue) as (keyof typeof catalogue)[]) {
      for (const step of STEPS) {
        expect(translate(locale, step.title)).not.toBe(step.title);
        expect(translate(locale, step.text)).not.toBe(step.text);
      }
    }
  });
});
