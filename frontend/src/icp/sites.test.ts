import { describe, expect, it } from 'vitest';
import { addSites, canSave, PIECES_MAX, saveBody, sameSites, siteKey, SITES_MAX } from './sites';

const domains = (n: number) => Array.from({ length: n }, (_, i) => `site${i}.ru`);

describe('site list', () => {
  it.each([
    ['splits at blanks, commas and semicolons, dropping repeats in any case', [], 'alpha, Beta; ALPHA gamma', ['alpha', 'Beta', 'gamma']],
    ['keeps the first spelling of a domain already listed', ['Alpha.ru'], 'alpha.RU\tnew.ru\n,,', ['Alpha.ru', 'new.ru']],
    ['adds nothing for separators only', ['a.ru'], ' ;, \n', ['a.ru']],
  ])('%s', (_name, list, text, want) => {
    expect(addSites(list, text)).toEqual(want);
  });

  it('keeps a pasted list of ten thousand domains for its count, and cuts a longer one', () => {
    expect(addSites([], domains(10_000).join(', '))).toHaveLength(10_000);
    expect(addSites(domains(5), domains(30_000).join('\n'))).toHaveLength(PIECES_MAX);
    expect(PIECES_MAX).toBeGreaterThan(SITES_MAX);
  });

  it.each([
    ['Enter adds the input', 'Enter', ['a.ru'], 'b.ru, A.RU', { list: ['a.ru', 'b.ru'], input: '', handled: true }],
    ['a comma adds the input', ',', [], 'x.ru', { list: ['x.ru'], input: '', handled: true }],
    ['a blank adds the input', ' ', [], 'x.ru', { list: ['x.ru'], input: '', handled: true }],
    ['Enter with an empty input changes nothing', 'Enter', ['a.ru'], '', { list: ['a.ru'], input: '', handled: true }],
    ['Backspace in an empty input removes the last domain', 'Backspace', ['a.ru', 'b.ru'], '', { list: ['a.ru'], input: '', handled: true }],
    ['Backspace with text is plain editing', 'Backspace', ['a.ru'], 'b', { list: ['a.ru'], input: 'b', handled: false }],
    ['a letter is plain typing', 'x', [], 'b', { list: [], input: 'b', handled: false }],
  ])('%s', (_name, key, list, input, want) => {
    expect(siteKey(key, list, input)).toEqual(want);
  });

  it.each([
    [['a.ru', 'B.ru'], ['A.RU', 'b.ru'], true],
    [['a.ru', 'b.ru'], ['b.ru', 'a.ru'], false],
    [['a.ru'], ['a.ru', 'b.ru'], false],
    [[], [], true],
  ])('lists %j and %j are equal: %s', (a, b, want) => {
    expect(sameSites(a, b)).toBe(want);
  });
});

describe('saving the profile', () => {
  const saved = { description: 'Продаём кондиционеры', sites: ['a.ru'] };
  const idle = { busy: false, forHeat: false };
  it.each([
    ['a changed description', { ...saved, description: 'Продаём вентиляцию' }, idle, true],
    ['nothing changed', saved, idle, false],
    ['nothing changed but opened to compute warmth', saved, { busy: false, forHeat: true }, true],
    ['only the letter case of a site changed', { ...saved, sites: ['A.RU'] }, idle, false],
    ['a blank description', { ...saved, description: '   ' }, idle, false],
    ['a description of 4001 characters', { ...saved, description: 'я'.repeat(4001) }, idle, false],
    ['21 domains', { ...saved, sites: domains(21) }, idle, false],
    ['20 domains', { ...saved, sites: domains(20) }, idle, true],
    ['a save already running', { ...saved, description: 'x' }, { busy: true, forHeat: false }, false],
  ])('%s: %s', (_name, form, state, want) => {
    expect(canSave(form, saved, state)).toBe(want);
  });

  it('sends the sites only when the list changed', () => {
    expect(saveBody({ description: 'd', sites: ['A.ru'] }, saved)).toEqual({ description: 'd' });
    expect(saveBody({ description: 'd', sites: [] }, saved)).toEqual({ description: 'd', client_sites: [] });
  });
});
