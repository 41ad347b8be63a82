// Paths for tests and the demo, answered only to callers on this machine: fault rules, tokens
// with an expiry, quotas.
import type { FastifyInstance } from 'fastify';
import { randomBytes } from 'node:crypto';
import { z } from 'zod/v4';
import { faultRule, type Faults } from './faults.ts';
import { parseBody } from './http.ts';
import type { State } from './state.ts';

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

  // A fresh token for the demo user, valid for ttl_seconds (negative: already expired).
  app.post('/admin/tokens', admin, async (req) => {
    const { ttl_seconds } = parseBody(z.object({ ttl_seconds: z.number().default(3600) }), req.body);
    const token = `tok_${randomBytes(12).toString('hex')}`;
    state.tokens.set(token, state.now() + ttl_seconds * 1000);
    return { token };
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
