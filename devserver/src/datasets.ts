// Boards ("datasets"): reading, creating, columns, estimates, and the jobs that fill columns,
// discover companies and compute lead warmth step by step until they are done or cancelled.
import { Readable } from 'node:stream';
import type { FastifyInstance, FastifyRequest } from 'fastify';
import { z } from 'zod/v4';
import { company, companyByInn, POPULATION, type Company } from './demo.ts';
import { requireEditor } from './accounts.ts';
import { registerBoardEvents } from './boardEvents.ts';
import { registerGeneratedBoards } from './generate.ts';
import { ApiError, jsonText, parseBody } from './http.ts';
import { HEAT_KEY, heatCell, rateNewRow } from './icp.ts';
import { operations } from './operations.ts';
import { registerViews } from './views.ts';
import {
  columnView, datasetHead, datasetView, fillCell, pendingCell, rowView,
  type Column, type Dataset, type Job, type Row, type State,
} from './state.ts';

const rowFilter = z.object({
  column_key: z.string(),
  op: z.enum(['eq', 'ne', 'empty', 'not_empty', 'contains']),
  value: z.unknown().optional(),
});
export type RowFilter = z.infer<typeof rowFilter>;

const newColumn = z.object({
  operation_key: z.string().min(1),
  params: z.record(z.string(), z.unknown()).nullish(),
  label: z.string().max(200).optional(),
  filters: z.array(rowFilter).max(20).nullish(),
});

const newDataset = z.object({
  name: z.string().max(200).default(''),
  source: z.unknown().optional(),
  session_id: z.string().nullish(),
  workspace_id: z.string().max(200).nullish(),
  rows: z.array(z.object({
    inn: z.string().max(12).optional(),
    site: z.string().max(500).optional(),
    company_name: z.string().max(500).optional(),
  })).max(5000).default([]),
  columns: z.array(z.string()).max(50).default([]),
  column_params: z.record(z.string(), z.unknown()).nullish(),
});

const discovery = z.object({
  query: z.string().max(500).default(''),
  region: z.string().max(200).optional(),
  limit: z.number().int().min(1).max(POPULATION).default(20),
  name: z.string().max(200).optional(),
});

const estimate = z.object({
  operation_keys: z.array(z.string()).max(50),
  companies: z.number().int().min(0).optional(),
  dataset_id: z.string().optional(),
});

// The chat a request is bound to by its header, if any.
export const boundChat = (req: FastifyRequest) => {
  const h = req.headers['x-kelpwing-chat'];
  return typeof h === 'string' && h !== '' ? h : null;
};

