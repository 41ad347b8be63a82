import { describe, expect, it } from 'vitest';
import { companyByInn } from '../src/demo.ts';
import { serve, until } from './helpers.ts';

const srv = serve();
const ws = (id: string) => ({ 'x-kelpwing-workspace': id });
const json = async (res: Response | Promise<Response>) => (await res).json();

async function board(workspace = 'ws_alpha', inns = ['7701000001', '7701000002', '7701000003']) {
  const res = await srv.call('POST', '/datasets', {
    name: 'Тест', workspace_id: workspace, rows: [...inns.map((inn) => ({ inn })), { company_name: 'Без ИНН' }], columns: ['inn'],
  });
  return (await res.json()).id as string;
}

async function heatDone(id: string) {
  return until(async () => {
    const ds = await json(srv.call('GET', `/datasets/${id}`));
    return ds.rows.every((r: { cells: Record<string, { status: string }> }) => !['pending', 'running'].includes(r.cells.kelpwing?.status ?? 'pending')) && ds;
  });
}

describe('customer profile', () => {
  it('reads an empty profile, saves one and keeps the sites when they are not sent', async () => {
    expect(await json(srv.call('GET', '/icp', undefined, ws('ws_alpha')))).toEqual({ description: '', client_sites: [], updated_at: null, can_edit: true });
    const saved = await json(srv.call('PUT', '/icp', { description: ' Продаём ткани ', client_sites: ['a.ru'] }, ws('ws_alpha')));
    expect(saved).toMatchObject({ description: 'Продаём ткани', client_sites: ['a.ru'], can_edit: true });
    await srv.call('PUT', '/icp', { description: 'Продаём ткани фабрикам' }, ws('ws_alpha'));
    expect(await json(srv.call('GET', '/icp', undefined, ws('ws_alpha')))).toMatchObject({ description: 'Продаём ткани фабрикам', client_sites: ['a.ru'] });
  });

  it.each([
    ['a viewer', 'ws_beta', { description: 'x' }, 403, 'forbidden'],
    ['an unknown workspace', 'ws_nope', { description: 'x' }, 404, 'workspace_not_found'],
    ['a blank description', 'ws_alpha', { description: '  ' }, 422, 'invalid_request'],
    ['4001 characters', 'ws_alpha', { description: 'я'.repeat(4001) }, 422, 'invalid_request'],
    ['21 sites', 'ws_alpha', { description: 'x', client_sites: Array.from({ length: 21 }, (_, i) => `s${i}.ru`) }, 422, 'invalid_request'],
  ])('refuses a save by %s', async (_name, workspace, body, status, code) => {
    const res = await srv.call('PUT', '/icp', body, ws(workspace));
    expect(res.status).toBe(status);
    expect((await res.json()).detail.code).toBe(code);
  });

  it('tells a viewer that the profile cannot be edited', async () => {
    expect(await json(srv.call('GET', '/icp', undefined, ws('ws_beta')))).toMatchObject({ can_edit: false });
  });
});

