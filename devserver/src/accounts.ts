// Accounts, workspaces and what the workspace screen does with boards: rename (naming the version
// it saw), move between workspaces, delete; teams, their usage and invitations. Rights follow the
// account's role: viewers only read, members edit boards, owners and admins (and the owner of a
// personal account) also delete boards and manage workspaces.
import type { FastifyInstance } from 'fastify';
import { randomBytes } from 'node:crypto';
import { z } from 'zod/v4';
import { ApiError, notFound, parseBody } from './http.ts';
import { datasetView, type Account, type Dataset, type Role, type State } from './state.ts';

const WORKSPACE_NAME_MAX = 120;
const BOARD_NAME_MAX = 200;
// What a team's plan allows per period in the stand-in (the usage view shows what is left of it).
const TEAM_ENRICHMENTS = 100_000;
const TEAM_MODEL_ATTEMPTS = 10_000;

const name = (max: number) => z.string().trim().min(1).max(max);

export const canEdit = (a: Account | undefined) => a !== undefined && a.role !== 'viewer';
export const isAdmin = (a: Account | undefined) =>
  a !== undefined && (a.type === 'personal' || a.role === 'owner' || a.role === 'admin');

const forbidden = () =>
  new ApiError(403, 'forbidden', 'Для этого действия недостаточно прав в этом пространстве.');

// The account holding a workspace, or 404 when the user sees no such workspace.
export function workspaceAccount(state: State, workspaceId: string): Account {
  const account = state.accountOf(workspaceId);
  if (!account) throw notFound('workspace', 'Пространство не найдено.');
  return account;
}

// Refuses a change of a board in a workspace where the user may not edit.
export function requireEditor(state: State, workspaceId: string) {
  if (!canEdit(workspaceAccount(state, workspaceId))) throw forbidden();
}

// Refuses a change that names another version than the board's own.
function requireVersion(ds: Dataset, version: number) {
  if (version !== ds.version) {
    throw new ApiError(409, 'dataset_version_conflict', 'Доску успели изменить: обновите её и повторите.', { version: ds.version });
  }
}

function account(state: State, id: string): Account {
  const a = state.accounts.get(id);
  if (!a) throw notFound('account', 'Аккаунт не найден.');
  return a;
}

function newTeam(state: State, teamName: string, role: Role): Account {
  return {
    id: state.ids.next('org'), type: 'team', name: teamName, role,
    workspaces: [{ id: state.ids.next('ws'), name: 'Основное' }],
  };
}

