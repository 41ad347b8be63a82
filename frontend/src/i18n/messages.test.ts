import { describe, expect, it } from 'vitest';
import { catalogue, keysOf, pluralRu, translate } from './messages';
import { detectLocale } from './locale';

describe('catalogue', () => {
  it('has the same keys, all non-empty, in both languages', () => {
    expect(keysOf(catalogue.en)).toEqual(keysOf(catalogue.ru));
    for (const locale of ['ru', 'en'] as const) {
      for (const key of keysOf(catalogue[locale])) {
        expect(translate(locale, key as never).trim(), `${locale} ${key}`).not.toBe('');
      }
    }
  });

  it('names the app in each language', () => {
    expect(translate('ru', 'app.title')).toBe('Келпвинг');
    expect(translate('en', 'app.title')).toBe('Kelpwing');
  });
});

describe('pluralRu', () => {
  it.each([
    [1, 'строка'],
    [2, 'строки'],
    [4, 'строки'],
    [5, 'строк'],
    [11, 'строк'],
    [12, 'строк'],
    [19, 'строк'],
    [21, 'строка'],
    [22, 'строки'],
    [111, 'строк'],
    [0, 'строк'],
  ])('%i → %s', (n, want) => {
    expect(pluralRu(n, 'строка', 'строки', 'строк')).toBe(want);
  });
});

describe('detectLocale', () => {
  it.each([
    ['en', 'ru-RU', 'en'],
    ['ru', 'en-US', 'ru'],
    [null, 'ru-RU', 'ru'],
    [null, 'RU', 'ru'],
    [null, 'en-GB', 'en'],
    ['de', 'de-DE', 'en'],
    [undefined, undefined, 'en'],
  ])('stored %s, system %s → %s', (stored, system, want) => {
    expect(detectLocale(stored, system)).toBe(want);
  });
});
