import { describe, expect, it } from 'vitest';
import type { Route } from '../routing/route';
import { resolveRoute, type Account } from './accounts';

const accounts: Account[] = [
  { id: 'org_a', type: 'team', name: 'A', role: 'admin', workspaces: [{ id: 'wa', name: 'A1' }] },
  { id: 'personal', type: 'personal', name: 'Я', role: 'owner', workspaces: [{ id: 'wp', name: 'P1' }, { id: 'wp2', name: 'P2' }] },
  { id: 'org_v', type: 'team', name: 'V', role: 'viewer', workspaces: [{ id: 'wv', name: 'V1' }] },
];
const ws = (workspace: string, rest: Partial<Extract<Route, { kind: 'workspace' }>> = {}): Route => ({
  kind: 'workspace', workspace, tab: 'boards', ...rest,
});

describe('resolveRoute', () => {
  it.each<[string, Route, Route | null]>([
    ['home goes to the personal account', { kind: 'home' }, ws('wp')],
    ['a lost workspace goes to the personal account', ws('gone', { board: 'b1' }), ws('wp')],
    ['a known board stays', ws('wp2', { board: 'b1' }), ws('wp2', { board: 'b1' })],
    ['team tab of a viewer becomes boards', ws('wv', { tab: 'team' }), ws('wv')],
    ['team tab of an admin stays', ws('wa', { tab: 'team' }), ws('wa', { tab: 'team' })],
    ['chats fall back to boards', ws('wa', { tab: 'chats' }), ws('wa')],
    ['the assistant flag stays on the client tab', ws('wa', { tab: 'client', assistant: true }), ws('wa', { tab: 'client', assistant: true })],
    ['settings stay', { kind: 'settings', section: 'assistant' }, { kind: 'settings', section: 'assistant' }],
    ['legacy personal owner with a board', { kind: 'legacy', owner: 'personal:u1', rest: 'b9' }, ws('wp', { board: 'b9' })],
    ['legacy team with an old tab name', { kind: 'legacy', owner: 'org_a', rest: 'members' }, ws('wa', { tab: 'team' })],
    ['legacy old tab the account lacks', { kind: 'legacy', owner: 'org_v', rest: 'members' }, ws('wv')],
    ['legacy unknown owner', { kind: 'legacy', owner: 'org_x', rest: '' }, ws('wp')],
  ])('%s', (_name, route, want) => {
    expect(resolveRoute(route, accounts)).toEqual(want);
  });

  it('has nowhere to go without accounts', () => {
    expect(resolveRoute({ kind: 'home' }, [])).toBeNull();
  });
});
