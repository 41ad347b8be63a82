// What the workspace screen shows before it has a workspace: loading, no workspace at all, or why
// the accounts did not load.
import { describe, expect, it } from 'vitest';
import { ApiError } from '../api/request';
import { translate, type MessageKey } from '../i18n/messages';
import type { Account } from './accounts';
import { loadFailedText, shellState } from './ShellPlaceholder';

const t = (key: MessageKey, vars?: Record<string, string | number>) => translate('ru', key, vars);
const personal: Account = { id: 'personal', type: 'personal', name: 'Личное', role: 'owner', workspaces: [{ id: 'w1', name: 'Мои' }] };
const empty: Account = { ...personal, workspaces: [] };

describe('shellState', () => {
  it.each<[string, Account[] | undefined, unknown, boolean, string]>([
    ['nothing yet', undefined, null, false, 'loading'],
    ['no accounts', [], null, false, 'none'],
    ['accounts without workspaces', [empty], null, false, 'none'],
    ['a workspace, route not settled yet', [personal], null, false, 'loading'],
    ['a workspace on the route', [personal], null, true, 'ready'],
    ['a failure before any list', undefined, new ApiError('x', 'unreachable'), false, 'failed'],
    ['a failed reload of a list already shown', [personal], new ApiError('x', 'unreachable'), true, 'ready'],
  ])('%s: %s', (_name, accounts, error, resolved, want) => {
    expect(shellState(accounts, error, resolved).kind).toBe(want);
  });
});

describe('loadFailedText', () => {
  it.each<[string, unknown, string]>([
    ['no connection', new ApiError('x', 'unreachable'), 'Сервер недоступен. Проверьте соединение.'],
    ['a 500', new ApiError('GET /accounts → 500', 'http', 500),
      'Сервер Kelpwing ответил ошибкой (500). Повторите чуть позже: если ошибка не пройдёт, напишите в поддержку.'],
    ['a 403', new ApiError('GET /accounts → 403', 'http', 403),
      'Для этого действия недостаточно прав. Обратитесь к владельцу или администратору команды.'],
  ])('%s', (_name, error, want) => {
    expect(loadFailedText(error, t)).toBe(want);
  });
});
