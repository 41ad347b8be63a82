// Paths for tests and the demo, answered only to callers on this machine: fault rules, tokens
// with an expiry, quotas, boards with given cell values, and the server's clock.
import type { FastifyInstance } from 'fastify';
import { z } from 'zod/v4';
import { issueTokens } from './auth.ts';
import { companyByInn } from './demo.ts';
import { faultRule, type Faults } from './faults.ts';
import { parseBody } from './http.ts';
import { datasetView, type State } from './state.ts';

// A board as a user's import leaves it: every cell given is "done"; a column missing from a row
// is empty there. The companies behind the rows (for later enrichments) come from their INNs.
const seededBoard = z.object({
  name: z.string().max(200).default('Импорт'),
  session_id: z.string().nullish(),
  workspace_id: z.string().max(200).optional(),
  rows: z.array(z.object({ cells: z.record(z.string(), z.unknown()) })).max(5000),
});

const admin = { config: { auth: 'admin' as const } };

export function registerAdmin(app: FastifyInstance, state: State, faults: Faults) {
  app.post('/admin/faults', admin, async (req, reply) => {
    faults.add(parseBody(faultRule, req.body));
    reply.code(204);
  });
  app.delete('/admin/faults', admin, async (_req, reply) => {
    faults.reset();
    reply.code(204);
  });

  // A fresh token for the demo user, valid for ttl_seconds (negative: already expired), with a
  // refresh token that trades it for a new pair.
  app.post('/admin/tokens', admin, async (req) => {
    const { ttl_seconds } = parseBody(z.object({ ttl_seconds: z.number().default(3600) }), req.body);
    const pair = issueTokens(state, ttl_seconds);
    return { token: pair.access_token, refresh_token: pair.refresh_token };
  });

  app.post('/admin/datasets', admin, async (req, reply) => {
    const body = parseBody(seededBoard, req.body);
    const ds = state.createDataset({
      name: body.name, session_id: body.session_id ?? null, source: { kind: 'import' }, ...(body.workspace_id && { workspace_id: body.workspace_id }),
    });
    const keys = [...new Set(body.rows.flatMap((r) => Object.keys(r.cells)))];
    for (const key of keys) state.addColumn(ds, key, {}, undefined);
    for (const r of body.rows) {
      const inn = typeof r.cells.inn === 'string' ? r.cells.inn.trim() : '';
      const c = inn ? companyByInn(inn) : { ...companyByInn(JSON.stringify(r.cells)), inn: '' };
      const row = state.addRow(ds, c, 'done');
      for (const col of ds.columns) {
        row.cells[col.key] = col.key in r.cells
          ? { value: r.cells[col.key], status: 'done', source: 'import', error: null }
          : { value: null, status: 'empty', source: null, error: null };
      }
    }
    reply.code(201);
    return datasetView(ds);
  });

  // How fast hosted turns stream their answers: milliseconds between two pieces.
  app.post('/admin/pace', admin, async (req, reply) => {
    state.settings.tokenDelayMs = parseBody(z.object({ token_delay_ms: z.number().int().min(0).max(10_000) }), req.body).token_delay_ms;
    reply.code(204);
  });

  // A slow link: milliseconds every answer waits first.
  app.post('/admin/answer-delay', admin, async (req, reply) => {
    state.settings.answerDelayMs = parseBody(z.object({ answer_delay_ms: z.number().int().min(0).max(60_000) }), req.body).answer_delay_ms;
    reply.code(204);
  });

  // Moves the server's clock (leases, token expiry) forward.
  app.post('/admin/clock', admin, async (req) => {
    const { advance_seconds } = parseBody(z.object({ advance_seconds: z.number().min(0).max(365 * 86400) }), req.body);
    state.clockOffsetMs += advance_seconds * 1000;
    return { now: state.stamp() };
  });

  app.post('/admin/quotas', admin, async (req) => {
    const q = parseBody(z.object({
      enrichments: z.number().int().min(0).optional(),
      byok_attempts: z.number().int().min(0).optional(),
      server_attempts: z.number().int().min(0).optional(),
    }), req.body);
    state.quotas = {
      enrichments: q.enrichments ?? state.quotas.enrichments,
      byokAttempts: q.byok_attempts ?? state.quotas.byokAttempts,
      serverAttempts: q.server_attempts ?? state.quotas.serverAttempts,
    };
    return state.quotas;
  });
}
