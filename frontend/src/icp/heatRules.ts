// The warmth dialogs' decisions that need no screen: what a start's answer and failures say, what
// a feedback failure says, and when a row can be answered.
import { ApiError } from '../api/request';
import type { T } from '../i18n/I18n';
import type { HeatRow, HeatStart } from './api';

/** The dialog's words for a started calculation. */
export function startText(r: HeatStart, t: T): string {
  const head = r.created > 0 ? t('heatDialog.created', { n: r.created }) : r.queued > 0 ? t('heatDialog.queued', { n: r.queued }) : t('heatDialog.nothing');
  return `${head} ${t('heatDialog.later')}`;
}

/** A failed start: null for "icp_missing", which sends the user to the profile instead. */
export function startError(e: unknown, t: T): string | null {
  if (e instanceof ApiError) {
    if (e.code === 'icp_missing') return null;
    if (e.kind === 'unreachable') return t('errors.unreachable');
    if (e.status === 429) return t('errors.quota');
    if (e.status === 403) return t('heatDialog.forbidden');
    if (e.code === 'dataset_version_conflict') return t('errors.dataset_version_conflict');
  }
  return t('heatDialog.failed');
}

export function answerError(e: unknown, t: T): string {
  if (e instanceof ApiError) {
    if (e.code === 'icp_missing' || e.code === 'row_without_company' || e.code === 'heat_column_missing') return t(`heatPanel.${e.code}`);
    if (e.status === 403) return t('heatPanel.forbidden');
  }
  return t('heatPanel.failed');
}

/** A row can be answered when a profile is set, it has a score and its details carry `feedback`. */
export const canAnswer = (icpSet: boolean, score: number | null, row: HeatRow | undefined) =>
  icpSet && score !== null && row !== undefined && 'feedback' in row;
