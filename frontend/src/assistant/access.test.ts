import { describe, expect, it } from 'vitest';
import { ApiError, type Request } from '../api/request';
import { translate } from '../i18n/messages';
import { AccessError, accessErrorText, accessSummary, fetchAccess } from './access';

const t = (key: Parameters<typeof translate>[1], vars?: Record<string, string | number>) => translate('ru', key, vars);

const record = {
  modes: [{ id: 'server', label: 'Ассистент', available: false, reason: 'access_denied' }],
  models: [{ id: 'm1', label: 'M1', api: 'responses', reasoning_efforts: ['low'] }],
  default_model: 'm1',
  limits: [{ resource: 'server_attempts', reserved: 0, label: 'Запросы', used: 1, limit: 10, remaining: 9, resets_at: null }],
};

function answering(answer: () => unknown) {
  const seen: { path: string; headers?: Record<string, string>; timeoutMs?: number }[] = [];
  const request = (async (_m: string, path: string, opts: { headers?: Record<string, string>; timeoutMs?: number }) => {
    seen.push({ path, headers: opts.headers, timeoutMs: opts.timeoutMs });
    return answer();
  }) as unknown as Request;
  return { request, seen };
}

describe('fetchAccess', () => {
  it('asks for the workspace with its header and a 15-second limit', async () => {
    const { request, seen } = answering(() => record);
    const got = await fetchAccess(request, 'ws_beta');
    expect(got.default_model).toBe('m1');
    expect(seen).toEqual([{ path: '/llm/access', headers: { 'X-Kelpwing-Workspace': 'ws_beta' }, timeoutMs: 15_000 }]);
    expect(accessSummary(got, t)).toEqual({ available: false, text: 'Ассистент недоступен: Доступа к ассистенту Kelpwing нет.' });
  });

  it.each([
    ['a 404', () => { throw new ApiError('GET /llm/access → 404', 'http', 404); }, 'Серверу нужно обновление для проверки доступа к ассистенту. Напишите в поддержку.'],
    ['an unreachable server', () => { throw new ApiError('x unreachable', 'unreachable'); }, 'Не удалось проверить доступ к ассистенту: сервер недоступен. Проверьте соединение.'],
    ['an answer that is not JSON', () => { throw new ApiError('not JSON', 'invalid', 200); }, 'Сервер вернул несовместимые данные доступа к ассистенту. Обновите приложение.'],
    ['models without a list', () => ({ ...record, models: {} }), 'Сервер вернул несовместимые данные доступа к ассистенту. Обновите приложение.'],
    ['a model of an unknown API', () => ({ ...record, models: [{ ...record.models[0], api: 'completions' }] }), 'Сервер вернул несовместимые данные доступа к ассистенту. Обновите приложение.'],
    ['a limit without numbers', () => ({ ...record, limits: [{ ...record.limits[0], remaining: '9' }] }), 'Сервер вернул несовместимые данные доступа к ассистенту. Обновите приложение.'],
  ])('fails with its own text on %s', async (_name, answer, text) => {
    const { request } = answering(answer);
    const err = await fetchAccess(request, 'ws_demo').catch((e) => e);
    expect(err).toBeInstanceOf(AccessError);
    expect(accessErrorText(err, t)).toBe(text);
  });

  it('passes other failures on (a 403 is the screen\'s to show)', async () => {
    const { request } = answering(() => { throw new ApiError('GET /llm/access → 403', 'http', 403); });
    const err = await fetchAccess(request, null).catch((e) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect(accessErrorText(err, t)).toBeNull();
  });
});
