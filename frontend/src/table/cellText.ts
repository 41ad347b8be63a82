// What a cell shows: its text, its tooltip and the reading the filters and the sort share (the
// boolean, the number, the generic text). Every reader is bounded: a value nested deeper than
// MAX_DEPTH shows "…" there, and a text past MAX_TEXT is cut for the screen (exports keep it whole).
import type { T } from '../i18n/I18n';
import type { Locale } from '../i18n/messages';
import {
  errorCode, isDecisionMakers, isHeat, isLocal, isNumeric, isPartial, isSocial, valueOf,
  type Cell, type Column, type LocalValues, type Row,
} from './model';

const MAX_DEPTH = 32;
export const MAX_SHOWN = 2000;

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
export const isEmpty = (v: unknown) => v === null || v === undefined || v === '';

/** A number in its shortest exact form, without an exponent (12 → "12", 1e21 → "1000000000000000000000"). */
function numberText(n: number): string {
  if (!Number.isFinite(n)) return String(n);
  const s = String(n);
  if (!/e/i.test(s)) return s;
  return n.toLocaleString('en-US', { useGrouping: false, maximumFractionDigits: 20 });
}

/** The generic text of a value: lists joined with ", ", people with "; ", named records as "name: e-mails". */
export function genericText(v: unknown, depth = 0): string {
  if (v === null || v === undefined) return '';
  if (depth > MAX_DEPTH) return '…';
  if (typeof v === 'string') return v;
  if (typeof v === 'number') return numberText(v);
  if (typeof v === 'boolean') return String(v);
  if (Array.isArray(v)) return joinTexts(v, ', ', depth);
  if (isObject(v)) {
    if (Array.isArray(v.people)) return joinTexts(v.people, '; ', depth);
    if (typeof v.name === 'string') {
      const mails = genericText(v.emails, depth + 1) || genericText(v.email, depth + 1);
      return mails ? `${v.name}: ${mails}` : v.name;
    }
    const parts: string[] = [];
    for (const k in v) {
      if (k === 'sources') continue;
      const s = genericText(v[k], depth + 1);
      if (s) parts.push(s);
    }
    return parts.join('; ');
  }
  return String(v);
}

function joinTexts(items: unknown[], sep: string, depth: number): string {
  const parts: string[] = [];
  for (const it of items) {
    const s = genericText(it, depth + 1);
    if (s) parts.push(s);
  }
  return parts.join(sep);
}

const TRUE = new Set(['true', 'да', 'yes', '1', 'есть']);
const FALSE = new Set(['false', 'нет', 'no', '0']);

/** The boolean a value reads as, or null. */
export function booleanOf(v: unknown): boolean | null {
  if (v === true || v === 1) return true;
  if (v === false || v === 0) return false;
  if (typeof v === 'string') {
    const s = v.trim().toLowerCase();
    if (TRUE.has(s)) return true;
    if (FALSE.has(s)) return false;
  }
  return null;
}

/** The number a value reads as (also numeric text with blanks and "," as decimal point), or null. */
export function numberOf(v: unknown): number | null {
  if (typeof v === 'number') return Number.isFinite(v) ? v : null;
  if (typeof v !== 'string' || v.length > 100) return null;
  const s = v.replace(/\s+/g, '').replace(',', '.');
  if (!/^[+-]?(\d+\.?\d*|\.\d+)(e[+-]?\d+)?$/i.test(s)) return null;
  const n = Number(s);
  return Number.isFinite(n) ? n : null;
}

const formats = new Map<string, Intl.NumberFormat>();
function format(locale: Locale, key: string, options: Intl.NumberFormatOptions) {
  let f = formats.get(locale + key);
  if (!f) formats.set(locale + key, (f = new Intl.NumberFormat(locale, options)));
  return f;
}

/** A number for the interface language: roubles without decimals (compact from 10000 on), else at most two decimals. */
export function formatNumber(n: number, currency: boolean, locale: Locale): string {
  if (!currency) return format(locale, 'n', { maximumFractionDigits: 2 }).format(n);
  if (Math.abs(n) >= 10000) {
    return format(locale, 'cc', { style: 'currency', currency: 'RUB', notation: 'compact', maximumFractionDigits: 1 }).format(n);
  }
  return format(locale, 'c', { style: 'currency', currency: 'RUB', maximumFractionDigits: 0, minimumFractionDigits: 0 }).format(n);
}

// People summary of the private social column.

const NETWORKS = [
  ['vk', 'VK'],
  ['telegram', 'TG'],
  ['instagram', 'IG'],
] as const;

export interface PeopleCounts {
  networks: { network: string; short: string; high: number; other: number }[];
  people: number;
  contacts: number;
  blocked: boolean;
}

export function peopleCounts(v: unknown): PeopleCounts {
  const o = isObject(v) ? v : {};
  const people = Array.isArray(o.people) ? o.people.filter(isObject) : [];
  const networks = NETWORKS.map(([network, short]) => {
    let high = 0;
    let other = 0;
    for (const p of people) {
      const on = (Array.isArray(p.profiles) ? p.profiles : []).filter((pr) => isObject(pr) && pr.network === network) as Record<string, unknown>[];
      if (!on.length) continue;
      if (on.some((pr) => pr.confidence === 'high')) high++;
      else other++;
    }
    return { network, short, high, other };
  });
  const withProfiles = people.filter((p) => Array.isArray(p.profiles) && p.profiles.length > 0).length;
  const contacts = Array.isArray(o.contacts) ? o.contacts.length : 0;
  const blocked = Array.isArray(o.checks) && o.checks.some((c) => isObject(c) && c.status === 'blocked');
  return { networks, people: withProfiles, contacts, blocked };
}

