// The server calls of the customer profile and the lead warmth, their records as the screens read
// them, and the query hooks with their keys. Answers are checked before use: a field of another
// type reads as absent.
import { useQuery, type QueryClient } from '@tanstack/react-query';
import type { Request } from '../api/request';
import { useSession } from '../session/SessionProvider';
import { WORKSPACE_HEADER } from './modelProxy';

export interface Profile {
  description: string;
  client_sites: string[];
  can_edit: boolean;
  updated_at: string | null;
}

export type FeedbackAnswer = 'fit' | 'no_fit' | 'client';
export const FEEDBACK_ANSWERS: FeedbackAnswer[] = ['fit', 'no_fit', 'client'];

export interface HeatSignal {
  polarity: 'positive' | 'negative';
  category: string;
  evidence: string;
  date: string | null;
}

export interface HeatRow {
  label: string | null;
  missing: boolean;
  stale: boolean;
  fit: number | null;
  fit_reason: string;
  signals: HeatSignal[];
  date: string | null;
  summary: string;
  /** Present (null or the answer) only when the server takes an answer on this row. */
  feedback?: FeedbackAnswer | null;
  ask_feedback: boolean;
}

export interface HeatDetails {
  columns: Record<string, { rows: Record<string, HeatRow>; refill: number }>;
  icp_set: boolean;
  pending: number;
  indexing: number;
  unknown: number;
}

export interface HeatStart {
  created: number;
  queued: number;
}

export interface FeedbackResult {
  answer: FeedbackAnswer | null;
  score: number | null;
  label: string | null;
  updated_at: string | null;
}

export const HEAT_COLUMN = 'kelpwing';
const ROWS_MAX = 100_000;
const SIGNALS_MAX = 50;

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const text = (v: unknown, fallback = '') => (typeof v === 'string' ? v : fallback);
const textOrNull = (v: unknown) => (typeof v === 'string' ? v : null);
const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? Math.floor(v) : 0);
const isAnswer = (v: unknown): v is FeedbackAnswer => v === 'fit' || v === 'no_fit' || v === 'client';

export function readProfile(v: unknown): Profile {
  const o = isObj(v) ? v : {};
  return {
    description: text(o.description),
    client_sites: Array.isArray(o.client_sites) ? o.client_sites.filter((s): s is string => typeof s === 'string').slice(0, 1000) : [],
    can_edit: o.can_edit === true,
    updated_at: textOrNull(o.updated_at),
  };
}

function readSignal(v: unknown): HeatSignal | null {
  if (!isObj(v)) return null;
  return {
    polarity: v.polarity === 'negative' ? 'negative' : 'positive',
    category: text(v.category),
    evidence: text(v.evidence, text(v.text)),
    date: textOrNull(v.date),
  };
}

export function readHeatRow(v: unknown): HeatRow {
  const o = isObj(v) ? v : {};
  const fit = typeof o.fit === 'number' && Number.isFinite(o.fit) ? Math.min(1, Math.max(0, o.fit)) : null;
  const row: HeatRow = {
    label: textOrNull(o.label),
    missing: o.missing === true,
    stale: o.stale === true,
    fit,
    fit_reason: text(o.fit_reason),
    signals: (Array.isArray(o.signals) ? o.signals.slice(0, SIGNALS_MAX) : []).map(readSignal).filter((s): s is HeatSignal => s !== null),
    date: textOrNull(o.date),
    summary: text(o.summary),
    ask_feedback: o.ask_feedback === true,
  };
  if ('feedback' in o) row.feedback = isAnswer(o.feedback) ? o.feedback : null;
  return row;
}

export function readHeat(v: unknown): HeatDetails {
  const o = isObj(v) ? v : {};
  const columns: HeatDetails['columns'] = {};
  for (const [key, col] of Object.entries(isObj(o.columns) ? o.columns : {})) {
    if (!isObj(col)) continue;
    const rows: Record<string, HeatRow> = {};
    for (const [id, r] of Object.entries(isObj(col.rows) ? col.rows : {}).slice(0, ROWS_MAX)) rows[id] = readHeatRow(r);
    columns[key] = { rows, refill: count(col.refill) };
  }
  return { columns, icp_set: o.icp_set === true, pending: count(o.pending), indexing: count(o.indexing), unknown: count(o.unknown) };
}

export function readFeedback(v: unknown): FeedbackResult {
  const o = isObj(v) ? v : {};
  return {
    answer: isAnswer(o.answer) ? o.answer : null,
    score: typeof o.score === 'number' && Number.isFinite(o.score) ? o.score : null,
    label: textOrNull(o.label),
    updated_at: textOrNull(o.updated_at),
  };
}

/** The number of cells a recalculation would redo: the sum of `refill` over the columns. */
export const refillCount = (h: HeatDetails) => Object.values(h.columns).reduce((n, c) => n + c.refill, 0);

export function icpApi(request: Request) {
  const wsHeader = (workspace: string) => ({ [WORKSPACE_HEADER]: workspace });
  const row = (board: string, rowId: string) => `/datasets/${encodeURIComponent(board)}/heat/${encodeURIComponent(rowId)}/feedback`;
  return {
    profile: async (workspace: string) => readProfile(await request('GET', '/icp', { headers: wsHeader(workspace) })),
    saveProfile: async (workspace: string, body: { description: string; client_sites?: string[] }) =>
      readProfile(await request('PUT', '/icp', { headers: wsHeader(workspace), body })),
    heat: async (board: string) => readHeat(await request('GET', `/datasets/${encodeURIComponent(board)}/heat`)),
    startHeat: async (board: string): Promise<HeatStart> => {
      const r = await request('POST', `/datasets/${encodeURIComponent(board)}/heat`, { body: {}, idempotencyKey: crypto.randomUUID() });
      const o = isObj(r) ? r : {};
      return { created: count(o.created), queued: count(o.queued) };
    },
    answer: async (board: string, rowId: string, answer: FeedbackAnswer) =>
      readFeedback(await request('PUT', row(board, rowId), { body: { answer } })),
    clearAnswer: async (board: string, rowId: string) => readFeedback(await request('DELETE', row(board, rowId))),
  };
}

export const icpKeys = {
  profile: (workspace: string) => ['icp', workspace] as const,
  heat: (board: string) => ['heat', board] as const,
};

export function useProfile(workspace: string) {
  const { request } = useSession();
  return useQuery({ queryKey: icpKeys.profile(workspace), queryFn: () => icpApi(request).profile(workspace), retry: false });
}

/** The board's warmth details; the table's tooltip and the warmth panel read the same query. */
export function useHeatDetails(board: string, opts: { refetchInterval?: number | false; enabled?: boolean } = {}) {
  const { request } = useSession();
  return useQuery({
    queryKey: icpKeys.heat(board),
    queryFn: () => icpApi(request).heat(board),
    retry: false,
    enabled: opts.enabled ?? true,
    refetchInterval: opts.refetchInterval ?? false,
  });
}

/** Reloads the board's warmth details (after a start, a saved answer, a finished cell). */
export const refreshHeat = (queries: QueryClient, board: string) => queries.invalidateQueries({ queryKey: icpKeys.heat(board) });

/** Whether a warmth cell shows the short prompt to answer: the server asks and nothing is saved. */
export const wantsAnswer = (row: HeatRow | undefined) => row !== undefined && row.ask_feedback && !row.feedback;
