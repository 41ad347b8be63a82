// The user's text for a refused call to the assistant or the model proxy, from the answer's
// status, `detail.code` and `detail.reason`. Unknown codes are ignored (the status decides).
import type { T } from '../i18n/I18n';
import type { MessageKey } from '../i18n/messages';

const KNOWN = new Set([
  'access_denied', 'provider_rate_limited', 'quota_exhausted', 'provider_unavailable', 'provider_error',
  'server_not_configured', 'byok_key_required', 'invalid_route', 'route_unavailable', 'invalid_proxy_credentials',
  'invalid_request', 'model_not_allowed', 'reasoning_not_allowed', 'operation_not_allowed',
]);

const REASONS: Record<string, MessageKey> = {
  access_denied: 'chat.t.denied',
  access_revoked: 'chat.t.revoked',
  not_available: 'chat.t.notAvailable',
};

export interface AssistantFailure {
  code: string;
  message: string;
}

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

/** Maps a refused answer (its status and parsed body, if any) to a code and the user's text. */
export function assistantError(status: number, body: unknown, t: T): AssistantFailure {
  const detail = isObj(body) && isObj(body.detail) ? body.detail : {};
  const raw = typeof detail.code === 'string' ? detail.code : '';
  const code = KNOWN.has(raw) ? raw : '';
  const reason = typeof detail.reason === 'string' ? detail.reason : '';
  const is = (c: string, key: MessageKey): AssistantFailure => ({ code: c, message: t(key) });
  if (code === 'byok_key_required') return is(code, 'chat.t.byokKey');
  if (code === 'invalid_route') return is(code, 'chat.t.invalidRoute');
  if (code === 'invalid_proxy_credentials') return is(code, 'chat.t.proxyCredentials');
  if (code === 'route_unavailable') return is(code, 'chat.t.routeUnavailable');
  if (status === 401) return is('session_expired', 'chat.t.sessionExpired');
  if (status === 403) return is(code || 'access_denied', REASONS[reason] ?? 'chat.t.denied');
  if (status === 429) {
    if (code === 'provider_rate_limited') return is(code, 'chat.t.providerRateLimited');
    if (code === 'quota_exhausted') return is(code, 'chat.t.quotaExhausted');
    return is(code || 'rate_limited', 'chat.t.rateLimited');
  }
  if (status === 503 && code === 'server_not_configured') return is(code, 'chat.t.notConfigured');
  if (status >= 500) return is(code || 'provider_unavailable', 'chat.t.providerUnavailable');
  return is(code || 'request_rejected', 'chat.t.rejected');
}
