import { describe, expect, it } from 'vitest';
import { translate, type Locale, type MessageKey } from '../i18n/messages';
import { changedWhen, rowsText } from './boardMeta';

const tr = (locale: Locale) => (key: MessageKey, vars?: Record<string, string | number>) => translate(locale, key, vars);

describe('rowsText', () => {
  it.each<[Locale, number, string]>([
    ['ru', 0, '0 строк'],
    ['ru', 1, '1 строка'],
    ['ru', 3, '3 строки'],
    ['ru', 11, '11 строк'],
    ['ru', 21, '21 строка'],
    ['ru', 1500, '1\u00a0500 строк'],
    ['en', 1, '1 row'],
    ['en', 21, '21 rows'],
  ])('%s %i → %s', (locale, n, want) => {
    expect(rowsText(n, locale, tr(locale))).toBe(want);
  });
});

describe('changedWhen', () => {
  const now = Date.parse('2027-01-03T15:00:00Z');
  it.each<[Locale, string | null | undefined, string | null]>([
    ['ru', '2027-01-03T14:59:30Z', 'сейчас'],
    ['ru', '2027-01-03T14:55:00Z', '5 минут назад'],
    ['ru', '2027-01-03T12:00:00Z', '3 часа назад'],
    ['ru', '2027-01-02T12:00:00Z', 'вчера'],
    ['en', '2027-01-02T12:00:00Z', 'yesterday'],
    ['ru', '2026-12-01T12:00:00Z', '1 декабря 2026 г.'],
    ['ru', '2027-03-01T12:00:00Z', 'сейчас'], // a clock ahead of ours is not the future
    ['ru', 'not a date', null],
    ['ru', undefined, null],
  ])('%s %s → %s', (locale, iso, want) => {
    expect(changedWhen(iso, now, locale)).toBe(want);
  });
});
