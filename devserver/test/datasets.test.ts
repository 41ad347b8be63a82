import { describe, expect, it } from 'vitest';
import { serve, until } from './helpers.ts';

const srv = serve();

describe('conventions', () => {
  it.each([
    ['no token', undefined, 'Нужен вход'],
    ['a wrong token', 'Bearer nope', 'Токен не принят'],
    ['no Bearer', 'dev-token', 'Bearer'],
  ])('refuses %s with 401 and a detail', async (_name, auth, text) => {
    const res = await fetch(`${srv.url}/datasets/ds_1`, { headers: auth ? { authorization: auth } : {} });
    expect(res.status).toBe(401);
    expect(res.headers.get('www-authenticate')).toBe('Bearer');
    const body = await res.json();
    expect(body.detail.code).toBe('session_expired');
    expect(body.detail.message).toContain(text);
  });

  it('refuses an expired token and accepts a fresh one', async () => {
    const mint = async (ttl: number) => (await (await srv.call('POST', '/admin/tokens', { ttl_seconds: ttl })).json()).token;
    const old = await mint(-1);
    const fresh = await mint(60);
    expect((await srv.call('GET', '/datasets/ds_1', undefined, { authorization: `Bearer ${old}` })).status).toBe(401);
    expect((await srv.call('GET', '/datasets/ds_1', undefined, { authorization: `Bearer ${fresh}` })).status).toBe(200);
  });

  it.each([
    ['malformed JSON', 'POST', '/datasets', '{"name":', 400, 'invalid_json'],
    ['a wrong field type', 'POST', '/datasets', { name: 5 }, 422, 'invalid_request'],
    ['an unknown board', 'GET', '/datasets/ds_999', undefined, 404, 'dataset_not_found'],
    ['an unknown path', 'GET', '/nowhere', undefined, 404, 'not_found'],
    ['an unknown operation', 'POST', '/datasets/ds_1/columns', { operation_key: 'horoscope' }, 422, 'unknown_operation'],
    ['deep nesting', 'POST', '/datasets', '['.repeat(100000) + ']'.repeat(100000), 400, 'invalid_json'],
  ])('answers %s with its status and detail', async (_name, method, path, body, status, code) => {
    const res = await srv.call(method, path, body);
    expect(res.status).toBe(status);
    expect((await res.json()).detail.code).toBe(code);
  });

  it('accepts a body-less POST sent with the JSON type', async () => {
    const res = await srv.call('POST', '/datasets/ds_1/cancel');
    expect(res.status).toBe(200);
    expect(await res.json()).toEqual({ cancelled: 0, cells: 0 });
  });

  it('answers a repeated Idempotency-Key with the first answer', async () => {
    const body = { name: 'Повтор', rows: [{ inn: '7701000001' }], columns: ['site'] };
    const headers = { 'idempotency-key': 'abc123' };
    const a = await (await srv.call('POST', '/datasets', body, headers)).json();
    const again = await srv.call('POST', '/datasets', body, headers);
    expect(again.status).toBe(201);
    expect(again.headers.get('idempotent-replayed')).toBe('true');
    expect((await again.json()).id).toBe(a.id);
    const all = await (await srv.call('GET', '/datasets')).json();
    expect(all.filter((d: { name: string }) => d.name === 'Повтор')).toHaveLength(1);
    const other = await srv.call('POST', '/datasets', { ...body, name: 'Другое' }, headers);
    expect(other.status).toBe(422);
  });
});

