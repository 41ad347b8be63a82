// The model proxy request against a loopback HTTP server that records what it was sent.
import { createServer, type IncomingHttpHeaders, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { AccessRecord } from '../assistant/access';
import type { T } from '../i18n/I18n';
import { translate } from '../i18n/messages';
import { exchange, requestBody, SYSTEM_TEXT, type Line } from './conversation';
import { AssistantFormatError, proxyRequest, type ProxyRequest } from './modelProxy';

const t: T = (key, vars) => translate('ru', key, vars);
const seen: { url: string; headers: IncomingHttpHeaders; body: string }[] = [];
let answer: { status: number; body: string; headers?: Record<string, string> } = { status: 200, body: '{}' };
let server: Server;
let base = '';

beforeAll(async () => {
  server = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      seen.push({ url: req.url ?? '', headers: req.headers, body });
      res.writeHead(answer.status, { 'content-type': 'application/json', ...answer.headers }).end(answer.body);
    });
  });
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}/llm/v1`;
});
afterAll(() => void server.close());

const route = { key: 'sk-user', gateway: 'https://gw.example/v1', proxy: '', proxyUser: '', proxyPassword: '' };
const req = (over: Partial<ProxyRequest> = {}): ProxyRequest => ({
  base, url: `${base}/responses`, token: 'tok', body: { model: 'm' }, workspace: 'ws_1', llmMode: 'server', route,
  headers: { 'X-Kelpwing-BYOK-Key': 'stale', 'x-kelpwing-workspace': 'other', 'X-Extra': '1' }, ...over,
});

describe('model proxy requests', () => {
  it.each([
    ['another host', 'http://evil.example/llm/v1/responses'],
    ['another path on the proxy', '/models'],
    ['the proxy base with a query', '/responses?x=1'],
  ])('refuses %s without sending', async (_name, url) => {
    const before = seen.length;
    const target = url.startsWith('/') ? base + url : url;
    await expect(proxyRequest(req({ url: target }), t)).rejects.toMatchObject({ code: 'untrusted_destination', message: 'Недопустимый адрес сервера модели.' });
    expect(seen.length).toBe(before);
  });

  it('sends the token, the workspace, a fresh key per request and the mode, and drops stale own-key headers', async () => {
    answer = { status: 200, body: '{"ok":1}' };
    expect(await proxyRequest(req(), t)).toEqual({ ok: 1 });
    await proxyRequest(req({ url: `${base}/chat/completions`, workspace: null }), t);
    const [a, b] = seen.slice(-2);
    expect(a.headers).toMatchObject({ authorization: 'Bearer tok', 'x-kelpwing-workspace': 'ws_1', 'x-kelpwing-llm-mode': 'server', 'x-extra': '1' });
    expect(a.headers['x-kelpwing-byok-key']).toBeUndefined();
    expect(b.url).toBe('/llm/v1/chat/completions');
    expect(b.headers['x-kelpwing-workspace']).toBeUndefined();
    expect(a.headers['idempotency-key']).toMatch(/^[0-9a-f-]{36}$/);
    expect(a.headers['idempotency-key']).not.toBe(b.headers['idempotency-key']);
  });

  it('adds the session own-key headers again in own-key mode', async () => {
    await proxyRequest(req({ llmMode: 'byok' }), t);
    expect(seen.at(-1)!.headers).toMatchObject({ 'x-kelpwing-byok-key': 'sk-user', 'x-kelpwing-byok-base-url': 'https://gw.example/v1', 'x-kelpwing-llm-mode': 'byok' });
  });

  it.each([
    ['a redirect', { status: 307, body: '', headers: { location: 'http://127.0.0.1:1/x' } }, { code: 'server_unavailable' }],
    ['a refusal by status and code', { status: 429, body: '{"detail":{"code":"quota_exhausted"}}' }, { code: 'quota_exhausted' }],
    ['a 500 without a body', { status: 500, body: '' }, { code: 'provider_unavailable' }],
  ])('fails on %s', async (_name, a, want) => {
    answer = a;
    await expect(proxyRequest(req(), t)).rejects.toMatchObject(want);
  });

  it('does not read an answer of a megabyte', async () => {
    answer = { status: 200, body: JSON.stringify({ output_text: 'x'.repeat(1 << 20) }) };
    await expect(proxyRequest(req(), t)).rejects.toBeInstanceOf(AssistantFormatError);
  });

  it('fails with the connection text when nothing listens', async () => {
    const gone = 'http://127.0.0.1:9/llm/v1';
    await expect(proxyRequest(req({ base: gone, url: `${gone}/responses` }), t)).rejects.toMatchObject({
      code: 'server_unavailable', message: 'Ассистент недоступен. Проверьте соединение и повторите позже.',
    });
  });
});

describe('one exchange with the profile assistant', () => {
  const access = (available = true): AccessRecord => ({
    modes: [{ id: 'server', label: 's', available, reason: null }],
    models: [
      { id: 'chat', label: 'c', api: 'chat_completions', reasoning_efforts: [] },
      { id: 'resp', label: 'r', api: 'responses', reasoning_efforts: [] },
    ],
    default_model: 'chat',
    limits: [],
  });
  const form = { description: 'Продаём станки', sites: ['a.ru'] };
  const lines: Line[] = [{ role: 'user', text: 'Заводам' }];
  const chatAnswer = (content: string) => ({ choices: [{ message: { role: 'assistant', content } }] });

  it('builds both request shapes with the form first, 1500 output tokens and no storing', () => {
    const r = requestBody('responses', 'resp', form, lines) as Record<string, unknown>;
    expect(r).toMatchObject({ model: 'resp', instructions: SYSTEM_TEXT, max_output_tokens: 1500, store: false });
    expect(r.input).toEqual([
      { role: 'user', content: 'Текущие поля формы: {"description":"Продаём станки","client_sites":["a.ru"]}' },
      { role: 'user', content: 'Заводам' },
    ]);
    const c = requestBody('chat_completions', 'chat', form, lines) as { messages: unknown[] };
    expect(c).toMatchObject({ max_tokens: 1500, store: false });
    expect(c.messages[0]).toEqual({ role: 'system', content: SYSTEM_TEXT });
  });

  it.each([
    ['no assistant access', access(false), ''],
    ['a selected model the server does not offer', access(), 'gone'],
  ])('refuses with %s', async (_name, record, model) => {
    const r = await exchange({ t, access: async () => record, model, mode: 'server', post: async () => ({}) }, form, lines);
    expect(r).toEqual({ ok: false, error: 'Ассистент сейчас недоступен: проверьте модель и тариф.' });
  });

  it('reads a fenced answer over the API of the model and refuses prose', async () => {
    const apis: string[] = [];
    const deps = (content: string) => ({
      t, access: async () => access(), model: 'resp', mode: 'server' as const,
      post: async (api: string) => (apis.push(api), { output: [{ type: 'message', content: [{ type: 'output_text', text: content }] }] }),
    });
    const ok = await exchange(deps('```json\n{"reply":"Кому?","description":"Продаём прессы","client_sites":null}\n```'), form, lines);
    expect(ok).toEqual({ ok: true, line: { role: 'assistant', text: 'Кому?', draft: { description: 'Продаём прессы' } } });
    const prose = await exchange(deps('Расскажите подробнее.'), form, lines);
    expect(prose).toEqual({ ok: false, error: 'Ассистент ответил в неожиданном формате. Попробуйте ещё раз.' });
    expect(apis).toEqual(['responses', 'responses']);
    const chat = await exchange({ ...deps(''), model: '', post: async () => chatAnswer('{"reply":"Да"}') }, form, lines);
    expect(chat).toEqual({ ok: true, line: { role: 'assistant', text: 'Да' } });
  });
});
