import { describe, expect, it } from 'vitest';
import { serve, until } from './helpers.ts';

const srv = serve();

type Board = { id: string; version: number; rows: { cells: Record<string, { status: string; error: { code: string } | null }> }[] };

// A board whose "phone" cells failed because the enrichments ran out while it was filled.
async function failedBoard(): Promise<Board> {
  await srv.call('POST', '/admin/quotas', { enrichments: 0 });
  const ds = await (await srv.call('POST', '/datasets', {
    workspace_id: 'ws_demo', name: 'Ошибки', rows: [{ inn: '7707083893' }, { inn: '7736207543' }], columns: ['inn', 'phone'],
  })).json();
  const board = await until(async () => {
    const d: Board = await (await srv.call('GET', `/datasets/${ds.id}`)).json();
    return d.rows.every((r) => r.cells.phone.status === 'error') && d;
  });
  await srv.call('POST', '/admin/quotas', { enrichments: 1000 });
  return board;
}

const retry = (id: string, body: unknown, workspace = 'ws_demo') =>
  srv.call('POST', `/datasets/${id}/retry-failed`, body, { 'x-kelpwing-workspace': workspace });

describe('retrying failed cells', () => {
  it('counts failed cells in a dry run, then refills them for the version it named', async () => {
    const board = await failedBoard();
    expect(board.rows[0].cells.phone.error).toEqual({ code: 'quota_exhausted' });
    const dry = await (await retry(board.id, { dry_run: true })).json();
    expect(dry).toEqual({ dry_run: true, dataset_version: board.version, failed: 2, retryable: 2, not_restarted: [] });
    // Still failed: a dry run changes nothing.
    const same: Board = await (await srv.call('GET', `/datasets/${board.id}`)).json();
    expect(same.rows.map((r) => r.cells.phone.status)).toEqual(['error', 'error']);

    const res = await (await retry(board.id, { dry_run: false, expected_version: dry.dataset_version })).json();
    expect(res).toMatchObject({ queued: 2, not_restarted: [] });
    await until(async () => {
      const d: Board = await (await srv.call('GET', `/datasets/${board.id}`)).json();
      return d.rows.every((r) => r.cells.phone.status === 'done');
    });
    expect(await (await retry(board.id, { dry_run: true })).json()).toMatchObject({ failed: 0, retryable: 0, not_restarted: [] });
  });

  it('refuses a run for a version the board no longer has', async () => {
    const board = await failedBoard();
    await srv.call('PATCH', `/datasets/${board.id}`, { name: 'Новое имя', version: board.version });
    const res = await retry(board.id, { expected_version: board.version });
    expect(res.status).toBe(409);
    expect((await res.json()).detail.code).toBe('dataset_version_conflict');
  });

  it.each([
    ['too few enrichments left', async () => void (await srv.call('POST', '/admin/quotas', { enrichments: 1 })), 'ws_demo', 'quota_exhausted'],
    ['no right to edit in the caller\'s workspace', async () => {}, 'ws_beta', 'forbidden'],
  ])('lists the board as not restarted when %s, queuing nothing', async (_name, setup, workspace, reason) => {
    const board = await failedBoard();
    await setup();
    const dry = await (await retry(board.id, { dry_run: true }, workspace)).json();
    expect(dry).toMatchObject({ failed: 2, retryable: 0, not_restarted: [{ dataset_id: board.id, name: 'Ошибки', reason }] });
    const res = await (await retry(board.id, { expected_version: dry.dataset_version }, workspace)).json();
    expect(res).toMatchObject({ queued: 0, not_restarted: [{ reason }] });
    const d: Board = await (await srv.call('GET', `/datasets/${board.id}`)).json();
    expect(d.rows.map((r) => r.cells.phone.status)).toEqual(['error', 'error']);
    await srv.call('POST', '/admin/quotas', { enrichments: 1000 });
  });
});
