// What the workspace screen accepts of the server's account and board lists.
import { describe, expect, it } from 'vitest';
import { parseAccounts } from './accounts';
import { parseBoards } from './api';

describe('parseAccounts', () => {
  it('keeps well-formed accounts, mends odd fields and drops the rest', () => {
    expect(
      parseAccounts([
        { id: 'personal', type: 'personal', name: 'Личное', role: 'owner', workspaces: [{ id: 'w1', name: 'Мои' }, { id: '' }, 'x'] },
        { id: 'org', type: 'team', name: 7, role: 'superuser', workspaces: [{ id: 'w2' }] },
        { id: 'bad', type: 'guild', workspaces: [] },
        { type: 'team', workspaces: [] },
        null,
      ]),
    ).toEqual([
      { id: 'personal', type: 'personal', name: 'Личное', role: 'owner', workspaces: [{ id: 'w1', name: 'Мои' }] },
      { id: 'org', type: 'team', name: '', role: 'viewer', workspaces: [{ id: 'w2', name: '' }] },
    ]);
  });

  it.each([[{ accounts: [] }], ['<html>'], [null]])('reads %j as no list', (body) => {
    expect(parseAccounts(body)).toBeNull();
  });
});

describe('parseBoards', () => {
  it('takes the count and time only when they are what they say', () => {
    expect(
      parseBoards([
        { id: 'b1', name: 'Бетон', row_count: 12, updated_at: '2027-01-03T14:00:00Z', source_kind: 'demo' },
        { id: 'b2', name: null, row_count: -1, updated_at: 5 },
        { id: 'b3', row_count: 1.5, updated_at: 'x'.repeat(100) },
        { name: 'no id' },
      ]),
    ).toEqual([
      { id: 'b1', name: 'Бетон', row_count: 12, updated_at: '2027-01-03T14:00:00Z', source_kind: 'demo' },
      { id: 'b2', name: '', source_kind: null },
      { id: 'b3', name: '', source_kind: null },
    ]);
    expect(parseBoards({})).toBeNull();
  });
});
