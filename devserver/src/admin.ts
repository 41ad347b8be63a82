// Paths for tests and the demo, answered only to callers on this machine: fault rules, tokens
// with an expiry, quotas.
import type { FastifyInstance } from 'fastify';
import { z } from 'zod/v4';
import { issueTokens } from './auth.ts';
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

  // A fresh token for the demo user, valid for ttl_seconds (negative: already expired), with a
  // refresh token that trades it for a new pair.
  app.post('/admin/tokens', admin, async (req) => {
    const { ttl_seconds } = parseBody(z.object({ ttl_seconds: z.number().default(3600) }), req.body);
    const pair = issueTokens(state, ttl_seconds);
    return { token: pair.access_token, refresh_token: pair.refresh_token };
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
