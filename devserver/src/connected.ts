// The applications the user allowed to reach the account (OAuth clients such as Claude and Codex
// that signed in to the MCP endpoint), and the check of the user's own model route (key, gateway,
// proxy) that the settings screen runs before the first own-key turn.
import type { FastifyInstance } from 'fastify';
import { isIP } from 'node:net';
import { z } from 'zod/v4';
import { ApiError, parseBody } from './http.ts';
import type { State } from './state.ts';

const admin = { config: { auth: 'admin' as const } };

const appRecord = z.object({
  client_id: z.string().min(1).max(2048),
  client_name: z.string().max(200).default(''),
  workspace: z.object({ type: z.string().max(32), id: z.string().max(64).nullish(), name: z.string().max(200).nullish() }),
  scopes: z.array(z.string().max(64)).max(20),
  connected_at: z.string().max(64),
  last_used_at: z.string().max(64).nullable().default(null),
});

export function registerConnectedApps(app: FastifyInstance, state: State) {
  app.get('/auth/connected-apps', async () => [...state.connectedApps.values()]);

  app.delete('/auth/connected-apps/:client_id', async (req, reply) => {
    const { client_id } = req.params as { client_id: string };
    if (!state.connectedApps.delete(client_id)) {
      throw new ApiError(404, 'connected_app_not_found', 'Такого подключённого приложения нет.');
    }
    reply.code(204);
  });

  // Replaces the list (tests: an empty list, a given set of applications).
  app.post('/admin/connected-apps', admin, async (req) => {
    const { apps } = parseBody(z.object({ apps: z.array(appRecord).max(500) }), req.body);
    state.connectedApps.clear();
    for (const a of apps) state.connectedApps.set(a.client_id, { ...a, workspace: { type: a.workspace.type, id: a.workspace.id ?? null, name: a.workspace.name ?? null } });
    return [...state.connectedApps.values()];
  });
}

// Address ranges that are not public: a gateway or proxy there is refused as the real server
// refuses it (the model request would leave from the server's network).
const PRIVATE_V4 = [
  ['0.0.0.0', 8], ['10.0.0.0', 8], ['100.64.0.0', 10], ['127.0.0.0', 8], ['169.254.0.0', 16], ['172.16.0.0', 12],
  ['192.0.0.0', 24], ['192.0.2.0', 24], ['192.168.0.0', 16], ['198.18.0.0', 15], ['198.51.100.0', 24],
  ['203.0.113.0', 24], ['224.0.0.0', 4], ['240.0.0.0', 4],
] as const;
const v4 = (ip: string) => ip.split('.').reduce((n, p) => (n << 8) + Number(p), 0) >>> 0;

export function isPublicHost(host: string): boolean {
  const h = host.replace(/^\[|\]$/g, '').toLowerCase();
  if (h === 'localhost' || h.endsWith('.localhost') || h.endsWith('.local') || h.endsWith('.internal')) return false;
  if (isIP(h) === 4) {
    const ip = v4(h);
    return !PRIVATE_V4.some(([net, bits]) => (ip >>> (32 - bits)) === (v4(net) >>> (32 - bits)));
  }
  if (isIP(h) === 6) return !(h === '::' || h === '::1' || /^(fc|fd|fe8|fe9|fea|feb|ff)/.test(h) || h.startsWith('::ffff:'));
  return true;
}

const invalidRoute = (message: string) => new ApiError(422, 'invalid_route', message);

function checkAddress(text: string, kind: 'gateway' | 'proxy'): URL {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    throw invalidRoute(`Адрес ${kind} не разобрался.`);
  }
  const schemes = kind === 'gateway' ? ['https:'] : ['http:', 'https:', 'socks5:'];
  if (!schemes.includes(url.protocol)) throw invalidRoute(`Схема адреса ${kind} не разрешена: ${url.protocol}`);
  if (url.hostname === '' || url.username || url.password || url.search || url.hash) {
    throw invalidRoute(`Адрес ${kind}: нужен хост, без учётных данных, запроса и фрагмента.`);
  }
  if (kind === 'proxy' && url.pathname !== '' && url.pathname !== '/') throw invalidRoute('Адрес прокси без пути.');
  if (!isPublicHost(url.hostname)) throw invalidRoute(`Адрес ${kind} не публичный: ${url.hostname}`);
  // A name that never resolves (RFC 6761) stands for a host the server could not find.
  if (url.hostname.endsWith('.invalid')) throw new ApiError(422, 'route_unavailable', `Не удалось найти ${url.hostname}.`);
  return url;
}

const header = (v: string | string[] | undefined) => (typeof v === 'string' ? v.trim() : '');

export function registerRouteCheck(app: FastifyInstance, state: State) {
  app.post('/llm/route/check', async (req) => {
    const key = header(req.headers['x-kelpwing-byok-key']);
    const gateway = header(req.headers['x-kelpwing-byok-base-url']);
    const proxy = header(req.headers['x-kelpwing-byok-proxy-url']);
    const auth = header(req.headers['x-kelpwing-proxy-authorization']);
    if (key === '') throw new ApiError(422, 'byok_key_required', 'Нужен ключ модели.');
    if (gateway) checkAddress(gateway, 'gateway');
    if (proxy) checkAddress(proxy, 'proxy');
    if (auth) {
      const m = /^Basic ([A-Za-z0-9+/=]+)$/.exec(auth);
      const pair = m ? Buffer.from(m[1], 'base64').toString('utf8') : '';
      if (!proxy || !pair.includes(':')) throw new ApiError(422, 'invalid_proxy_credentials', 'Логин и пароль прокси не разобрались.');
    }
    // The provider behind the route takes only its own key (the stand-in's provider key).
    if (key !== state.settings.providerKey) {
      return { ok: false, detail: { code: 'provider_error', message: 'провайдер не принял ключ (401 invalid_api_key)' } };
    }
    return { ok: true, base_url: gateway || 'https://api.openai.com/v1', proxy: proxy !== '' };
  });
}
