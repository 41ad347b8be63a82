import { describe, expect, it } from 'vitest';
import { translate } from '../i18n/messages';
import type { T } from '../i18n/I18n';
import type { Account } from '../workspace/accounts';
import {
  agentRowText, appName, appScopes, appWorkspace, connectWorkspace, effortFor, grelkinLine, localDateTime,
  parseConnectedApps, parseGrelkin, parseStatuses, type AgentLinkStatus,
} from './logic';

const ru: T = (key, vars) => translate('ru', key, vars);
const en: T = (key, vars) => translate('en', key, vars);

const models = [
  { id: 'plain', label: 'Plain', api: 'chat_completions' as const, reasoning_efforts: [] },
  { id: 'deep', label: 'Deep', api: 'responses' as const, reasoning_efforts: ['low', 'medium', 'high'] },
  { id: 'mid', label: 'Mid', api: 'responses' as const, reasoning_efforts: ['low', 'medium'] },
];

describe('effortFor', () => {
  it.each([
    ['a model without efforts resets the effort', 'plain', 'high', ''],
    ['a model without the chosen effort resets it', 'mid', 'high', ''],
    ['a model with the chosen effort keeps it', 'mid', 'medium', 'medium'],
    ['an unknown model resets it', 'gone', 'low', ''],
    ['the default stays the default', 'deep', '', ''],
  ])('%s', (_name, model, effort, want) => {
    expect(effortFor(models, model, effort)).toBe(want);
  });
});

const agent = (over: Partial<AgentLinkStatus>): AgentLinkStatus => ({
  kind: 'codex', label: 'Codex', cli: '/usr/bin/codex', server: true, grelkin: true, kelpwing: true, ...over,
});

describe('agentRowText', () => {
  it.each<[string, Partial<AgentLinkStatus>, string]>([
    ['no program', { cli: '', server: false, grelkin: false }, 'Codex не найден на этом компьютере.'],
    ['no program, even with the rest registered', { cli: '' }, 'Codex не найден на этом компьютере.'],
    ['everything in place', {}, 'Всё подключено.'],
    ['nothing connected', { server: false, grelkin: false, kelpwing: false }, 'Не хватает: сервер kelpwing, grelkin, скилл kelpwing.'],
    ['only the skill missing', { kelpwing: false }, 'Не хватает: скилл kelpwing.'],
    ['server and skill missing', { server: false, kelpwing: false }, 'Не хватает: сервер kelpwing, скилл kelpwing.'],
  ])('%s', (_name, over, want) => {
    expect(agentRowText(agent(over), ru)).toBe(want);
  });

  it('reads in English too', () => {
    expect(agentRowText(agent({ label: 'Claude Code', cli: '' }), en)).toBe('Claude Code was not found on this computer.');
  });

  it('keeps an odd list to its shape', () => {
    const list = parseStatuses([{ kind: 'claude', label: 'Claude Code', cli: 7, server: 'yes', grelkin: true }, null, 'x', { label: 'no kind' }]);
    expect(list).toEqual([{ kind: 'claude', label: 'Claude Code', cli: '', server: false, grelkin: true, kelpwing: false }]);
    expect(parseStatuses({ kind: 'claude' })).toEqual([]);
  });
});

describe('grelkinLine', () => {
  it.each<[string, unknown, string, boolean]>([
    ['a failed check', { installed: true, version: 'v0.3.0', error: 'нет сети' }, 'Не удалось обновить grelkin. Программы пока работают со старой версией.', true],
    ['a running check', { installed: true, version: 'v0.3.0', checking: true }, 'Проверяем версию grelkin…', false],
    ['an update', { installed: true, version: 'v0.4.0', updated_from: 'v0.3.0' }, 'grelkin обновлён до v0.4.0.', false],
    ['the pinned version', { installed: true, version: 'v0.4.0' }, 'grelkin v0.4.0.', false],
    ['not installed', { installed: false }, 'grelkin не установлен: он установится при подключении программы.', false],
    ['nothing sensible', 'garbage', 'grelkin не установлен: он установится при подключении программы.', false],
  ])('%s', (_name, state, text, retry) => {
    expect(grelkinLine(parseGrelkin(state), ru)).toMatchObject({ text, retry });
  });
});

describe('connectWorkspace', () => {
  const acc = (id: string, type: Account['type'], ws: string[]): Account => ({
    id, type, name: id, role: 'owner', workspaces: ws.map((w) => ({ id: w, name: w })),
  });
  it.each<[string, string | null, Account[], string | null]>([
    ['the current workspace', 'ws_team', [acc('personal', 'personal', ['ws_me'])], 'ws_team'],
    ['else the personal account first', null, [acc('org', 'team', ['ws_team']), acc('personal', 'personal', ['ws_me', 'ws_2'])], 'ws_me'],
    ['else the first account', null, [acc('org', 'team', ['ws_team']), acc('personal', 'personal', [])], 'ws_team'],
    ['none at all', null, [], null],
  ])('%s', (_name, current, accounts, want) => {
    expect(connectWorkspace(current, accounts)).toBe(want);
  });
});

describe('connected applications', () => {
  const [app] = parseConnectedApps([
    {
      client_id: 'https://claude.ai/oauth/mcp-client', client_name: 'Claude', workspace: { type: 'all' },
      scopes: ['read', 'write', 'offline_access'], connected_at: '2026-12-01T09:30:00Z', last_used_at: 'not a date',
    },
  ])!;

  it.each<[string, Record<string, unknown>, string]>([
    ['its name with the host of an https id', {}, 'Claude (claude.ai)'],
    ['an unnamed one', { client_name: '  ' }, 'Приложение без названия (claude.ai)'],
    ['a plain id adds no host', { client_id: 'cli_7f3a' }, 'Claude'],
    ['an http id adds no host', { client_id: 'http://evil.example/x' }, 'Claude'],
  ])('shows %s', (_name, over, want) => {
    expect(appName({ ...app, ...over }, ru)).toBe(want);
  });

  it.each<[{ type: string; name: string }, string]>([
    [{ type: 'all', name: '' }, 'Весь аккаунт и команды'],
    [{ type: 'personal', name: '' }, 'Личное'],
    [{ type: 'team', name: 'Отдел продаж' }, 'Отдел продаж'],
    [{ type: 'team', name: '' }, 'Команда'],
  ])('names the workspace %o as %s', (workspace, want) => {
    expect(appWorkspace({ ...app, workspace }, ru)).toBe(want);
  });

  it('names the scopes it knows and keeps the others', () => {
    expect(appScopes(app, ru)).toBe('Чтение, Изменение, offline_access');
    expect(appScopes(app, en)).toBe('Read, Change, offline_access');
  });

  it('shows valid times only', () => {
    expect(localDateTime(app.connected_at, 'ru')).toMatch(/2026/);
    expect(localDateTime(app.last_used_at, 'ru')).toBe('');
    expect(localDateTime('', 'ru')).toBe('');
  });

  it('keeps the list to its shape', () => {
    expect(parseConnectedApps({ detail: 'x' })).toBeNull();
    expect(parseConnectedApps([{ client_name: 'no id' }, 5, { client_id: 'a', scopes: 'read', workspace: 'x' }])).toEqual([
      { client_id: 'a', client_name: '', workspace: { type: '', name: '' }, scopes: [], connected_at: '', last_used_at: '' },
    ]);
  });
});
