// Sign-in for the desktop program: the provider's login page sends the browser back to the
// program's loopback receiver with a fresh pair of tokens; the refresh path trades a refresh
// token (once) for a new pair; /auth/me names the user and /auth/logout ends a session.
import type { FastifyInstance } from 'fastify';
import { randomBytes } from 'node:crypto';
import { z } from 'zod/v4';
import { ApiError, parseBody } from './http.ts';
import { USER_ID, type State } from './state.ts';

const open = { config: { auth: 'none' as const } };
const PROVIDERS = new Set(['yandex', 'vk']);

export interface TokenPair {
  access_token: string;
  refresh_token: string;
  expires_in: number;
}

// A fresh access token (valid for ttlSeconds) with its refresh token.
export function issueTokens(state: State, ttlSeconds = state.settings.accessTtlSeconds): TokenPair {
  const access = `tok_${randomBytes(12).toString('hex')}`;
  const refresh = `ref_${randomBytes(16).toString('hex')}`;
  state.tokens.set(access, state.now() + ttlSeconds * 1000);
  state.refreshTokens.add(refresh);
  return { access_token: access, refresh_token: refresh, expires_in: ttlSeconds };
}

// Tokens go only to a receiver on this machine: http://localhost:PORT or http://127.0.0.1:PORT
// with an optional path. Anything else would hand the session to whoever named the address.
export function loopbackRedirect(text: string): URL | null {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  const local = url.hostname === 'localhost' || url.hostname === '127.0.0.1';
  if (url.protocol !== 'http:' || !local || url.port === '' || url.username || url.password) return null;
  return url;
}

export function registerAuth(app: FastifyInstance, state: State) {
  // The provider's page. The stand-in's demo user is already signed in at the provider, so the
  // page answers at once with the redirect a real provider sends after the user agreed.
  app.get('/auth/:provider/login', open, async (req, reply) => {
    const { provider } = req.params as { provider: string };
    if (!PROVIDERS.has(provider)) throw new ApiError(404, 'provider_not_found', `Неизвестный способ входа: ${provider}`);
    const { redirect_uri } = req.query as { redirect_uri?: string };
    const target = loopbackRedirect(redirect_uri ?? '');
    if (!target) {
      throw new ApiError(422, 'invalid_redirect_uri', 'redirect_uri должен быть адресом http://localhost:ПОРТ на этой машине.', {
        field: 'redirect_uri',
      });
    }
    const pair = issueTokens(state);
    target.search = new URLSearchParams({ ...pair, expires_in: String(pair.expires_in) }).toString();
    return reply.redirect(target.toString(), 302);
  });

  app.post('/auth/refresh', open, async (req) => {
    const { refresh_token } = parseBody(z.object({ refresh_token: z.string().max(200) }), req.body);
    if (!state.refreshTokens.delete(refresh_token)) {
      throw new ApiError(401, 'session_expired', 'Сессия истекла: войдите снова.');
    }
    return issueTokens(state);
  });

  app.get('/auth/me', async () => ({ id: USER_ID, name: 'Демо Пользователь', email: 'demo@kelpwing.example' }));

  app.post('/auth/logout', async (req, reply) => {
    const token = /^Bearer (.+)$/.exec(req.headers.authorization ?? '')?.[1];
    if (token) state.tokens.delete(token);
    reply.code(204);
  });
}
