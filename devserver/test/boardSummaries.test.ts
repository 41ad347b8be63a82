// The board list's summaries: each board's row count and the time of its last change.
import { describe, expect, it } from 'vitest';
import { serve } from './helpers.ts';

const srv = serve();
const json = async (res: Response | Promise<Response>) => (await res).json();

async function summary(id: string, ws = 'ws_demo') {
  const list = await json(srv.call('GET', `/workspaces/${ws}/datasets`));
  return list.find((b: { id: string }) => b.id === id) as { row_count: number; updated_at: string } | undefined;
}

const later = () => srv.call('POST', '/admin/clock', { advance_seconds: 60 });

// The last change once the board's background work (the import's fill job writes cells) is done:
// the same time read twice, 100 ms apart.
async function settled(id: string): Promise<string> {
  let last = (await summary(id))!.updated_at;
  for (let i = 0; i < 100; i++) {
    await new Promise((r) => setTimeout(r, 100));
    const now = (await summary(id))!.updated_at;
    if (now === last) return now;
    last = now;
  }
  return last;
}

describe('board summaries', () => {
  it('count the rows and move the last change with every write to the board, not with reads', async () => {
    const board = await json(srv.call('POST', '/datasets', { workspace_id: 'ws_demo', name: 'Сводка', rows: [], columns: ['inn'] }));
    const created = await summary(board.id);
    expect(created).toMatchObject({ row_count: 0 });
    expect(Date.parse(created!.updated_at)).not.toBeNaN();

    const steps: [string, () => Promise<Response>, number][] = [
      ['an import', () => srv.call('POST', `/datasets/${board.id}/imports`, { source: 'csv', content: 'inn\n7707083893\n7736207543\n' }), 2],
      ['a rename', async () => srv.call('PATCH', `/datasets/${board.id}`, { name: 'Сводка 2', version: (await json(srv.call('GET', `/datasets/${board.id}`))).version }), 2],
      ['deleting a row', async () => srv.call('POST', `/datasets/${board.id}/rows/delete`, { row_ids: [(await json(srv.call('GET', `/datasets/${board.id}`))).rows[0].id] }), 1],
    ];
    let before = created!.updated_at;
    for (const [what, write, rows] of steps) {
      await later();
      const res = await write();
      expect(res.status, what).toBeLessThan(300);
      const now = await summary(board.id);
      expect(now!.row_count, what).toBe(rows);
      expect(Date.parse(now!.updated_at), what).toBeGreaterThan(Date.parse(before));
      before = now!.updated_at;
    }
    before = await settled(board.id);
    await later();
    await srv.call('GET', `/datasets/${board.id}`);
    expect((await summary(board.id))!.updated_at).toBe(before);
    // A refused write changes nothing.
    expect((await srv.call('PATCH', `/datasets/${board.id}`, { name: 'x', version: 999 })).status).toBe(409);
    expect((await summary(board.id))!.updated_at).toBe(before);
  });
});
