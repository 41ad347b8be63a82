// The user's own model key (BYOK): the headers that carry the key, the gateway and the proxy to the
// server with a model request, the route check, and the texts for the assistant's failures.
// The key and the proxy password live only in this window's memory (see secrets.ts); they go into
// headers of one request, never into a URL, a log or storage.
import type { T } from '../i18n/I18n';
import type { MessageKey } from '../i18n/messages';

export interface ByokRoute {
  key: string;
  gateway: string;
  proxy: string;
  proxyUser: string;
  proxyPassword: string;
}

/**
 * An address as typed, split from the user name and password written into it
 * ("socks5://user:secret@host:1080"): those never go into the stored address. Null when the text
 * holds none (or is no address yet).
 */
export function splitCredentials(text: string): { address: string; user: string; password: string } | null {
  const trimmed = text.trim();
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    return null;
  }
  if (url.username === '' && url.password === '') return null;
  const user = decodeURIComponentSafe(url.username);
  const password = decodeURIComponentSafe(url.password);
  // The address as typed without the user part of its authority (up to the last "@" in it).
  const start = trimmed.indexOf('//') + 2;
  const rest = trimmed.slice(start);
  const end = rest.search(/[/?#]/);
  const authority = end < 0 ? rest : rest.slice(0, end);
  const host = authority.slice(authority.lastIndexOf('@') + 1);
  return { address: trimmed.slice(0, start) + host + rest.slice(authority.length), user, password };
}

function decodeURIComponentSafe(s: string): string {
  try {
    return decodeURIComponent(s);
  } catch {
    return s;
  }
}

/** An assistant failure: a code the catalogue knows and its text. */
export class AssistantError extends Error {
  constructor(
    readonly code: string,
    message: string,
    readonly status = 0,
  ) {
    super(message);
    this.name = 'AssistantError';
  }
}

const CODES = new Set([
  'access_denied', 'provider_rate_limited', 'quota_exhausted', 'provider_unavailable', 'provider_error',
  'server_not_configured', 'byok_key_required', 'invalid_route', 'route_unavailable', 'invalid_proxy_credentials',
  'invalid_request', 'model_not_allowed', 'reasoning_not_allowed', 'operation_not_allowed',
]);
const REASONS: Record<string, MessageKey> = {
  access_denied: 'assistantErrors.access_denied',
  access_revoked: 'assistantErrors.access_revoked',
  not_available: 'assistantErrors.not_available',
};

function base64Utf8(s: string): string {
  let bin = '';
  for (const b of new TextEncoder().encode(s)) bin += String.fromCharCode(b);
  return btoa(bin);
}

/** The headers of a request that runs a model on the user's key. */
export function byokHeaders(route: ByokRoute, t: T): Record<string, string> {
  if (route.key.trim() === '') throw new AssistantError('byok_key_required', t('assistantErrors.byok_key_required'));
  const h: Record<string, string> = { 'X-Kelpwing-BYOK-Key': route.key.trim() };
  const gateway = route.gateway.trim();
  const proxy = route.proxy.trim();
  if (gateway) h['X-Kelpwing-BYOK-Base-URL'] = gateway;
  if (proxy) h['X-Kelpwing-BYOK-Proxy-URL'] = proxy;
  if (route.proxyUser !== '' || route.proxyPassword !== '') {
    if (route.proxyUser.includes(':')) throw new AssistantError('invalid_proxy_credentials', t('assistantErrors.proxyUserColon'));
    h['X-Kelpwing-Proxy-Authorization'] = `Basic ${base64Utf8(`${route.proxyUser}:${route.proxyPassword}`)}`;
  }
  return h;
}

/** The text of a refused assistant or model-proxy call, by status, detail.code and detail.reason. */
export function assistantFailure(status: number, body: unknown, t: T): AssistantError {
  const detail = (typeof body === 'object' && body !== null ? (body as { detail?: unknown }).detail : undefined) as
    | { code?: unknown; reason?: unknown }
    | undefined;
  const raw = typeof detail?.code === 'string' ? detail.code : '';
  const code = CODES.has(raw) ? raw : '';
  const reason = typeof detail?.reason === 'string' ? detail.reason : '';
  const fail = (c: string, key: MessageKey) => new AssistantError(c, t(key), status);
  switch (code) {
    case 'byok_key_required':
    case 'invalid_route':
    case 'invalid_proxy_credentials':
    case 'route_unavailable':
      return fail(code, `assistantErrors.${code}`);
  }
  if (status === 401) return fail('session_expired', 'assistantErrors.session_expired');
  if (status === 403) return fail(code || 'access_denied', REASONS[reason] ?? 'assistantErrors.access_denied');
  if (status === 429) {
    if (code === 'provider_rate_limited' || code === 'quota_exhausted') return fail(code, `assistantErrors.${code}`);
    return fail(code || 'rate_limited', 'assistantErrors.rate_limited');
  }
  if (status === 503 && code === 'server_not_configured') return fail(code, 'assistantErrors.server_not_configured');
  if (status >= 500) return fail(code || 'provider_unavailable', 'assistantErrors.provider_unavailable');
  return fail(code || 'request_rejected', 'assistantErrors.request_rejected');
}

const CHECK_TIMEOUT_MS = 35_000;
const MAX_ANSWER_BYTES = 1 << 20;

/**
 * Checks the route with the server: the key, gateway and proxy in headers, the bearer token,
 * redirects refused. Resolves when the server says the route works; rejects with an AssistantError.
 */
export async function checkRoute(
  opts: { apiBase: string; token: string; route: ByokRoute; t: T; fetch?: typeof fetch },
): Promise<void> {
  const { t } = opts;
  const headers = { ...byokHeaders(opts.route, t), Authorization: `Bearer ${opts.token}` };
  let res: Response;
  try {
    res = await (opts.fetch ?? fetch)(`${opts.apiBase}/llm/route/check`, {
      method: 'POST',
      headers,
      redirect: 'error',
      signal: AbortSignal.timeout(CHECK_TIMEOUT_MS),
    });
  } catch {
    throw new AssistantError('unreachable', t('assistantErrors.checkUnreachable'));
  }
  const body = await readBounded(res);
  if (!res.ok) throw assistantFailure(res.status, body, t);
  if (typeof body !== 'object' || body === null || typeof (body as { ok?: unknown }).ok !== 'boolean') {
    throw new AssistantError('invalid_answer', t('assistantErrors.checkShape'), res.status);
  }
  if (!(body as { ok: boolean }).ok) {
    // The route answered but the provider did not take the key (or the gateway refused).
    const b = body as { detail?: { message?: unknown }; message?: unknown };
    const said = typeof b.detail?.message === 'string' ? b.detail.message : typeof b.message === 'string' ? b.message : '';
    const failure = assistantFailure(0, body, t);
    throw new AssistantError(failure.code, said ? t('byok.notChecked', { reason: said.slice(0, 300) }) : failure.message, res.status);
  }
}

async function readBounded(res: Response): Promise<unknown> {
  try {
    const text = await res.text();
    if (text.length > MAX_ANSWER_BYTES) return undefined;
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}