describe('lead warmth', () => {
  it('refuses to start without a profile', async () => {
    const id = await board('ws_demo', ['7701000009']);
    // The demo workspace may have a profile from another file's run: start from none here.
    srv.state.profiles.delete('ws_demo');
    const res = await srv.call('POST', `/datasets/${id}/heat`, {});
    expect(res.status).toBe(409);
    expect((await res.json()).detail.code).toBe('icp_missing');
    expect(await json(srv.call('GET', `/datasets/${id}/heat`))).toMatchObject({ columns: {}, icp_set: false });
  });

  it('adds the column, fills it the same way for the same profile, and refills after a change', async () => {
    // The first company's industry named in the profile: it fits.
    await srv.call('PUT', '/icp', { description: `Продаём тем, чья отрасль: ${companyByInn('7701000001').industry}` }, ws('ws_alpha'));
    const a = await board();
    const b = await board();
    expect(await json(srv.call('POST', `/datasets/${a}/heat`, {}))).toMatchObject({ created: 4, queued: 4 });
    await srv.call('POST', `/datasets/${b}/heat`, {});
    const [da, db] = [await heatDone(a), await heatDone(b)];
    const scores = (ds: { rows: { cells: Record<string, { value: unknown }> }[] }) => ds.rows.map((r) => r.cells.kelpwing.value);
    expect(scores(da)).toEqual(scores(db));
    expect(da.rows[3].cells.kelpwing).toMatchObject({ status: 'error', error: { code: 'inn_missing' } });

    const heat = await json(srv.call('GET', `/datasets/${a}/heat`));
    expect(heat).toMatchObject({ icp_set: true, pending: 0, unknown: 1, columns: { kelpwing: { refill: 0 } } });
    const row = heat.columns.kelpwing.rows[da.rows[0].id];
    expect(row).toMatchObject({ missing: false, stale: false, feedback: null });
    expect(row.fit).toBeGreaterThan(0);
    expect(row.signals.length).toBeGreaterThan(0);
    expect(await json(srv.call('POST', `/datasets/${a}/heat`, {}))).toMatchObject({ created: 0, queued: 0 });

    await srv.call('PUT', '/icp', { description: 'Продаём мебель' }, ws('ws_alpha'));
    const stale = await json(srv.call('GET', `/datasets/${a}/heat`));
    expect(stale.columns.kelpwing.refill).toBe(3);
    expect(stale.columns.kelpwing.rows[da.rows[0].id].stale).toBe(true);
    expect(await json(srv.call('POST', `/datasets/${a}/heat`, {}))).toMatchObject({ created: 0, queued: 3 });
    await heatDone(a);
    expect((await json(srv.call('GET', `/datasets/${a}/heat`))).columns.kelpwing.refill).toBe(0);
  });

  it('saves feedback, changing the score, and clears it back', async () => {
    await srv.call('PUT', '/icp', { description: 'Продаём ткани' }, ws('ws_alpha'));
    const id = await board();
    await srv.call('POST', `/datasets/${id}/heat`, {});
    const ds = await heatDone(id);
    const row = ds.rows[0];
    const base = row.cells.kelpwing.value;
    const path = `/datasets/${id}/heat/${row.id}/feedback`;
    const saved = await json(srv.call('PUT', path, { answer: 'client' }));
    expect(saved).toMatchObject({ answer: 'client', score: 100, label: 'Горячий' });
    expect((await json(srv.call('GET', `/datasets/${id}`))).rows[0].cells.kelpwing.value).toBe(100);
    expect((await json(srv.call('GET', `/datasets/${id}/heat`))).columns.kelpwing.rows[row.id].feedback).toBe('client');
    const cleared = await json(srv.call('DELETE', path));
    expect(cleared).toMatchObject({ answer: null, score: base });
    expect((await srv.call('PUT', path, { answer: 'maybe' })).status).toBe(422);
    const noCompany = await srv.call('PUT', `/datasets/${id}/heat/${ds.rows[3].id}/feedback`, { answer: 'fit' });
    expect((await noCompany.json()).detail.code).toBe('row_without_company');
  });

  it('refuses a start and feedback to a viewer', async () => {
    const id = srv.state.createDataset({ name: 'Чужая', session_id: null, source: { kind: 'manual' }, workspace_id: 'ws_beta' }).id;
    expect((await srv.call('POST', `/datasets/${id}/heat`, {})).status).toBe(403);
    expect((await srv.call('PUT', `/datasets/${id}/heat/row_1/feedback`, { answer: 'fit' })).status).toBe(403);
  });
});

describe('the scripted model as the profile assistant', () => {
  const ask = async (said: string[], form = { description: '', client_sites: [] as string[] }) => {
    const body = {
      model: 'kelpwing-script',
      messages: [
        { role: 'system', content: 'profile' },
        { role: 'user', content: `Текущие поля формы: ${JSON.stringify(form)}` },
        ...said.map((content) => ({ role: 'user', content })),
      ],
    };
    const res = await json(srv.call('POST', '/llm/v1/chat/completions', body));
    return res.choices[0].message.content as string;
  };

  it('drafts the description from what the user said and the sites it named', async () => {
    expect(JSON.parse(await ask(['Продаём ткани фабрикам']))).toMatchObject({ description: 'Продаём ткани фабрикам.', client_sites: null });
    const second = JSON.parse(await ask(['Продаём ткани фабрикам', 'Наши клиенты: alpha.ru, beta.ru'], { description: 'x', client_sites: ['a.ru'] }));
    expect(second.client_sites).toEqual(['a.ru', 'alpha.ru', 'beta.ru']);
  });

  it.each([
    ['/fence', (t: string) => expect(t).toMatch(/^```json\n\{.*\}\n```$/s)],
    ['/prose', (t: string) => expect(() => JSON.parse(t)).toThrow()],
    ['/huge', (t: string) => expect(t.length).toBeGreaterThan(1 << 20)],
    ['/nested', (t: string) => expect(JSON.parse(t).client_sites[0]).toEqual({ site: { name: 'a.ru' } })],
  ])('answers %s the way tests need', async (word, check) => {
    check(await ask([`Продаём ткани ${word}`]));
  });
});

describe('companies added later', () => {
  it('are scored by themselves on a board with a warmth column', async () => {
    await srv.call('PUT', '/icp', { description: 'Продаём ткани' }, ws('ws_alpha'));
    const id = await board();
    await srv.call('POST', `/datasets/${id}/heat`, {});
    await heatDone(id);
    const before = (await json(srv.call('GET', `/datasets/${id}`))).rows.length;
    await srv.call('POST', `/datasets/${id}/discover`, { query: '', limit: 2 });
    const ds = await until(async () => {
      const d = await heatDone(id);
      return d.rows.length === before + 2 && d;
    });
    const added = ds.rows.slice(before);
    expect(added.every((r: { cells: Record<string, { status: string; value: unknown }> }) => r.cells.kelpwing.status === 'done' && typeof r.cells.kelpwing.value === 'number')).toBe(true);
  });
});
