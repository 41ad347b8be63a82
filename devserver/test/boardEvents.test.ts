import { describe, expect, it } from 'vitest';
import { collect, readSse, serve, until } from './helpers.ts';

const srv = serve();

type Ev = Record<string, unknown>;

// Opens a board's stream and gathers its events in the background.
async function follow(id: string) {
  const ctl = new AbortController();
  const res = await srv.call('GET', `/datasets/${id}/events`, undefined, {});
  expect(res.status).toBe(200);
  expect(res.headers.get('content-type')).toContain('text/event-stream');
  const events: Ev[] = [];
  let ended = false;
  void (async () => {
    for await (const e of readSse(res)) events.push(JSON.parse(e.data));
    ended = true;
  })();
  await until(() => srv.state.boardEvents.listenerCount(id) > 0);
  return { events, ended: () => ended, stop: () => ctl.abort(), res };
}

// A board whose cells are all filled, so no job of its own sends events.
const board = async (rows = 3) => {
  const res = await srv.call('POST', '/admin/datasets', { name: 'Поток', rows: Array.from({ length: rows }, (_, i) => ({ cells: { inn: `77010000${10 + i}`, company_name: `ООО «${i}»` } })) });
  return (await res.json()) as { id: string; rows: { id: string }[]; columns: { id: string; key: string }[] };
};

describe('board live stream', () => {
  it('sends the column and every cell of a fill job as it goes: running, then done', async () => {
    const ds = await board(2);
    const s = await follow(ds.id);
    const col = await (await srv.call('POST', `/datasets/${ds.id}/columns`, { operation_key: 'city' })).json();
    await until(() => s.events.filter((e) => e.status === 'done' && e.column_key === 'city').length === 2);
    expect(s.events[0]).toMatchObject({ type: 'column', column: { id: col.id, key: 'city', operation_key: 'city' } });
    const cells = s.events.filter((e) => e.type === 'cell' && e.row_id === ds.rows[0].id).map((e) => e.status);
    expect(cells).toEqual(['running', 'done']);
    expect(s.events.find((e) => e.status === 'done')).toMatchObject({ type: 'cell', source: '2gis', error: null });
    expect(typeof s.events.find((e) => e.status === 'done')!.value).toBe('string');
  });

  it('sends renames, deletions and views', async () => {
    const ds = await board(3);
    const s = await follow(ds.id);
    const col = ds.columns[1];
    expect((await srv.call('PATCH', `/datasets/${ds.id}/columns/${col.id}`, { label: '  Название ' })).status).toBe(200);
    expect((await srv.call('PATCH', `/datasets/${ds.id}`, { name: 'Новое имя', version: 1 })).status).toBe(200);
    const del = await srv.call('POST', `/datasets/${ds.id}/rows/delete`, { row_ids: [ds.rows[0].id, ds.rows[2].id, 'row_none'] });
    expect(await del.json()).toEqual({ deleted: 2 });
    const spec = { filters: [{ column_key: 'company_name', op: 'contains', value: 'ООО' }], sort: [], hidden_columns: [] };
    expect((await srv.call('POST', `/datasets/${ds.id}/view`, { spec })).status).toBe(200);
    expect((await srv.call('DELETE', `/datasets/${ds.id}/columns/${col.id}`)).status).toBe(204);
    await until(() => s.events.length >= 6);
    expect(s.events).toMatchObject([
      { type: 'column', column: { id: col.id, label: 'Название' } },
      { type: 'dataset_renamed', name: 'Новое имя' },
      { type: 'row_deleted', row_id: ds.rows[0].id },
      { type: 'row_deleted', row_id: ds.rows[2].id },
      { type: 'view', spec },
      { type: 'column_deleted', column_id: col.id },
    ]);
    const after = await (await srv.call('GET', `/datasets/${ds.id}`)).json();
    expect(after.rows.map((r: { id: string }) => r.id)).toEqual([ds.rows[1].id]);
  });

  it.each([
    ['no ids', { row_ids: [] }],
    ['1001 ids', { row_ids: Array.from({ length: 1001 }, (_, i) => `r${i}`) }],
  ])('refuses deleting rows with %s', async (_name, body) => {
    expect((await srv.call('POST', '/datasets/ds_1/rows/delete', body)).status).toBe(422);
  });

  it('is cut by a fault rule after the given number of events', async () => {
    const ds = await board(1);
    await srv.call('POST', '/admin/faults', { path: `/datasets/${ds.id}/events`, action: 'cut', after_events: 2 });
    const s = await follow(ds.id);
    await srv.call('POST', `/admin/datasets/${ds.id}/events`, { events: [{ type: 'a' }, { type: 'b' }, { type: 'c' }, { type: 'd' }] });
    await until(() => s.ended());
    expect(s.events).toEqual([{ type: 'a' }, { type: 'b' }]);
    await until(() => srv.state.boardEvents.listenerCount(ds.id) === 0);
  });

  it('passes broken lines and bursts from the admin path, and ends when told', async () => {
    const ds = await board(4);
    const res = await srv.call('GET', `/datasets/${ds.id}/events`);
    await until(() => srv.state.boardEvents.listenerCount(ds.id) > 0);
    await srv.call('POST', `/admin/datasets/${ds.id}/events`, { raw: ['{not json'] });
    await srv.call('POST', `/admin/datasets/${ds.id}/events`, { burst: { column_key: 'company_name', count: 500, per_second: 5000 } });
    const raw: string[] = [];
    for await (const e of readSse(res)) {
      raw.push(e.data);
      if (raw.length === 501) break;
    }
    expect(raw[0]).toBe('{not json');
    const last = JSON.parse(raw[500]);
    expect(last).toMatchObject({ type: 'cell', column_key: 'company_name', value: 499, status: 'done' });
    const after = await (await srv.call('GET', `/datasets/${ds.id}`)).json();
    expect(after.rows[499 % 4].cells.company_name.value).toBe(499);
  });
});