export function registerAccounts(app: FastifyInstance, state: State) {
  app.get('/accounts', async () => [...state.accounts.values()]);

  // Workspaces.

  app.post('/accounts/:id/workspaces', async (req, reply) => {
    const a = account(state, (req.params as { id: string }).id);
    if (!isAdmin(a)) throw forbidden();
    const body = parseBody(z.object({ name: name(WORKSPACE_NAME_MAX) }), req.body);
    const ws = { id: state.ids.next('ws'), name: body.name };
    a.workspaces.push(ws);
    reply.code(201);
    return ws;
  });

  app.patch('/workspaces/:id', async (req) => {
    const { id } = req.params as { id: string };
    const a = workspaceAccount(state, id);
    if (!isAdmin(a)) throw forbidden();
    const body = parseBody(z.object({ name: name(WORKSPACE_NAME_MAX) }), req.body);
    const ws = a.workspaces.find((w) => w.id === id)!;
    ws.name = body.name;
    return ws;
  });

  app.delete('/workspaces/:id', async (req, reply) => {
    const { id } = req.params as { id: string };
    const a = workspaceAccount(state, id);
    if (!isAdmin(a)) throw forbidden();
    if (a.workspaces.length === 1) throw new ApiError(409, 'workspace_last', 'Это последнее пространство аккаунта.');
    if ([...state.datasets.values()].some((d) => d.workspace_id === id)) {
      throw new ApiError(409, 'workspace_has_boards', 'В пространстве есть доски.');
    }
    if ([...state.chats.values()].some((c) => c.workspace_id === id)) {
      throw new ApiError(409, 'workspace_has_chats', 'В пространстве есть чаты.');
    }
    a.workspaces = a.workspaces.filter((w) => w.id !== id);
    reply.code(204);
  });

  // Board changes of the workspace screen.

  app.patch('/datasets/:id', async (req) => {
    const ds = state.dataset((req.params as { id: string }).id);
    requireEditor(state, ds.workspace_id);
    const body = parseBody(z.object({ name: name(BOARD_NAME_MAX), version: z.number().int() }), req.body);
    requireVersion(ds, body.version);
    ds.name = body.name;
    ds.version++;
    state.publish(ds, { type: 'dataset_renamed', name: ds.name });
    return datasetView(ds);
  });

  app.delete('/datasets/:id', async (req, reply) => {
    const ds = state.dataset((req.params as { id: string }).id);
    if (!isAdmin(workspaceAccount(state, ds.workspace_id))) throw forbidden();
    // Its running jobs stop at their next step, when they find the board gone.
    state.datasets.delete(ds.id);
    state.changes.emit('dataset', ds.id);
    reply.code(204);
  });

  app.post('/datasets/:id/move', async (req) => {
    const ds = state.dataset((req.params as { id: string }).id);
    const body = parseBody(z.object({ workspace_id: z.string().max(200), version: z.number().int() }), req.body);
    requireEditor(state, ds.workspace_id);
    requireEditor(state, body.workspace_id);
    if (body.workspace_id === ds.workspace_id) {
      throw new ApiError(409, 'dataset_same_workspace', 'Доска уже в этом пространстве.');
    }
    requireVersion(ds, body.version);
    ds.workspace_id = body.workspace_id;
    ds.version++;
    return datasetView(ds);
  });

  // Teams.

  app.post('/organizations', async (req, reply) => {
    const body = parseBody(z.object({ name: name(WORKSPACE_NAME_MAX) }), req.body);
    const team = newTeam(state, body.name, 'owner');
    state.accounts.set(team.id, team);
    reply.code(201);
    return team;
  });

  app.get('/organizations/:id/usage', async (req) => {
    const a = account(state, (req.params as { id: string }).id);
    if (a.type !== 'team') throw notFound('organization', 'Команда не найдена.');
    if (!canEdit(a)) throw forbidden();
    const limit = (resource: string, label: string, total: number, remaining: number) => {
      const left = Math.min(total, Math.max(0, remaining));
      return { resource, label, limit: total, used: total - left, remaining: left };
    };
    return {
      limits: [
        limit('enrichments', 'Обогащения', TEAM_ENRICHMENTS, state.quotas.enrichments),
        limit('model', 'Запросы к ассистенту', TEAM_MODEL_ATTEMPTS, state.quotas.serverAttempts),
      ],
    };
  });

  const invitation = (token: string) => {
    const inv = state.invitations.get(token);
    if (!inv) throw notFound('invitation', 'Приглашение не найдено.');
    if (inv.accepted) throw new ApiError(410, 'invitation_gone', 'Приглашение уже использовано.');
    return inv;
  };
  const tokenBody = z.object({ token: z.string().max(200) });

  app.post('/invitations/preview', async (req) => {
    const inv = invitation(parseBody(tokenBody, req.body).token);
    return { organization_id: inv.account.id, organization_name: inv.account.name, role: inv.account.role };
  });

  app.post('/invitations/accept', async (req) => {
    const inv = invitation(parseBody(tokenBody, req.body).token);
    inv.accepted = true;
    state.accounts.set(inv.account.id, inv.account);
    return { organization_id: inv.account.id };
  });

  // Loopback-only: an invitation into a new team (for tests and the demo).
  app.post('/admin/invitations', { config: { auth: 'admin' } }, async (req) => {
    const body = parseBody(z.object({
      name: name(WORKSPACE_NAME_MAX).default('Команда по приглашению'),
      role: z.enum(['admin', 'member', 'viewer']).default('member'),
    }), req.body);
    const token = randomBytes(24).toString('base64url');
    state.invitations.set(token, { account: newTeam(state, body.name, body.role), accepted: false });
    return { token };
  });
}
