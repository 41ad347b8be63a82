// The assistant's access record of a workspace (GET /llm/access with X-Kelpwing-Workspace): the
// turn modes and whether each is available there, the models of the model proxy, and the limits
// left. The record follows the workspace: in a team where the user only views, the modes are
// unavailable with the reason "access_denied", and a team's limits are the team's.
import type { FastifyInstance } from 'fastify';
import { canEdit, workspaceAccount } from './accounts.ts';
import { DEFAULT_MODEL, MODELS } from './model/openai.ts';
import type { State } from './state.ts';

const MODE_LABELS: Record<string, string> = {
  server: 'Ассистент Kelpwing',
  byok: 'Своя модель (BYOK)',
  acp: 'Внешний агент',
};

export function registerAccess(app: FastifyInstance, state: State) {
  app.get('/llm/access', async (req) => {
    const h = req.headers['x-kelpwing-workspace'];
    const account = typeof h === 'string' && h !== '' ? workspaceAccount(state, h) : state.accounts.get('personal');
    const allowed = canEdit(account);
    const reason = allowed ? null : 'access_denied';
    const team = account?.type === 'team';
    const limit = (resource: string, label: string, total: number, remaining: number) => {
      const left = Math.min(total, Math.max(0, remaining));
      return { resource, reserved: 0, label, used: total - left, limit: total, remaining: left, resets_at: null };
    };
    return {
      workspace_id: typeof h === 'string' ? h : null,
      modes: Object.entries(MODE_LABELS).map(([id, label]) => ({ id, label, available: allowed, reason })),
      models: MODELS.map((m) => ({ id: m.id, label: m.id, api: m.api, reasoning_efforts: m.reasoning_efforts })),
      default_model: DEFAULT_MODEL,
      limits: [
        limit('server_attempts', team ? 'Запросы к ассистенту (команда)' : 'Запросы к ассистенту', 10_000, state.quotas.serverAttempts),
        limit('byok_attempts', 'Запросы со своим ключом', 10_000, state.quotas.byokAttempts),
      ],
    };
  });
}