/** "VK: 2+1? · TG: 1 · контактов: 3", or blocked / not found. */
export function peopleSummary(v: unknown, t: T): string {
  const c = peopleCounts(v);
  const parts = c.networks
    .filter((n) => n.high || n.other)
    .map((n) => `${n.short}: ${n.high && n.other ? `${n.high}+${n.other}?` : n.high ? `${n.high}` : `${n.other}?`}`);
  if (c.contacts) parts.push(t('table.people.contacts', { n: c.contacts }));
  if (parts.length) return parts.join(' · ');
  return c.blocked ? t('table.people.blocked') : t('table.people.notFound');
}

/** The social column's sort weight: people × 1000 + contacts (at most 999). */
export function socialWeight(v: unknown): number {
  const c = peopleCounts(v);
  return c.people * 1000 + Math.min(c.contacts, 999);
}

/** The names of a decision-maker value (executives, founders, people; texts or records with a name). */
export function decisionMakerNames(v: unknown): string[] {
  if (!isObject(v)) return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
  const out: string[] = [];
  for (const key of ['executives', 'founders', 'people']) {
    const list = v[key];
    if (!Array.isArray(list)) continue;
    for (const p of list) {
      const name = typeof p === 'string' ? p : isObject(p) && typeof p.name === 'string' ? p.name : isObject(p) && typeof p.full_name === 'string' ? p.full_name : '';
      if (name.trim() && !out.includes(name.trim())) out.push(name.trim());
    }
  }
  return out;
}

export function dmSummary(column: Column, v: unknown, t: T): string {
  if (isSocial(column)) return peopleSummary(v, t);
  const names = decisionMakerNames(v);
  return names.length ? names.join(', ') : genericText(v);
}

// The cell as it shows.

export type CellKind = 'empty' | 'dash' | 'busy' | 'error' | 'bool' | 'number' | 'people' | 'text';

export interface CellView {
  text: string;
  kind: CellKind;
  tooltip?: string;
}

const ERROR_CODES = new Set([
  'icp_missing', 'inn_missing', 'data_timeout', 'graph_failed', 'graph_unavailable', 'quota_exhausted', 'attempts_exhausted',
]);
const SOURCES = new Set(['backend', 'static', '2gis', 'site', 'egrul', 'whois', 'bo.nalog', 'web_search']);

export function sourceText(source: string, t: T): string {
  return SOURCES.has(source) ? t(`table.source.${source.replace('.', '_')}` as Parameters<T>[0]) : source;
}

export function errorTooltip(code: string, t: T): string {
  return ERROR_CODES.has(code) ? t(`table.cellError.${code}` as Parameters<T>[0]) : t('table.cellError.default');
}

const shown = (s: string) => (s.length > MAX_SHOWN ? s.slice(0, MAX_SHOWN) + '…' : s);

/** The text and tooltip of one cell. */
export function cellView(column: Column, row: Row, local: LocalValues, t: T, locale: Locale): CellView {
  if (isLocal(column)) {
    const v = valueOf(column, row, local);
    if (isEmpty(v)) return { text: '—', kind: 'dash' };
    const text = isDecisionMakers(column) ? dmSummary(column, v, t) : genericText(v);
    if (!text) return { text: '—', kind: 'dash' };
    const view: CellView = { text: shown(text), kind: isDecisionMakers(column) ? 'people' : 'text' };
    return isPartial(column, row, local) ? { ...view, text: `${view.text}+`, tooltip: t('table.cell.partial') } : view;
  }
  const cell: Cell | undefined = row.cells[column.key];
  if (!cell) return { text: '', kind: 'empty' };
  if (cell.status === 'pending' || cell.status === 'running') {
    return { text: isHeat(column) ? t('table.cell.heatBusy') : '…', kind: 'busy' };
  }
  if (cell.status === 'error') {
    const code = errorCode(cell);
    const tooltip = errorTooltip(code, t);
    if (code === 'inn_missing') return { text: t('table.cell.noInn'), kind: 'error', tooltip };
    if (code === 'icp_missing') return { text: t('table.cell.noProfile'), kind: 'error', tooltip };
    return { text: '⚠', kind: 'error', tooltip };
  }
  const tooltip = cell.status === 'done' && typeof cell.source === 'string' && cell.source
    ? t('table.cell.source', { source: sourceText(cell.source, t) })
    : undefined;
  const v = cell.value;
  if (isEmpty(v)) return { text: '—', kind: 'dash', tooltip };
  if (column.value_type === 'boolean') {
    const b = booleanOf(v);
    if (b !== null) return { text: b ? t('table.cell.yes') : t('table.cell.no'), kind: 'bool', tooltip };
  }
  if (isDecisionMakers(column)) {
    const text = dmSummary(column, v, t);
    return text ? { text: shown(text), kind: 'people', tooltip } : { text: '—', kind: 'dash', tooltip };
  }
  if (isNumeric(column) && !isHeat(column)) {
    const n = numberOf(v);
    if (n !== null) return { text: formatNumber(n, column.value_type === 'currency', locale), kind: 'number', tooltip };
  }
  const text = genericText(v);
  return text ? { text: shown(text), kind: 'text', tooltip } : { text: '—', kind: 'dash', tooltip };
}
