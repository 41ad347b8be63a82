// The customer profile of a workspace (GET and PUT /icp with the workspace header) and the lead
// warmth it drives: the "kelpwing" column, computed cell by cell by the job engine from the
// profile and the company's data, its details (GET /datasets/{id}/heat) and the user's feedback
// on a score. Everything here is deterministic for a given profile and company, so tests and the
// demo see the same scores every time.
import type { FastifyInstance, FastifyRequest } from 'fastify';
import { z } from 'zod/v4';
import { canEdit, requireEditor, workspaceAccount } from './accounts.ts';
import { startFill } from './datasets.ts';
import type { Company } from './demo.ts';
import { ApiError, notFound, parseBody } from './http.ts';
import { pendingCell, type Cell, type Dataset, type Row, type State } from './state.ts';

export const HEAT_KEY = 'kelpwing';
export const DESCRIPTION_MAX = 4000;
export const SITES_MAX = 20;
const FEEDBACK = ['fit', 'no_fit', 'client'] as const;
type Feedback = (typeof FEEDBACK)[number];

export interface Profile {
  description: string;
  client_sites: string[];
  updated_at: string | null;
  // Raised by every save that changes what the scores depend on; older scores are stale.
  version: number;
}

// What the warmth job worked out for one row, with the profile version it used.
export interface HeatDetail {
  version: number;
  base: number;
  fit: number;
  fit_reason: string;
  signals: { polarity: 'positive' | 'negative'; category: string; evidence: string; date: string }[];
  summary: string;
  date: string;
}

const profileBody = z.object({
  description: z.string().trim().min(1).max(DESCRIPTION_MAX),
  client_sites: z.array(z.string().trim().min(1).max(253)).max(SITES_MAX).optional(),
});

function workspaceOf(req: FastifyRequest): string {
  const h = req.headers['x-kelpwing-workspace'];
  if (typeof h !== 'string' || h === '') throw new ApiError(422, 'workspace_required', 'Нужен заголовок X-Kelpwing-Workspace.');
  return h;
}

const profileOf = (state: State, workspace: string): Profile =>
  state.profiles.get(workspace) ?? { description: '', client_sites: [], updated_at: null, version: 0 };

export const profileSet = (p: Profile) => p.description.trim() !== '';

export const heatLabel = (score: number) => (score >= 70 ? 'Горячий' : score >= 40 ? 'Тёплый' : 'Холодный');

const domainOf = (site: string) =>
  site.trim().toLowerCase().replace(/^[a-z]+:\/\//, '').replace(/^www\./, '').split(/[/?#]/)[0];

// A small stable hash of a text, for the spread of scores between similar companies.
function hash(text: string): number {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) h = Math.imul(h ^ text.charCodeAt(i), 16777619);
  return h >>> 0;
}

// Word stems of a text (five letters is enough to match Russian word forms).
const stems = (text: string) =>
  new Set(text.toLowerCase().split(/[^a-zа-яё0-9]+/).filter((w) => w.length >= 4).map((w) => w.slice(0, 5)));

/** The warmth of a company against a profile. */
export function rate(p: Profile, c: Company): HeatDetail {
  const wanted = stems(p.description);
  const industry = [...stems(c.industry)];
  const hits = industry.filter((w) => wanted.has(w)).length;
  const isClient = p.client_sites.some((s) => domainOf(s) === domainOf(c.site));
  const fit = isClient ? 1 : industry.length ? Math.round((hits / industry.length) * 100) / 100 : 0;
  const fit_reason = isClient
    ? 'Сайт компании есть в списке ваших клиентов.'
    : hits
      ? `Отрасль «${c.industry}» названа в профиле.`
      : `Отрасль «${c.industry}» в профиле не названа.`;
  const h = hash(`${c.inn}|${p.description}`);
  const day = (n: number) => new Date(Date.UTC(2026, (h >> n) % 12, 1 + ((h >> (n + 4)) % 28))).toISOString().slice(0, 10);
  const signals: HeatDetail['signals'] = [];
  if (c.headcount >= 100) signals.push({ polarity: 'positive', category: 'Штат', evidence: `Сотрудников: ${c.headcount}`, date: day(1) });
  else signals.push({ polarity: 'negative', category: 'Штат', evidence: `Небольшой штат: ${c.headcount}`, date: day(1) });
  if (c.revenue >= 100_000_000) signals.push({ polarity: 'positive', category: 'Выручка', evidence: 'Выручка выше 100 млн ₽ в год', date: day(2) });
  if (h % 3 === 0) signals.push({ polarity: 'positive', category: 'Вакансии', evidence: 'Открыты вакансии в отделе закупок', date: day(3) });
  const plus = signals.filter((s) => s.polarity === 'positive').length;
  const minus = signals.length - plus;
  const base = Math.max(0, Math.min(100, Math.round(fit * 55 + plus * 12 - minus * 8 + (h % 11))));
  const summary = `${heatLabel(base)} лид: ${fit_reason} ${plus ? 'Есть признаки потребности.' : 'Признаков потребности мало.'}`;
  return { version: p.version, base, fit, fit_reason, signals, summary, date: day(5) };
}

