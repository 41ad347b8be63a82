import { describe, expect, it } from 'vitest';
import { serve } from './helpers.ts';

const srv = serve();

async function newBoard(workspace = 'ws_demo') {
  const res = await srv.call('POST', '/datasets', { workspace_id: workspace, name: 'Импорт', rows: [{ inn: '7707083893' }], columns: ['inn', 'company_name', 'site'] });
  expect(res.status).toBe(201);
  return (await res.json()) as { id: string };
}

const preview = (id: string, content: string) => srv.call('POST', `/datasets/${id}/imports/preview`, { source: 'csv', content });

describe('CSV import of companies', () => {
  it('previews a file: new companies, repeats in the file and ones already on the board', async () => {
    const { id } = await newBoard();
    const res = await preview(id, '\uFEFFinn\r\n7707083893\r\n500100732259\r\n\r\n7736207543\r\n500100732259\r\n');
    expect(res.status).toBe(200);
    expect(await res.json()).toEqual({
      total: 4, to_add: 2, duplicates: 2, errors: [], preview: [{ inn: '500100732259' }, { inn: '7736207543' }],
    });
  });

  it('adds the new companies once, filling the board\'s columns; a second import adds none', async () => {
    const { id } = await newBoard();
    const file = 'inn\n7736207543\n7702070139\n7707083893\n';
    const first = await srv.call('POST', `/datasets/${id}/imports`, { source: 'csv', content: file });
    expect(first.status).toBe(201);
    expect(await first.json()).toEqual({ added: 2, duplicates: 1 });
    const again = await (await srv.call('POST', `/datasets/${id}/imports`, { source: 'csv', content: file })).json();
    expect(again).toEqual({ added: 0, duplicates: 3 });
    const ds = await (await srv.call('GET', `/datasets/${id}`)).json();
    expect(ds.rows.map((r: { row_key: string }) => r.row_key)).toEqual(['7707083893', '7736207543', '7702070139']);
    expect(Object.keys(ds.rows[2].cells).sort()).toEqual(['company_name', 'inn', 'site']);
  });

  it.each([
    ['a header other than inn', 'name\n7707083893\n', [{ line: 1, message: 'Заголовок должен состоять из одной колонки «inn».' }]],
    ['two columns', 'inn;name\n7707083893;x\n', [
      { line: 1, message: 'Заголовок должен состоять из одной колонки «inn».' },
      { line: 2, message: '«7707083893;x» — не ИНН: нужно 10 или 12 цифр.' },
    ]],
    ['INNs of the wrong length and letters', 'inn\n77070838\n77070838931\nабв\n', [
      { line: 2, message: '«77070838» — не ИНН: нужно 10 или 12 цифр.' },
      { line: 3, message: '«77070838931» — не ИНН: нужно 10 или 12 цифр.' },
      { line: 4, message: '«абв» — не ИНН: нужно 10 или 12 цифр.' },
    ]],
    ['an empty file', ' \n', [{ line: 1, message: 'Файл пуст: нужна строка заголовка «inn».' }]],
    ['more than 1000 companies', 'inn\n' + Array.from({ length: 1001 }, (_, i) => String(7700000000 + i)).join('\n'), [
      { line: 0, message: 'В файле 1001 новых компаний, за один раз можно добавить не больше 1000.' },
    ]],
  ])('lists the errors of %s and imports nothing', async (_name, content, errors) => {
    const { id } = await newBoard();
    expect((await (await preview(id, content)).json()).errors).toEqual(errors);
    const res = await srv.call('POST', `/datasets/${id}/imports`, { source: 'csv', content });
    expect(res.status).toBe(422);
    expect((await res.json()).detail).toMatchObject({ code: 'import_invalid', errors });
    expect((await (await srv.call('GET', `/datasets/${id}`)).json()).rows).toHaveLength(1);
  });

  it('caps the listed errors of a file full of them', async () => {
    const { id } = await newBoard();
    const check = await (await preview(id, 'inn\n' + 'x\n'.repeat(80))).json();
    expect(check.errors).toHaveLength(51);
    expect(check.errors[50]).toEqual({ line: 0, message: 'И ещё строк с ошибками: 30.' });
  });

  it.each([
    ['a file over 1 MB', { source: 'csv', content: 'inn\n' + '7'.repeat(1_000_000) }, 422, 'invalid_request'],
    ['another source', { source: 'xlsx', content: 'inn\n' }, 422, 'invalid_request'],
  ])('refuses %s', async (_name, body, status, code) => {
    const { id } = await newBoard();
    const res = await srv.call('POST', `/datasets/${id}/imports/preview`, body);
    expect(res.status).toBe(status);
    expect((await res.json()).detail.code).toBe(code);
  });

  it('counts bytes, not characters, against the 1 MB limit', async () => {
    const { id } = await newBoard();
    const check = await (await preview(id, 'inn\n' + 'я'.repeat(600_000))).json();
    expect(check.errors).toEqual([{ line: 0, message: 'Файл больше 1 МБ.' }]);
  });

  it('lets only editors import', async () => {
    const ds = await (await srv.call('GET', '/workspaces/ws_demo/datasets')).json();
    srv.state.dataset(ds[0].id).workspace_id = 'ws_beta'; // a team where the user only views
    const res = await preview(ds[0].id, 'inn\n7707083893\n');
    expect(res.status).toBe(403);
    srv.state.dataset(ds[0].id).workspace_id = 'ws_demo';
  });
});