describe('boards', () => {
  it('serves demo boards of invented companies', async () => {
    const ds = await (await srv.call('GET', '/datasets/ds_1')).json();
    expect(ds.rows).toHaveLength(50);
    const row = ds.rows[0];
    expect(row.row_key).toMatch(/^\d{10}$/);
    expect(row.cells.site.value).toMatch(/\.example$/);
    expect(row.cells.decision_makers.value.executives.length).toBeGreaterThan(0);
    expect(row.cells.company_name.value).toMatch(/^(ООО|АО) «/);
  });

  it('fills a new column over time: pending, running, done', async () => {
    const col = await (await srv.call('POST', '/datasets/ds_2/columns', { operation_key: 'email', label: 'Почта' })).json();
    expect(col).toMatchObject({ key: 'email', label: 'Почта', local_only: false });
    expect(col.queued).toBeGreaterThan(0);
    const seen = new Set<string>();
    await until(async () => {
      const ds = await (await srv.call('GET', '/datasets/ds_2')).json();
      for (const r of ds.rows) seen.add(r.cells.email.status);
      return ds.rows.every((r: { cells: Record<string, { status: string }> }) => r.cells.email.status === 'done');
    });
    expect(seen).toContain('done');
    const jobs = await (await srv.call('GET', '/datasets/ds_2/jobs')).json();
    expect(jobs.find((j: { column_id: string }) => j.column_id === col.id)).toMatchObject({ type: 'fill', status: 'done' });
  });

  it('keys a row without an INN by its ID; operations that need the INN fail on it', async () => {
    const ds = await (await srv.call('POST', '/datasets', {
      name: 'Без ИНН', rows: [{ site: 'https://nowhere.example', company_name: 'ООО «Пример»' }], columns: ['decision_makers'],
    })).json();
    expect(ds.rows[0].row_key).toBe(ds.rows[0].id);
    expect(ds.rows[0].label).toBe('ООО «Пример»');
    const cell = await until(async () => {
      const d = await (await srv.call('GET', `/datasets/${ds.id}`)).json();
      const c = d.rows[0].cells.decision_makers;
      return c.status === 'error' && c;
    });
    expect(cell.error).toEqual({ code: 'inn_missing' });
  });

  it('adds a column to the rows that pass its filters', async () => {
    const ds = await (await srv.call('GET', '/datasets/ds_3')).json();
    const city = ds.rows[0].cells.city.value;
    const col = await (await srv.call('POST', '/datasets/ds_3/columns', {
      operation_key: 'phone', filters: [{ column_key: 'city', op: 'eq', value: city }],
    })).json();
    const after = await (await srv.call('GET', '/datasets/ds_3')).json();
    const statuses = after.rows.map((r: { cells: Record<string, { status: string }> }) => r.cells[col.key].status);
    expect(statuses.filter((s: string) => s === 'empty').length).toBeGreaterThan(0);
    expect(after.rows.filter((r: { cells: Record<string, { value: unknown }> }) => r.cells.city.value === city).length)
      .toBe(statuses.filter((s: string) => s !== 'empty').length);
  });

  it('cancels running jobs; their cells become empty', async () => {
    srv.state.settings.jobStepMs = 10;
    const ds = await (await srv.call('POST', '/datasets', {
      name: 'Отмена', rows: Array.from({ length: 30 }, (_, i) => ({ inn: String(7701000000 + i) })), columns: ['revenue'],
    })).json();
    const res = await (await srv.call('POST', `/datasets/${ds.id}/cancel`, { column_id: null })).json();
    expect(res.cancelled).toBe(1);
    expect(res.cells).toBeGreaterThan(0);
    const after = await (await srv.call('GET', `/datasets/${ds.id}`)).json();
    expect(after.rows.some((r: { cells: Record<string, { status: string }> }) => r.cells.revenue.status === 'empty')).toBe(true);
    expect(after.rows.every((r: { cells: Record<string, { status: string }> }) => ['done', 'empty'].includes(r.cells.revenue.status))).toBe(true);
  });

  it('discovers companies into a new board step by step', async () => {
    const res = await srv.call('POST', '/datasets/discover', { query: 'пекарня', limit: 3 });
    expect(res.status).toBe(201);
    const { dataset, job } = await res.json();
    expect(job).toMatchObject({ type: 'discovery', status: 'running', total: 3 });
    const done = await until(async () => {
      const jobs = await (await srv.call('GET', `/datasets/${dataset.id}/jobs`)).json();
      return jobs[0].status === 'done' && jobs[0];
    });
    expect(done.done).toBe(3);
    const ds = await (await srv.call('GET', `/datasets/${dataset.id}`)).json();
    expect(ds.rows).toHaveLength(3);
    expect(ds.rows.every((r: { label: string }) => r.label.includes('Хлеб'))).toBe(true);
  });

  it('computes lead warmth as a column', async () => {
    await srv.call('PUT', '/icp', { description: 'Ткани и мебель' }, { 'x-kelpwing-workspace': 'ws_demo' });
    const first = await (await srv.call('POST', '/datasets/ds_1/heat', {})).json();
    expect(first.created).toBe(50);
    await until(async () => {
      const ds = await (await srv.call('GET', '/datasets/ds_1')).json();
      return ds.rows.every((r: { cells: Record<string, { status: string }> }) => r.cells.kelpwing.status === 'done');
    });
    const again = await (await srv.call('POST', '/datasets/ds_1/heat', {})).json();
    expect(again).toMatchObject({ created: 0, queued: 0 });
  });

  it('estimates paid work against the quota', async () => {
    const est = await (await srv.call('POST', '/usage/estimate', { operation_keys: ['site', 'inn', 'revenue'], companies: 4 })).json();
    expect(est).toEqual({ platform_upper_bound: 8, can_reserve: true, companies: 4, operations: 2 });
    await srv.call('POST', '/admin/quotas', { enrichments: 3 });
    const low = await (await srv.call('POST', '/usage/estimate', { operation_keys: ['site'], dataset_id: 'ds_2' })).json();
    expect(low.can_reserve).toBe(false);
    const refused = await srv.call('POST', '/datasets/ds_2/columns', { operation_key: 'vk' });
    expect(refused.status).toBe(429);
    expect((await refused.json()).detail.code).toBe('quota_exhausted');
    await srv.call('POST', '/admin/quotas', { enrichments: 100000 });
  });

  it('seeds a board with given cells through the admin path', async () => {
    const rows = [
      { cells: { inn: '7701000001', telegram: 'https://t.me/+Invite', vk: 'https://vk.com/club1' } },
      { cells: { company_name: 'Без ИНН', telegram: null } },
    ];
    const res = await srv.call('POST', '/admin/datasets', { name: 'Импорт', rows });
    expect(res.status).toBe(201);
    const ds = await (await srv.call('GET', `/datasets/${(await res.json()).id}`)).json();
    expect(ds.columns.map((c: { key: string }) => c.key)).toEqual(['inn', 'telegram', 'vk', 'company_name']);
    expect(ds.rows[0].row_key).toBe('7701000001');
    expect(ds.rows[0].cells.telegram).toEqual({ value: 'https://t.me/+Invite', status: 'done', source: 'import', error: null });
    expect(ds.rows[0].cells.company_name).toMatchObject({ value: null, status: 'empty' });
    expect(ds.rows[1].row_key).toBe(ds.rows[1].id);
    expect(ds.rows[1].cells.inn).toMatchObject({ value: null, status: 'empty' });
    expect(ds.rows[1].cells.telegram).toMatchObject({ value: null, status: 'done' });
    const unknown = await srv.call('POST', '/admin/datasets', { rows: [{ cells: { horoscope: 'овен' } }] });
    expect(unknown.status).toBe(422);
  });
});