export function registerDatasets(app: FastifyInstance, state: State) {
  // A board's last change: every accepted write to it, and every step of its fills.
  state.changes.on('dataset', (id: string) => state.touch(id));
  app.addHook('onSend', async (req, reply, payload) => {
    if (req.method !== 'GET' && req.method !== 'HEAD' && reply.statusCode < 400) {
      const m = /^\/datasets\/([^/?]+)/.exec(req.url);
      if (m) {
        try {
          state.touch(decodeURIComponent(m[1]));
        } catch {
          // not a board's id
        }
      }
    }
    return payload;
  });
  app.get('/datasets', async (req) => {
    const { session_id } = req.query as { session_id?: string };
    return [...state.datasets.values()]
      .filter((d) => session_id === undefined || d.session_id === session_id)
      .map(datasetView);
  });
  app.get('/workspaces/:ws/datasets', async (req) => {
    const { ws } = req.params as { ws: string };
    return [...state.datasets.values()]
      .filter((d) => d.workspace_id === ws)
      .map((d) => ({
        id: d.id, name: d.name, source_kind: (d.source as { kind?: string })?.kind ?? null,
        row_count: d.rows.length, updated_at: d.updated_at,
      }));
  });
  app.get('/datasets/:id', async (req, reply) => {
    const ds = state.dataset((req.params as { id: string }).id);
    reply.type('application/json; charset=utf-8');
    if (ds.rows.length <= STREAM_ROWS) return reply.send(jsonText(datasetView(ds)));
    return reply.send(Readable.from(datasetChunks(ds)));
  });

  app.post('/datasets', async (req, reply) => {
    const body = parseBody(newDataset, req.body);
    for (const key of body.columns) requireOperation(key);
    if (body.workspace_id) requireEditor(state, body.workspace_id);
    const ds = state.createDataset({
      name: body.name, session_id: body.session_id ?? boundChat(req), source: body.source ?? { kind: 'manual' },
      ...(body.workspace_id && { workspace_id: body.workspace_id }),
    });
    for (const key of body.columns) {
      const params = body.column_params?.[key];
      state.addColumn(ds, key, isObject(params) ? params : {}, undefined);
    }
    for (const r of body.rows) {
      // Without an INN the company is invented from its site or name, and has no INN.
      const base: Company = r.inn ? companyByInn(r.inn) : { ...companyByInn(r.site || r.company_name || '-'), inn: '' };
      state.addRow(ds, { ...base, name: r.company_name || base.name, site: r.site || base.site }, 'pending');
    }
    for (const col of ds.columns) startFill(state, ds, col, ds.rows);
    reply.code(201);
    return datasetView(ds);
  });

  app.post('/datasets/discover', async (req, reply) => {
    const body = parseBody(discovery, req.body);
    const ds = state.createDataset({
      name: body.name || body.query || 'Новая доска', session_id: boundChat(req), source: { kind: 'discovery', query: body.query },
    });
    for (const key of ['company_name', 'inn', 'city', 'site']) state.addColumn(ds, key, {}, undefined);
    const job = startDiscovery(state, ds, body);
    reply.code(201);
    return { dataset: datasetView(ds), job: jobView(job) };
  });

  app.post('/datasets/:id/discover', async (req, reply) => {
    const ds = state.dataset((req.params as { id: string }).id);
    const job = startDiscovery(state, ds, parseBody(discovery, req.body));
    reply.code(201);
    return { job: jobView(job) };
  });

  app.post('/datasets/:id/columns', async (req, reply) => {
    const ds = state.dataset((req.params as { id: string }).id);
    const body = parseBody(newColumn, req.body);
    const col = addColumnAndFill(state, ds, body.operation_key, body.params ?? {}, body.label, body.filters ?? []);
    reply.code(201);
    return columnView(ds, col);
  });

  app.delete('/datasets/:id/columns/:col', async (req, reply) => {
    const { id, col } = req.params as { id: string; col: string };
    const ds = state.dataset(id);
    const column = ds.columns.find((c) => c.id === col);
    if (!column) throw new ApiError(404, 'column_not_found', 'Колонка не найдена.');
    cancelJobs(state, ds, column.id);
    ds.columns = ds.columns.filter((c) => c !== column);
    for (const r of ds.rows) delete r.cells[column.key];
    state.publish(ds, { type: 'column_deleted', column_id: column.id });
    reply.code(204);
  });

  app.patch('/datasets/:id/columns/:col', async (req) => {
    const { id, col } = req.params as { id: string; col: string };
    const ds = state.dataset(id);
    requireEditor(state, ds.workspace_id);
    const column = ds.columns.find((c) => c.id === col);
    if (!column) throw new ApiError(404, 'column_not_found', 'Колонка не найдена.');
    const { label } = parseBody(z.object({ label: z.string().trim().min(1).max(200) }), req.body);
    column.label = label;
    state.publish(ds, { type: 'column', column: columnView(ds, column) });
    return columnView(ds, column);
  });

  app.post('/datasets/:id/rows/delete', async (req) => {
    const ds = state.dataset((req.params as { id: string }).id);
    requireEditor(state, ds.workspace_id);
    const { row_ids } = parseBody(z.object({ row_ids: z.array(z.string().max(200)).min(1).max(1000) }), req.body);
    const gone = new Set(row_ids);
    const deleted = ds.rows.filter((r) => gone.has(r.id));
    ds.rows = ds.rows.filter((r) => !gone.has(r.id));
    for (const r of deleted) state.publish(ds, { type: 'row_deleted', row_id: r.id });
    if (deleted.length) state.changes.emit('dataset', ds.id);
    return { deleted: deleted.length };
  });

  registerViews(app, state);
  registerBoardEvents(app, state);
  registerGeneratedBoards(app, state);

  app.post('/datasets/:id/fill', async (req, reply) => {
    const ds = state.dataset((req.params as { id: string }).id);
    const body = parseBody(z.object({ column_id: z.string(), row_ids: z.array(z.string()).optional() }), req.body);
    const col = ds.columns.find((c) => c.id === body.column_id);
    if (!col) throw new ApiError(404, 'column_not_found', 'Колонка не найдена.');
    const rows = ds.rows.filter((r) => !body.row_ids || body.row_ids.includes(r.id));
    for (const r of rows) {
      r.cells[col.key] = pendingCell();
      state.publishCell(ds, r, col.key);
    }
    reply.code(201);
    return { job: jobView(startFill(state, ds, col, rows)) };
  });

  app.post('/datasets/:id/cancel', async (req) => {
    const ds = state.dataset((req.params as { id: string }).id);
    const { column_id } = parseBody(z.object({ column_id: z.string().nullish() }), req.body);
    return cancelJobs(state, ds, column_id ?? null);
  });

  app.get('/datasets/:id/jobs', async (req) => {
    const ds = state.dataset((req.params as { id: string }).id);
    return [...state.jobs.values()].filter((j) => j.dataset_id === ds.id).map(jobView);
  });

  app.post('/usage/estimate', async (req) => {
    const body = parseBody(estimate, req.body);
    const rows = body.dataset_id ? state.dataset(body.dataset_id).rows.length : 0;
    return estimateWork(state, body.operation_keys, body.companies ?? rows);
  });
}