function scoreWith(base: number, answer: Feedback | undefined): number {
  if (answer === 'fit') return Math.min(100, Math.max(base, 70) + 10);
  if (answer === 'no_fit') return Math.min(base, 15);
  if (answer === 'client') return 100;
  return base;
}

const hasCompany = (row: Row) => row.company.inn.trim() !== '';

/** The warmth cell of a row, worked out by the job engine from the workspace's profile. */
export function heatCell(state: State, ds: Dataset, row: Row): Cell {
  const p = profileOf(state, ds.workspace_id);
  if (!profileSet(p)) return { value: null, status: 'error', source: null, error: { code: 'icp_missing' } };
  if (!hasCompany(row)) return { value: null, status: 'error', source: null, error: { code: 'inn_missing' } };
  const detail = rate(p, row.company);
  state.heat.set(row.id, detail);
  return { value: scoreWith(detail.base, state.feedback.get(row.id)?.answer as Feedback | undefined), status: 'done', source: 'backend', error: null };
}

/** A company added to a board with a warmth column is scored by itself. */
export function rateNewRow(state: State, ds: Dataset, row: Row) {
  const col = heatColumn(ds);
  if (col) startFill(state, ds, col, [row], 'heat');
}

const heatColumn = (ds: Dataset) => ds.columns.find((c) => c.key === HEAT_KEY);

// Rows whose warmth a start would (re)compute: not yet done, or done by an older profile.
function toRefill(state: State, ds: Dataset, p: Profile): Row[] {
  const col = heatColumn(ds);
  if (!col) return ds.rows;
  return ds.rows.filter((r) => {
    const cell = r.cells[col.key];
    if (cell?.status === 'pending' || cell?.status === 'running') return false;
    if (cell?.status === 'error' && cell.error?.code === 'inn_missing') return false;
    return cell?.status !== 'done' || state.heat.get(r.id)?.version !== p.version;
  });
}

function feedbackView(state: State, row: Row, score: number) {
  const f = state.feedback.get(row.id);
  return { answer: f?.answer ?? null, score, label: heatLabel(score), updated_at: f?.updated_at ?? state.stamp() };
}

