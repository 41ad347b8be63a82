import { describe, expect, it } from 'vitest';
import { serve } from './helpers.ts';

const srv = serve();
const json = async (res: Response | Promise<Response>) => (await res).json();

async function newBoard(workspace = 'ws_demo', name = 'Тест') {
  const res = await srv.call('POST', '/datasets', { workspace_id: workspace, name, rows: [], columns: ['inn', 'company_name', 'site'] });
  expect(res.status).toBe(201);
  return res.json();
}

describe('accounts and workspaces', () => {
  it('lists the personal account first with the demo boards in its workspace', async () => {
    const accounts = await json(srv.call('GET', '/accounts'));
    expect(accounts.map((a: { id: string; role: string }) => `${a.id}:${a.role}`)).toEqual(
      ['personal:owner', 'org_alpha:admin', 'org_beta:viewer']);
    const boards = await json(srv.call('GET', `/workspaces/${accounts[0].workspaces[0].id}/datasets`));
    expect(boards.length).toBe(3);
  });

  it('creates, renames and deletes a workspace, keeping the last one', async () => {
    const ws = await json(srv.call('POST', '/accounts/org_alpha/workspaces', { name: '  Маркетинг  ' }));
    expect(ws.name).toBe('Маркетинг');
    expect((await json(srv.call('PATCH', `/workspaces/${ws.id}`, { name: 'Реклама' }))).name).toBe('Реклама');
    expect((await srv.call('DELETE', `/workspaces/${ws.id}`)).status).toBe(204);
    const last = await srv.call('DELETE', '/workspaces/ws_alpha');
    expect((await last.json()).detail.code).toBe('workspace_last');
  });

  it.each([
    ['a workspace in a team the user only views', 'POST', '/accounts/org_beta/workspaces', { name: 'x' }, 403, 'forbidden'],
    ['a board in a team the user only views', 'POST', '/datasets', { workspace_id: 'ws_beta', name: 'x' }, 403, 'forbidden'],
    ['a board in an unknown workspace', 'POST', '/datasets', { workspace_id: 'ws_nope', name: 'x' }, 404, 'workspace_not_found'],
    ['a workspace name of 121 characters', 'POST', '/accounts/personal/workspaces', { name: 'я'.repeat(121) }, 422, 'invalid_request'],
    ['a blank workspace name', 'PATCH', '/workspaces/ws_alpha', { name: '   ' }, 422, 'invalid_request'],
    ['usage of a team the user only views', 'GET', '/organizations/org_beta/usage', undefined, 403, 'forbidden'],
    ['usage of the personal account', 'GET', '/organizations/personal/usage', undefined, 404, 'organization_not_found'],
    ['an unknown invitation', 'POST', '/invitations/preview', { token: 'x'.repeat(40) }, 404, 'invitation_not_found'],
  ])('refuses %s', async (_name, method, path, body, status, code) => {
    const res = await srv.call(method, path, body);
    expect(res.status).toBe(status);
    expect((await res.json()).detail.code).toBe(code);
  });

  it('reports a team\'s usage as what is left of its limits', async () => {
    const usage = await json(srv.call('GET', '/organizations/org_alpha/usage'));
    expect(usage.limits.map((l: { resource: string }) => l.resource)).toEqual(['enrichments', 'model']);
    for (const l of usage.limits) expect(l.remaining + l.used).toBe(l.limit);
  });

  it('creates a team with a first workspace and joins another by invitation once', async () => {
    const team = await json(srv.call('POST', '/organizations', { name: 'Гамма' }));
    expect(team).toMatchObject({ type: 'team', role: 'owner', name: 'Гамма' });
    expect(team.workspaces.length).toBe(1);
    const { token } = await json(srv.call('POST', '/admin/invitations', { name: 'Дельта', role: 'member' }));
    expect(await json(srv.call('POST', '/invitations/preview', { token }))).toMatchObject({ organization_name: 'Дельта', role: 'member' });
    const { organization_id } = await json(srv.call('POST', '/invitations/accept', { token }));
    const accounts = await json(srv.call('GET', '/accounts'));
    expect(accounts.some((a: { id: string }) => a.id === organization_id)).toBe(true);
    expect((await srv.call('POST', '/invitations/accept', { token })).status).toBe(410);
  });
});

describe('boards of the workspace screen', () => {
  it('renames a board naming the version it saw, and refuses a stale version', async () => {
    const board = await newBoard();
    expect(board.version).toBe(1);
    const renamed = await json(srv.call('PATCH', `/datasets/${board.id}`, { name: 'Новое имя', version: 1 }));
    expect(renamed).toMatchObject({ name: 'Новое имя', version: 2 });
    const stale = await srv.call('PATCH', `/datasets/${board.id}`, { name: 'Другое', version: 1 });
    expect(stale.status).toBe(409);
    expect((await stale.json()).detail.code).toBe('dataset_version_conflict');
    expect((await json(srv.call('GET', `/datasets/${board.id}`))).name).toBe('Новое имя');
  });

  it.each([
    ['201 characters', 'я'.repeat(201), 422],
    ['200 characters', 'я'.repeat(200), 200],
    ['only blanks', '   ', 422],
  ])('answers a board name of %s with %i', async (_name, name, status) => {
    const board = await newBoard();
    expect((await srv.call('PATCH', `/datasets/${board.id}`, { name, version: board.version })).status).toBe(status);
    if (status !== 200) expect((await json(srv.call('GET', `/datasets/${board.id}`))).name).toBe('Тест');
  });

  it('moves a board to another workspace and lists it there only', async () => {
    const board = await newBoard();
    const moved = await json(srv.call('POST', `/datasets/${board.id}/move`, { workspace_id: 'ws_alpha', version: 1 }));
    expect(moved).toMatchObject({ workspace_id: 'ws_alpha', version: 2 });
    const ids = async (ws: string) => (await json(srv.call('GET', `/workspaces/${ws}/datasets`))).map((b: { id: string }) => b.id);
    expect(await ids('ws_alpha')).toContain(board.id);
    expect(await ids('ws_demo')).not.toContain(board.id);
  });

  it.each([
    ['into the same workspace', 'ws_demo', 1, 409, 'dataset_same_workspace'],
    ['naming an old version', 'ws_alpha', 0, 409, 'dataset_version_conflict'],
    ['into a team the user only views', 'ws_beta', 1, 403, 'forbidden'],
    ['into an unknown workspace', 'ws_nope', 1, 404, 'workspace_not_found'],
  ])('refuses a move %s and leaves the board', async (_name, workspace, version, status, code) => {
    const board = await newBoard();
    const res = await srv.call('POST', `/datasets/${board.id}/move`, { workspace_id: workspace, version });
    expect(res.status).toBe(status);
    expect((await res.json()).detail.code).toBe(code);
    expect(await json(srv.call('GET', `/datasets/${board.id}`))).toMatchObject({ workspace_id: 'ws_demo', version: 1 });
  });

  it('deletes a board', async () => {
    const board = await newBoard();
    expect((await srv.call('DELETE', `/datasets/${board.id}`)).status).toBe(204);
    expect((await srv.call('GET', `/datasets/${board.id}`)).status).toBe(404);
    expect((await srv.call('DELETE', `/datasets/${board.id}`)).status).toBe(404);
  });
});
