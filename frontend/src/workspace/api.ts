// The server calls of the workspace screen.
import { ApiError, type Request } from '../api/request';
import { parseAccounts, type Account } from './accounts';

export interface BoardSummary {
  id: string;
  name: string;
  source_kind?: string | null;
  /** How many rows the board has, when the server says. */
  row_count?: number;
  /** When the board last changed (ISO time), when the server says. */
  updated_at?: string | null;
}

/** The boards of a list answer; entries without an id are left out, odd fields read as absent. */
export function parseBoards(body: unknown): BoardSummary[] | null {
  if (!Array.isArray(body)) return null;
  const out: BoardSummary[] = [];
  for (const b of body) {
    if (typeof b !== 'object' || b === null) continue;
    const { id, name, source_kind, row_count, updated_at } = b as Record<string, unknown>;
    if (typeof id !== 'string' || id === '') continue;
    out.push({
      id,
      name: typeof name === 'string' ? name : '',
      source_kind: typeof source_kind === 'string' ? source_kind : null,
      ...(typeof row_count === 'number' && Number.isSafeInteger(row_count) && row_count >= 0 && { row_count }),
      ...(typeof updated_at === 'string' && updated_at.length <= 64 && { updated_at }),
    });
  }
  return out;
}

export interface Board extends BoardSummary {
  version: number;
  workspace_id: string;
}

export interface Usage {
  limits: { resource: string; limit: number; remaining: number }[];
}

export const BOARD_NAME_MAX = 200;
export const WORKSPACE_NAME_MAX = 120;
export const NEW_BOARD_COLUMNS = ['inn', 'company_name', 'site'];

export const workspaceApi = (request: Request) => ({
  accounts: async () => {
    const list = parseAccounts(await request<unknown>('GET', '/accounts'));
    if (!list) throw new ApiError('GET /accounts: not a list', 'invalid');
    return list;
  },
  boards: async (ws: string) => {
    const list = parseBoards(await request<unknown>('GET', `/workspaces/${encodeURIComponent(ws)}/datasets`));
    if (!list) throw new ApiError('GET /workspaces/…/datasets: not a list', 'invalid');
    return list;
  },
  board: (id: string) => request<Board>('GET', `/datasets/${encodeURIComponent(id)}`),
  usage: (org: string) => request<Usage>('GET', `/organizations/${encodeURIComponent(org)}/usage`),
  createBoard: (ws: string, name: string) =>
    request<Board>('POST', '/datasets', { body: { workspace_id: ws, name: name.trim(), rows: [], columns: NEW_BOARD_COLUMNS } }),
  renameBoard: (id: string, name: string, version: number) =>
    request<Board>('PATCH', `/datasets/${encodeURIComponent(id)}`, { body: { name: name.trim(), version } }),
  moveBoard: (id: string, ws: string, version: number) =>
    request<Board>('POST', `/datasets/${encodeURIComponent(id)}/move`, { body: { workspace_id: ws, version } }),
  deleteBoard: (id: string) => request<void>('DELETE', `/datasets/${encodeURIComponent(id)}`),
  createWorkspace: (account: Account, name: string) =>
    request<{ id: string }>('POST', `/accounts/${account.type === 'personal' ? 'personal' : encodeURIComponent(account.id)}/workspaces`, {
      body: { name: name.trim() },
    }),
  renameWorkspace: (ws: string, name: string) => request('PATCH', `/workspaces/${encodeURIComponent(ws)}`, { body: { name: name.trim() } }),
  deleteWorkspace: (ws: string) => request<void>('DELETE', `/workspaces/${encodeURIComponent(ws)}`),
  createTeam: (name: string) => request<Account>('POST', '/organizations', { body: { name: name.trim() } }),
  previewInvitation: (token: string) =>
    request<{ organization_id: string; organization_name?: string }>('POST', '/invitations/preview', { body: { token } }),
  acceptInvitation: (token: string) => request<{ organization_id: string }>('POST', '/invitations/accept', { body: { token } }),
});

/** Workspaces a board of this account may move to: its other workspaces, and for a personal
 * account also those of teams where the user is more than a viewer. */
export function moveTargets(accounts: Account[], account: Account, current: string) {
  const out: { value: string; label: string }[] = [];
  for (const a of accounts) {
    const eligible = a === account || (account.type === 'personal' && a.type === 'team' && a.role !== 'viewer');
    if (!eligible) continue;
    for (const w of a.workspaces) if (w.id !== current) out.push({ value: w.id, label: `${a.name} / ${w.name}` });
  }
  return out;
}
