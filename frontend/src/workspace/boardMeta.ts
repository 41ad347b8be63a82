// The line under a board's name in the list: how many rows it has and when it last changed.
import { useEffect, useState } from 'react';
import type { T } from '../i18n/I18n';
import { pluralRu, type Locale } from '../i18n/messages';

export function rowsText(n: number, locale: Locale, t: T): string {
  const key = locale === 'ru' ? pluralRu(n, 'boards.rows1', 'boards.rows2', 'boards.rows5') : n === 1 ? 'boards.rows1' : 'boards.rows5';
  return t(key as 'boards.rows1', { n: n.toLocaleString(locale === 'ru' ? 'ru-RU' : 'en-US') });
}

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

/** "5 минут назад", "вчера", or the date for anything older than a week; null for no time. */
export function changedWhen(iso: string | null | undefined, now: number, locale: Locale): string | null {
  const at = typeof iso === 'string' ? Date.parse(iso) : NaN;
  if (!Number.isFinite(at)) return null;
  const ago = Math.max(0, now - at);
  const rel = new Intl.RelativeTimeFormat(locale, { numeric: 'auto' });
  if (ago < MINUTE) return rel.format(0, 'second');
  if (ago < HOUR) return rel.format(-Math.floor(ago / MINUTE), 'minute');
  if (ago < DAY) return rel.format(-Math.floor(ago / HOUR), 'hour');
  if (ago < 7 * DAY) return rel.format(-Math.floor(ago / DAY), 'day');
  const sameYear = new Date(at).getFullYear() === new Date(now).getFullYear();
  return new Intl.DateTimeFormat(locale, { day: 'numeric', month: 'long', ...(sameYear ? {} : { year: 'numeric' }) }).format(at);
}

/** The current time, renewed every `everyMs` while mounted (for "5 минут назад"). */
export function useNow(everyMs = 30_000): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), everyMs);
    return () => clearInterval(timer);
  }, [everyMs]);
  return now;
}