describe('faults', () => {
  it('answers, then forgets, an injected status', async () => {
    await srv.call('POST', '/admin/faults', { path: '/datasets/ds_1', action: 'status', status: 502, count: 2 });
    expect((await srv.call('GET', '/datasets/ds_1')).status).toBe(502);
    expect((await srv.call('GET', '/datasets/ds_1')).status).toBe(502);
    expect((await srv.call('GET', '/datasets/ds_1')).status).toBe(200);
  });

  it('stalls until reset', async () => {
    await srv.call('POST', '/admin/faults', { path: '/datasets/*', action: 'stall' });
    const stalled = srv.call('GET', '/datasets/ds_1').then(() => 'answered', () => 'cut');
    await new Promise((r) => setTimeout(r, 50));
    await srv.call('DELETE', '/admin/faults');
    expect(await stalled).toBe('cut');
  });

  it('cuts a plain answer in the middle', async () => {
    await srv.call('POST', '/admin/faults', { path: '/datasets/ds_1', method: 'GET', action: 'cut' });
    const res = await srv.call('GET', '/datasets/ds_1');
    expect(res.status).toBe(200);
    await expect(res.text()).rejects.toThrow();
    expect((await srv.call('GET', '/datasets/ds_1')).status).toBe(200);
  });

  it('refuses a malformed rule', async () => {
    const res = await srv.call('POST', '/admin/faults', { path: 'datasets', action: 'explode' });
    expect(res.status).toBe(422);
  });
});
