// The own-key settings of one turn as the desktop takes them; refused like the request headers
// (a missing key, a proxy login with a colon).
import { byokHeaders, type ByokRoute } from '../assistant/byok';
import type { T } from '../i18n/I18n';
import type { LocalChoice } from '../services';

export function localChoice(
  route: ByokRoute,
  turn: { model: string; reasoningEffort: string; instructions: string },
  t: T,
): LocalChoice {
  byokHeaders(route, t);
  return {
    model: turn.model,
    reasoning_effort: turn.reasoningEffort,
    instructions: turn.instructions,
    key: route.key.trim(),
    gateway: route.gateway.trim(),
    proxy: route.proxy.trim(),
    proxy_user: route.proxyUser,
    proxy_password: route.proxyPassword,
  };
}
