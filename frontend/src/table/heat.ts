// The warmth score of a row and what its tooltip says.
import type { T } from '../i18n/I18n';
import type { HeatRow } from '../icp/api';
import { numberOf } from './cellText';

export type Warmth = 'hot' | 'warm' | 'cold';

export function warmthOf(score: number): Warmth {
  return score >= 70 ? 'hot' : score >= 40 ? 'warm' : 'cold';
}

export function heatScore(v: unknown): number | null {
  return numberOf(v);
}

const MAX_SIGNALS = 5;

/** The lines of a warmth cell's tooltip: score, label, fit, up to five signals, summary, staleness. */
export function heatTooltip(score: number, detail: HeatRow | undefined, t: T): string {
  const lines = [t('table.heat.score', { v: Math.round(score) })];
  const label = typeof detail?.label === 'string' && detail.label ? detail.label : t(`table.heat.${warmthOf(score)}`);
  lines.push(label);
  if (typeof detail?.fit === 'number' && Number.isFinite(detail.fit)) {
    const fit = t('table.heat.fit', { p: Math.round(Math.min(1, Math.max(0, detail.fit)) * 100) });
    lines.push(detail.fit_reason ? `${fit} — ${detail.fit_reason}` : fit);
  }
  for (const s of (Array.isArray(detail?.signals) ? detail.signals : []).slice(0, MAX_SIGNALS)) {
    if (!s || typeof s !== 'object') continue;
    const sign = s.polarity === 'negative' ? '−' : '+';
    const what = [s.category, s.evidence].filter((x) => typeof x === 'string' && x).join(': ');
    lines.push(`${sign} ${what}${s.date ? ` (${s.date})` : ''}`);
  }
  if (typeof detail?.summary === 'string' && detail.summary) lines.push(detail.summary);
  if (detail?.stale) lines.push(t('table.heat.stale'));
  return lines.join('\n');
}
