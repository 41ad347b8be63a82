// Boards made to measure for tests and benchmarks (loopback only): many rows, many columns, and
// cells that test the table's limits (a value nested very deep, a very long text).
import type { FastifyInstance } from 'fastify';
import { z } from 'zod/v4';
import { company } from './demo.ts';
import { parseBody, RawJson } from './http.ts';
import { fillCell, type Column, type State } from './state.ts';

const BASE = ['company_name', 'inn', 'city', 'site', 'phone', 'email', 'revenue', 'headcount', 'telegram', 'instagram', 'vk', 'decision_makers'];
const EXTRA_TYPES = ['text', 'number', 'boolean'] as const;

const spec = z.object({
  name: z.string().max(200).default('Большая доска'),
  session_id: z.string().nullish(),
  // Up to a million rows: a board past the client's limit for any other answer (64 MiB).
  rows: z.number().int().min(0).max(1_000_000),
  // Plain columns after the enrichment ones: text, number and boolean in turn.
  extra_columns: z.number().int().min(0).max(500).default(0),
  // Row 1's first extra cell: a list nested this deep, or a text of this many characters.
  deep: z.number().int().min(1).max(20_000).optional(),
  long_text: z.number().int().min(1).max(8 * 1024 * 1024).optional(),
});

export function registerGeneratedBoards(app: FastifyInstance, state: State) {
  app.post('/admin/datasets/generate', { config: { auth: 'admin' } }, async (req, reply) => {
    const body = parseBody(spec, req.body);
    const ds = state.createDataset({ name: body.name, session_id: body.session_id ?? null, source: { kind: 'generated' } });
    for (const key of BASE) state.addColumn(ds, key, {}, undefined);
    const extras: Column[] = [];
    for (let j = 0; j < body.extra_columns; j++) {
      const value_type = EXTRA_TYPES[j % EXTRA_TYPES.length];
      const col: Column = { id: state.ids.next('col'), key: `extra_${j + 1}`, label: `Поле ${j + 1}`, local_only: false, operation_key: '', params: {}, value_type };
      ds.columns.push(col);
      extras.push(col);
    }
    for (let i = 0; i < body.rows; i++) {
      const c = company(i);
      const id = state.ids.next('row');
      const cells: Record<string, ReturnType<typeof fillCell>> = {};
      for (const col of ds.columns) {
        if (col.operation_key) cells[col.key] = fillCell(col, c);
      }
      extras.forEach((col, j) => {
        const v = col.value_type === 'number' ? (i * 31 + j * 7) % 1000 : col.value_type === 'boolean' ? (i + j) % 3 === 0 : `${c.city} ${i % 97} ${j}`;
        cells[col.key] = { value: (i * 13 + j) % 17 === 0 ? null : v, status: 'done', source: 'import', error: null };
      });
      ds.rows.push({ id, row_key: c.inn, label: c.name, company: c, cells });
    }
    const first = ds.rows[0];
    if (first && extras[0]) {
      if (body.deep) {
        const v = new RawJson('['.repeat(body.deep) + '"дно"' + ']'.repeat(body.deep));
        first.cells[extras[0].key] = { value: v, status: 'done', source: 'import', error: null };
      } else if (body.long_text) {
        first.cells[extras[0].key] = { value: 'я'.repeat(body.long_text), status: 'done', source: 'import', error: null };
      }
    }
    reply.code(201);
    return { id: ds.id, name: ds.name, columns: ds.columns.length, rows: ds.rows.length };
  });
}
