// Refilling a board's failed cells. A dry run counts the cells that failed and names the board's
// version; the real run (naming that version) sets them back to pending and fills them again,
// reserving enrichments as filling a column does. A board that cannot be restarted (too few
// enrichments left, no right to edit in the caller's workspace) is listed with its reason
// instead, and nothing of it is queued.
import type { FastifyInstance, FastifyRequest } from 'fastify';
import { z } from 'zod/v4';
import { canEdit } from './accounts.ts';
import { startFill } from './datasets.ts';
import { ApiError, parseBody } from './http.ts';
import { operations } from './operations.ts';
import { pendingCell, type Dataset, type Row, type State } from './state.ts';

const retryBody = z.object({
  dry_run: z.boolean().default(false),
  expected_version: z.number().int().optional(),
});

export interface NotRestarted {
  dataset_id: string;
  name: string;
  reason: 'quota_exhausted' | 'forbidden';
}

// The failed cells of a board, by column key.
export function failedCells(ds: Dataset): Map<string, Row[]> {
  const out = new Map<string, Row[]>();
  for (const col of ds.columns) {
    const rows = ds.rows.filter((r) => r.cells[col.key]?.status === 'error');
    if (rows.length) out.set(col.key, rows);
  }
  return out;
}

const workspaceHeader = (req: FastifyRequest) => {
  const h = req.headers['x-kelpwing-workspace'];
  return typeof h === 'string' && h !== '' ? h : null;
};

export function registerRetry(app: FastifyInstance, state: State) {
  app.post('/datasets/:id/retry-failed', async (req) => {
    const ds = state.dataset((req.params as { id: string }).id);
    const body = parseBody(retryBody, req.body);
    const failed = failedCells(ds);
    const cells = [...failed.values()].reduce((n, rows) => n + rows.length, 0);
    const paid = [...failed.entries()]
      .filter(([key]) => operations.get(ds.columns.find((c) => c.key === key)!.operation_key)?.paid)
      .reduce((n, [, rows]) => n + rows.length, 0);

    // The caller works in the workspace its header names (else the board's own).
    const ws = workspaceHeader(req) ?? ds.workspace_id;
    const account = state.accountOf(ws);
    let reason: NotRestarted['reason'] | null = null;
    if (ws !== ds.workspace_id || !canEdit(account)) reason = 'forbidden';
    else if (paid > state.quotas.enrichments) reason = 'quota_exhausted';
    const not_restarted: NotRestarted[] = cells && reason ? [{ dataset_id: ds.id, name: ds.name, reason }] : [];
    const retryable = reason ? 0 : cells;

    if (body.dry_run) return { dry_run: true, dataset_version: ds.version, failed: cells, retryable, not_restarted };
    if (body.expected_version !== undefined && body.expected_version !== ds.version) {
      throw new ApiError(409, 'dataset_version_conflict', 'Доску успели изменить: обновите её и повторите.', { version: ds.version });
    }
    if (retryable) {
      for (const [key, rows] of failed) {
        for (const r of rows) r.cells[key] = pendingCell();
        startFill(state, ds, ds.columns.find((c) => c.key === key)!, rows);
      }
      state.changes.emit('dataset', ds.id);
    }
    return { dry_run: false, dataset_version: ds.version, queued: retryable, not_restarted };
  });
}