export function estimateWork(state: State, keys: string[], companies: number) {
  const paid = keys.filter((k) => requireOperation(k).paid).length;
  const bound = paid * companies;
  return { platform_upper_bound: bound, can_reserve: bound <= state.quotas.enrichments, companies, operations: paid };
}

// Adds a column and starts filling it on the rows that pass the filters.
export function addColumnAndFill(
  state: State, ds: Dataset, operationKey: string, params: Record<string, unknown>, label: string | undefined, filters: RowFilter[],
): Column {
  const op = requireOperation(operationKey);
  const rows = ds.rows.filter((r) => filters.every((f) => passes(r, f)));
  if (op.paid && rows.length > state.quotas.enrichments) {
    throw new ApiError(429, 'quota_exhausted', 'Недостаточно обогащений для этой колонки.', { needed: rows.length, left: state.quotas.enrichments });
  }
  const col = state.addColumn(ds, operationKey, params, label);
  const chosen = new Set(rows);
  for (const r of ds.rows) {
    r.cells[col.key] = chosen.has(r) ? pendingCell() : { value: null, status: 'empty', source: null, error: null };
    if (!chosen.has(r)) state.publishCell(ds, r, col.key);
  }
  startFill(state, ds, col, rows);
  return col;
}

export function startDiscovery(state: State, ds: Dataset, q: { query: string; region?: string; limit: number }): Job {
  const job: Job = {
    id: state.ids.next('job'), dataset_id: ds.id, column_id: null, type: 'discovery', status: 'running',
    done: 0, total: q.limit, query: q.query, region: q.region, queue: [],
  };
  state.jobs.set(job.id, job);
  return job;
}

export function startFill(state: State, ds: Dataset, col: Column, rows: Row[], type: 'fill' | 'heat' = 'fill'): Job {
  const job: Job = {
    id: state.ids.next('job'), dataset_id: ds.id, column_id: col.id, type: col.operation_key === HEAT_KEY ? 'heat' : type,
    status: rows.length ? 'running' : 'done', done: 0, total: rows.length, queue: rows.map((r) => r.id),
  };
  state.jobs.set(job.id, job);
  return job;
}

// Stops the board's running jobs (of one column, or all); their unfilled cells become empty.
export function cancelJobs(state: State, ds: Dataset, columnId: string | null) {
  let jobs = 0;
  let cells = 0;
  for (const job of state.jobs.values()) {
    if (job.dataset_id !== ds.id || job.status !== 'running') continue;
    if (columnId !== null && job.column_id !== columnId) continue;
    job.status = 'cancelled';
    jobs++;
    const col = ds.columns.find((c) => c.id === job.column_id);
    for (const rowId of job.queue) {
      const cell = col && ds.rows.find((r) => r.id === rowId)?.cells[col.key];
      if (cell && (cell.status === 'pending' || cell.status === 'running')) {
        Object.assign(cell, { status: 'empty', value: null, error: { code: 'cancelled' } });
        state.publishCell(ds, ds.rows.find((r) => r.id === rowId)!, col.key);
        cells++;
      }
    }
    job.queue = [];
  }
  return { cancelled: jobs, cells };
}

