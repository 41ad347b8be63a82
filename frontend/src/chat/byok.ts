// The request headers that run a model on the user's own key, and the own-key settings of one
// turn as the desktop takes them. Both refuse a missing key and a proxy login with a colon.
import type { T } from '../i18n/I18n';
import type { LocalChoice } from '../services';
import { TransportError, type ByokSettings } from './transport';

function check(b: ByokSettings, t: T) {
  if (b.key.trim() === '') throw new TransportError(t('chat.t.byokKey'), 'byok_key_required');
  if (b.proxyUser.includes(':')) throw new TransportError(t('chat.t.proxyColon'), 'invalid_proxy_credentials');
}

const base64 = (text: string) => btoa(String.fromCharCode(...new TextEncoder().encode(text)));

export function byokHeaders(b: ByokSettings, t: T): Record<string, string> {
  check(b, t);
  const h: Record<string, string> = { 'X-Kelpwing-BYOK-Key': b.key.trim() };
  if (b.gateway.trim()) h['X-Kelpwing-BYOK-Base-URL'] = b.gateway.trim();
  if (b.proxy.trim()) h['X-Kelpwing-BYOK-Proxy-URL'] = b.proxy.trim();
  if (b.proxyUser || b.proxyPassword) h['X-Kelpwing-Proxy-Authorization'] = `Basic ${base64(`${b.proxyUser}:${b.proxyPassword}`)}`;
  return h;
}

export function localChoice(
  b: ByokSettings,
  turn: { model: string; reasoningEffort: string; instructions: string },
  t: T,
): LocalChoice {
  check(b, t);
  return {
    model: turn.model,
    reasoning_effort: turn.reasoningEffort,
    instructions: turn.instructions,
    key: b.key.trim(),
    gateway: b.gateway.trim(),
    proxy: b.proxy.trim(),
    proxy_user: b.proxyUser,
    proxy_password: b.proxyPassword,
  };
}
