// The warmth of one row and the user's answer on it: the score, label, fit, signals and summary,
// and, when the server takes an answer, "Подходит ли вам эта компания?" with three answers.
// Choosing the saved answer again clears it. Escape closes the panel.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useRef, useState } from 'react';
import { useI18n } from '../i18n/I18n';
import type { MessageKey } from '../i18n/messages';
import { useSession } from '../session/SessionProvider';
import { Button } from '../ui/Button';
import { Dialog, DialogError } from '../ui/Dialog';
import { Badge } from '../ui/Surface';
import { FEEDBACK_ANSWERS, HEAT_COLUMN, icpApi, refreshHeat, useHeatDetails, type FeedbackAnswer } from './api';
import { answerError, canAnswer } from './heatRules';
import './icp.css';

export interface HeatPanelProps {
  workspaceId: string;
  datasetId: string;
  rowId: string;
  onClose: () => void;
  /** The row's score when the caller has it; else the panel reads the board. */
  score?: number | null;
}

const ANSWER_TEXT: Record<FeedbackAnswer, MessageKey> = { fit: 'heatPanel.fitAnswer', no_fit: 'heatPanel.noFitAnswer', client: 'heatPanel.clientAnswer' };
const SIGNALS_SHOWN = 5;
const REFRESH_AFTER_MS = 1500;

/** The warmth score in a cell value: a finite number, else none. */
export function scoreOf(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

export function HeatPanel({ datasetId, rowId, onClose, score: given }: HeatPanelProps) {
  const { t } = useI18n();
  const { request } = useSession();
  const queries = useQueryClient();
  const heat = useHeatDetails(datasetId);
  const board = useQuery({
    queryKey: ['heatScore', datasetId, rowId],
    enabled: given === undefined,
    retry: false,
    queryFn: async () => {
      const ds = (await request('GET', `/datasets/${encodeURIComponent(datasetId)}`)) as { rows?: { id?: unknown; cells?: Record<string, { value?: unknown }> }[] };
      const row = Array.isArray(ds?.rows) ? ds.rows.find((r) => r?.id === rowId) : undefined;
      return scoreOf(row?.cells?.[HEAT_COLUMN]?.value);
    },
  });
  const [override, setOverride] = useState<{ answer: FeedbackAnswer | null; score: number | null; label: string | null } | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);

  const details = heat.data?.columns[HEAT_COLUMN]?.rows[rowId];
  const score = override?.score ?? (given !== undefined ? given : board.data ?? null);
  const label = override?.label ?? details?.label ?? null;
  const saved = override ? override.answer : (details?.feedback ?? null);
  const answerable = canAnswer(heat.data?.icp_set === true, score, details);

  const choose = async (answer: FeedbackAnswer) => {
    if (busy) return;
    setBusy(true);
    setError(null);
    setNote(null);
    const api = icpApi(request);
    try {
      const r = saved === answer ? await api.clearAnswer(datasetId, rowId) : await api.answer(datasetId, rowId, answer);
      setOverride({ answer: saved === answer ? null : r.answer, score: r.score ?? score, label: r.label ?? label });
      setNote(saved === answer ? t('heatPanel.cleared') : t('heatPanel.saved', { answer: t(ANSWER_TEXT[answer]) }));
      clearTimeout(timer.current);
      timer.current = setTimeout(() => void refreshHeat(queries, datasetId), REFRESH_AFTER_MS);
    } catch (e) {
      setError(answerError(e, t));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog open onOpenChange={(open) => !open && onClose()} title={t('heatPanel.title')} size="sm" testId="heat-panel">
      {heat.isError ? (
        <DialogError>{t('heatPanel.loadFailed')}</DialogError>
      ) : !heat.data ? (
        <p className="icp-note">{t('common.loading')}</p>
      ) : (
        <div className="heat-panel">
          {score === null ? (
            <p className="icp-note">{t('heatPanel.noScore')}</p>
          ) : (
            <p className="heat-panel__score" data-testid="heat-score">
              {t('heatPanel.score', { v: Math.round(score) })} {label && <Badge tone={score >= 70 ? 'danger' : score >= 40 ? 'warn' : 'info'}>{label}</Badge>}
            </p>
          )}
          {details?.fit !== null && details?.fit !== undefined && (
            <p>
              {t('heatPanel.fit', { p: Math.round(details.fit * 100) })}
              {details.fit_reason && ` — ${details.fit_reason}`}
            </p>
          )}
          {details && details.signals.length > 0 && (
            <>
              <h3 className="icp-view__label">{t('heatPanel.signals')}</h3>
              <ul className="heat-panel__signals">
                {details.signals.slice(0, SIGNALS_SHOWN).map((s, i) => (
                  <li key={i}>
                    {s.polarity === 'negative' ? '−' : '+'} {s.category}
                    {s.evidence && `: ${s.evidence}`}
                    {s.date && <span className="icp-note"> ({s.date})</span>}
                  </li>
                ))}
              </ul>
            </>
          )}
          {details?.summary && <p className="heat-panel__summary">{details.summary}</p>}
          {details?.stale && <p className="icp-note">{t('heatPanel.stale')}</p>}
          {answerable && (
            <div className="heat-panel__question" role="group" aria-label={t('heatPanel.question')}>
              <p>{t('heatPanel.question')}</p>
              <div className="heat-panel__answers">
                {FEEDBACK_ANSWERS.map((a) => (
                  <Button key={a} size="sm" kind={saved === a ? 'primary' : 'secondary'} aria-pressed={saved === a} disabled={busy} onClick={() => void choose(a)}>
                    {t(ANSWER_TEXT[a])}
                  </Button>
                ))}
              </div>
            </div>
          )}
          {note && (
            <p className="icp-saved" role="status" data-testid="heat-answer-note">
              {note}
            </p>
          )}
          {error && <DialogError>{error}</DialogError>}
        </div>
      )}
    </Dialog>
  );
}
