import { describe, expect, it } from 'vitest';
import { translate } from '../i18n/messages';
import type { T } from '../i18n/I18n';
import { AssistantError, assistantFailure, byokHeaders, checkRoute, splitCredentials, type ByokRoute } from './byok';

const t: T = (key, vars) => translate('ru', key, vars);
const route: ByokRoute = { key: ' sk-user ', gateway: ' https://gw.example/v1 ', proxy: '', proxyUser: '', proxyPassword: '' };

describe('byokHeaders', () => {
  it('carries the trimmed key and gateway, and the proxy credentials as Basic of UTF-8', () => {
    expect(byokHeaders(route, t)).toEqual({ 'X-Kelpwing-BYOK-Key': 'sk-user', 'X-Kelpwing-BYOK-Base-URL': 'https://gw.example/v1' });
    const h = byokHeaders({ ...route, gateway: '', proxy: 'socks5://p.example:1080', proxyUser: 'иван', proxyPassword: 'p:w' }, t);
    expect(h['X-Kelpwing-BYOK-Proxy-URL']).toBe('socks5://p.example:1080');
    expect(Buffer.from(h['X-Kelpwing-Proxy-Authorization'].replace('Basic ', ''), 'base64').toString('utf8')).toBe('иван:p:w');
  });

  it.each<[string, Partial<ByokRoute>, string, string]>([
    ['no key', { key: '  ' }, 'byok_key_required', 'Введите ключ BYOK для этого сеанса.'],
    ['a colon in the proxy user', { proxyUser: 'a:b' }, 'invalid_proxy_credentials', 'Логин прокси не должен содержать двоеточие.'],
  ])('refuses %s', (_name, over, code, message) => {
    expect(() => byokHeaders({ ...route, ...over }, t)).toThrow(expect.objectContaining({ code, message }));
  });
});

describe('assistantFailure', () => {
  it.each<[number, unknown, string, string]>([
    [422, { detail: { code: 'invalid_route' } }, 'invalid_route', 'Проверьте gateway и прокси: разрешены только публичные адреса, gateway — HTTPS, без учётных данных в URL.'],
    [400, { detail: { code: 'invalid_proxy_credentials' } }, 'invalid_proxy_credentials', 'Проверьте логин и пароль прокси.'],
    [401, undefined, 'session_expired', 'Сессия истекла. Войдите в аккаунт заново.'],
    [403, { detail: { code: 'access_denied', reason: 'access_revoked' } }, 'access_denied', 'Доступ отозван.'],
    [403, {}, 'access_denied', 'Доступа к ассистенту Kelpwing нет.'],
    [429, { detail: { code: 'quota_exhausted' } }, 'quota_exhausted', 'Лимит ассистента Kelpwing исчерпан. Проверьте тариф в настройках.'],
    [429, { detail: { code: 'something_new' } }, 'rate_limited', 'Слишком много запросов к ассистенту. Повторите позже.'],
    [503, { detail: { code: 'server_not_configured' } }, 'server_not_configured', 'Ассистент на сервере ещё не настроен.'],
    [502, { detail: { code: 'provider_error' } }, 'provider_error', 'Ассистент или провайдер модели временно недоступен. Повторите позже.'],
    [400, 'not json', 'request_rejected', 'Сервер отклонил запрос к модели. Обновите список моделей в настройках и проверьте тариф.'],
  ])('%i %j → %s', (status, body, code, message) => {
    expect(assistantFailure(status, body, t)).toMatchObject({ code, message });
  });
});

describe('checkRoute', () => {
  const answer = (status: number, body: string): typeof fetch => async () => new Response(body, { status });
  const run = (f: typeof fetch) => checkRoute({ apiBase: 'https://api.example', token: 'tok', route, t, fetch: f });

  it('posts the headers with the bearer token, refusing redirects', async () => {
    let seen: RequestInit | undefined;
    let url = '';
    await run(async (u, init) => {
      url = String(u);
      seen = init;
      return new Response('{"ok":true}');
    });
    expect(url).toBe('https://api.example/llm/route/check');
    expect(seen).toMatchObject({ method: 'POST', redirect: 'error', headers: { Authorization: 'Bearer tok', 'X-Kelpwing-BYOK-Key': 'sk-user' } });
  });

  it.each<[string, typeof fetch, string]>([
    ['an answer of another shape', answer(200, '{"status":"fine"}'), 'Серверу требуется обновление настроек BYOK.'],
    ['an HTML page', answer(200, '<html>'), 'Серверу требуется обновление настроек BYOK.'],
    ['no network', async () => { throw new TypeError('Failed to fetch'); }, 'Ассистент недоступен. Проверьте соединение.'],
    ['a refused route', answer(422, '{"detail":{"code":"invalid_route"}}'), 'Проверьте gateway и прокси: разрешены только публичные адреса, gateway — HTTPS, без учётных данных в URL.'],
    ['a key the provider refused', answer(200, '{"ok":false,"detail":{"code":"provider_error","message":"ключ не принят провайдером (401)"}}'),
      'Проверка не прошла: ключ не принят провайдером (401)'],
  ])('fails on %s', async (_name, f, message) => {
    const e = await run(f).catch((x) => x);
    expect(e).toBeInstanceOf(AssistantError);
    expect(e.message).toBe(message);
  });
});

describe('splitCredentials', () => {
  it.each<[string, ReturnType<typeof splitCredentials>]>([
    ['socks5://ivan:p%40ss@proxy.example:1080', { address: 'socks5://proxy.example:1080', user: 'ivan', password: 'p@ss' }],
    [' http://ivan@proxy.example:3128/ ', { address: 'http://proxy.example:3128/', user: 'ivan', password: '' }],
    ['https://u:k@gw.example/v1?x=1', { address: 'https://gw.example/v1?x=1', user: 'u', password: 'k' }],
    ['http://a@b:c@proxy.example:8080#x', { address: 'http://proxy.example:8080#x', user: 'a@b', password: 'c' }],
    ['socks5://proxy.example:1080', null],
    ['socks5://user:pa', null],
    ['', null],
  ])('%s', (text, want) => {
    expect(splitCredentials(text)).toEqual(want);
  });
});