export function registerIcp(app: FastifyInstance, state: State) {
  app.get('/icp', async (req) => {
    const ws = workspaceOf(req);
    const account = workspaceAccount(state, ws);
    const { version: _v, ...p } = profileOf(state, ws);
    return { ...p, can_edit: canEdit(account) };
  });

  app.put('/icp', async (req) => {
    const ws = workspaceOf(req);
    requireEditor(state, ws);
    const body = parseBody(profileBody, req.body);
    const before = profileOf(state, ws);
    const sites = body.client_sites ?? before.client_sites;
    const same = before.description === body.description && before.client_sites.join('\n') === sites.join('\n');
    const p: Profile = { description: body.description, client_sites: sites, updated_at: state.stamp(), version: before.version + (same ? 0 : 1) };
    state.profiles.set(ws, p);
    const { version: _v, ...view } = p;
    return { ...view, can_edit: true };
  });

  app.get('/datasets/:id/heat', async (req) => {
    const ds = state.dataset((req.params as { id: string }).id);
    const p = profileOf(state, ds.workspace_id);
    const col = heatColumn(ds);
    const columns: Record<string, unknown> = {};
    let pending = 0;
    if (col) {
      const rows: Record<string, unknown> = {};
      for (const r of ds.rows) {
        const cell = r.cells[col.key];
        if (cell?.status === 'pending' || cell?.status === 'running') pending++;
        const d = state.heat.get(r.id);
        if (!d || cell?.status !== 'done') {
          rows[r.id] = { label: null, missing: true, stale: false };
          continue;
        }
        const f = state.feedback.get(r.id);
        const score = typeof cell.value === 'number' ? cell.value : d.base;
        rows[r.id] = {
          label: heatLabel(score), missing: false, stale: d.version !== p.version, fit: d.fit, fit_reason: d.fit_reason,
          signals: d.signals, date: d.date, summary: d.summary, feedback: f?.answer ?? null,
          ask_feedback: !f && score >= 40 && score < 70,
        };
      }
      columns[col.key] = { column_id: col.id, rows, refill: profileSet(p) ? toRefill(state, ds, p).length : 0 };
    }
    return { columns, icp_set: profileSet(p), pending, indexing: 0, unknown: ds.rows.filter((r) => !hasCompany(r)).length };
  });

  app.post('/datasets/:id/heat', async (req) => {
    const ds = state.dataset((req.params as { id: string }).id);
    requireEditor(state, ds.workspace_id);
    const p = profileOf(state, ds.workspace_id);
    if (!profileSet(p)) throw new ApiError(409, 'icp_missing', 'В пространстве нет профиля клиента.');
    const rows = toRefill(state, ds, p);
    if (rows.length > state.quotas.enrichments) {
      throw new ApiError(429, 'quota_exhausted', 'Недостаточно обогащений для расчёта теплоты.', { needed: rows.length, left: state.quotas.enrichments });
    }
    let col = heatColumn(ds);
    const created = !col;
    if (!col) col = state.addColumn(ds, HEAT_KEY, {}, undefined);
    for (const r of rows) {
      r.cells[col.key] = pendingCell();
      state.publishCell(ds, r, col.key);
    }
    const job = rows.length ? startFill(state, ds, col, rows, 'heat') : null;
    if (rows.length) state.changes.emit('dataset', ds.id);
    return { created: created ? rows.length : 0, queued: rows.length, job_id: job?.id ?? null, column_id: col.id };
  });

  const feedbackRoute = (answer: (req: FastifyRequest) => Feedback | null) => async (req: FastifyRequest) => {
    const { id, row: rowId } = req.params as { id: string; row: string };
    const ds = state.dataset(id);
    requireEditor(state, ds.workspace_id);
    const given = answer(req);
    if (!profileSet(profileOf(state, ds.workspace_id))) throw new ApiError(409, 'icp_missing', 'В пространстве нет профиля клиента.');
    const col = heatColumn(ds);
    if (!col) throw new ApiError(409, 'heat_column_missing', 'На доске нет колонки теплоты.');
    const row = ds.rows.find((r) => r.id === rowId);
    if (!row) throw notFound('row', 'Строка не найдена.');
    const detail = state.heat.get(row.id);
    if (!hasCompany(row) || !detail) throw new ApiError(422, 'row_without_company', 'Строка не связана с компанией.');
    if (given) state.feedback.set(row.id, { answer: given, updated_at: state.stamp() });
    else state.feedback.delete(row.id);
    const score = scoreWith(detail.base, given ?? undefined);
    const cell = row.cells[col.key];
    if (cell?.status === 'done') {
      cell.value = score;
      state.publishCell(ds, row, col.key);
      state.changes.emit('dataset', ds.id);
    }
    return feedbackView(state, row, score);
  };
  app.put('/datasets/:id/heat/:row/feedback', feedbackRoute((req) => parseBody(z.object({ answer: z.enum(FEEDBACK) }), req.body).answer));
  app.delete('/datasets/:id/heat/:row/feedback', feedbackRoute(() => null));
}