describe('saved views', () => {
  it('lists, creates, updates, renames and deletes', async () => {
    const ds = await board(1);
    const base = `/datasets/${ds.id}/views`;
    expect(await (await srv.call('GET', base)).json()).toEqual([]);
    const made = await srv.call('POST', base, { name: 'Крупные', spec: { sort: [{ column_key: 'revenue', dir: 'desc' }] } });
    expect(made.status).toBe(201);
    const view = await made.json();
    expect(view).toMatchObject({ name: 'Крупные', spec: { filters: [], sort: [{ column_key: 'revenue', dir: 'desc' }], hidden_columns: [] } });
    const spec = { filters: [{ column_key: 'city', op: 'eq', value: 'Казань' }], sort: [], hidden_columns: ['inn'] };
    expect((await srv.call('PUT', `${base}/${view.id}`, { spec })).status).toBe(200);
    expect((await srv.call('PUT', `${base}/${view.id}`, { name: 'Казань' })).status).toBe(200);
    expect(await (await srv.call('GET', base)).json()).toEqual([{ id: view.id, name: 'Казань', spec }]);
    expect((await srv.call('PUT', `${base}/view_none`, { name: 'x' })).status).toBe(404);
    expect((await srv.call('POST', base, { name: ' ', spec: {} })).status).toBe(422);
    expect((await srv.call('POST', base, { name: 'x', spec: { sort: [{ column_key: 'a', dir: 'up' }] } })).status).toBe(422);
    expect((await srv.call('DELETE', `${base}/${view.id}`)).status).toBe(204);
    expect(await (await srv.call('GET', base)).json()).toEqual([]);
  });
});

describe('generated boards', () => {
  it('makes a board of many columns with a cell nested 10,000 deep that the board answer carries', async () => {
    const res = await srv.call('POST', '/admin/datasets/generate', { rows: 3, extra_columns: 88, deep: 10_000 });
    const made = await res.json();
    expect(made).toMatchObject({ columns: 100, rows: 3 });
    const ds = await (await srv.call('GET', `/datasets/${made.id}`)).json();
    let v = ds.rows[0].cells.extra_1.value;
    let depth = 0;
    while (Array.isArray(v)) {
      v = v[0];
      depth++;
    }
    expect([depth, v]).toEqual([10_000, 'дно']);
    expect(ds.columns.map((c: { value_type: string }) => c.value_type).slice(12, 15)).toEqual(['text', 'number', 'boolean']);
  });

  it('answers a board past 20,000 rows as a stream that reads as the same JSON', async () => {
    const res = await srv.call('POST', '/admin/datasets/generate', { rows: 25_001, extra_columns: 1 });
    const made = await res.json();
    expect(made).toMatchObject({ rows: 25_001 });
    const got = await srv.call('GET', `/datasets/${made.id}`);
    expect(got.headers.get('content-type')).toMatch(/^application\/json/);
    const ds = await got.json();
    expect(ds.id).toBe(made.id);
    expect(ds.columns).toHaveLength(13);
    expect(ds.rows).toHaveLength(25_001);
    expect(new Set(ds.rows.map((r: { id: string }) => r.id)).size).toBe(25_001);
    expect(ds.rows[25_000].cells.inn.value).toBe(ds.rows[25_000].row_key);
  });
});

void collect;