// Moves every running job one step on each tick. A cell goes pending → running → done over two
// steps, so pollers see all three states.
export function startJobs(state: State): () => void {
  const timer = setInterval(() => {
    for (const job of state.jobs.values()) {
      if (job.status === 'running') stepJob(state, job);
    }
  }, state.settings.jobStepMs);
  timer.unref();
  return () => clearInterval(timer);
}

function stepJob(state: State, job: Job) {
  const ds = state.datasets.get(job.dataset_id);
  if (!ds) {
    job.status = 'cancelled';
    return;
  }
  if (job.type === 'discovery') {
    const have = new Set(ds.rows.map((r) => r.row_key));
    const words = (job.query ?? '').toLowerCase().split(/\s+/).filter((w) => w.length > 2);
    for (let n = 0; n < POPULATION; n++) {
      const c = company(n);
      if (have.has(c.inn)) continue;
      const text = `${c.name} ${c.industry} ${c.city}`.toLowerCase();
      if (words.length && !words.some((w) => text.includes(w.slice(0, Math.max(3, w.length - 2))))) continue;
      rateNewRow(state, ds, state.addRow(ds, c, 'done'));
      job.done++;
      if (job.done >= job.total) job.status = 'done';
      state.publish(ds, { type: 'discovery', status: job.status, done: job.done, total: job.total });
      state.changes.emit('dataset', ds.id);
      return;
    }
    job.total = job.done; // nothing more matches
    job.status = 'done';
    state.publish(ds, { type: 'discovery', status: job.status, done: job.done, total: job.total });
    return;
  }
  const col = ds.columns.find((c) => c.id === job.column_id);
  const row = ds.rows.find((r) => r.id === job.queue[0]);
  if (!col || !row) {
    job.queue.shift();
    if (!col || job.queue.length === 0) job.status = col ? 'done' : 'cancelled';
    return;
  }
  const cell = row.cells[col.key];
  if (cell?.status === 'pending') {
    cell.status = 'running';
    state.publishCell(ds, row, col.key);
  } else {
    const op = operations.get(col.operation_key)!;
    if (op.paid && state.quotas.enrichments <= 0) {
      row.cells[col.key] = { value: null, status: 'error', source: null, error: { code: 'quota_exhausted' } };
    } else {
      row.cells[col.key] = job.type === 'heat' ? heatCell(state, ds, row) : fillCell(col, row.company);
      if (op.paid) state.quotas.enrichments--;
    }
    state.publishCell(ds, row, col.key);
    job.queue.shift();
    job.done++;
    if (job.queue.length === 0) job.status = 'done';
  }
  state.changes.emit('dataset', ds.id);
}

export function jobView(j: Job) {
  const { queue: _queue, ...rest } = j;
  return rest;
}

function requireOperation(key: string) {
  const op = operations.get(key);
  if (!op) throw new ApiError(422, 'unknown_operation', `Неизвестная операция обогащения: ${key}`);
  return op;
}

function passes(row: Row, f: RowFilter): boolean {
  const v = row.cells[f.column_key]?.value;
  const blank = v === null || v === undefined || v === '';
  switch (f.op) {
    case 'empty': return blank;
    case 'not_empty': return !blank;
    case 'eq': return JSON.stringify(v) === JSON.stringify(f.value);
    case 'ne': return JSON.stringify(v) !== JSON.stringify(f.value);
    case 'contains': return typeof v === 'string' && v.toLowerCase().includes(String(f.value ?? '').toLowerCase());
  }
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);


// A board past this many rows is answered as a stream: its head, then its rows a thousand at a
// time, so a board of a million rows is never one string (the runtime's strings end near 512 MiB).
const STREAM_ROWS = 20_000;

function* datasetChunks(ds: Dataset): Generator<string> {
  const headText = jsonText(datasetHead(ds));
  yield `${headText.slice(0, -1)},"rows":[`;
  for (let i = 0; i < ds.rows.length; i += 1000) {
    yield (i ? ',' : '') + ds.rows.slice(i, i + 1000).map((r) => jsonText(rowView(r))).join(',');
  }
  yield ']}';
}
