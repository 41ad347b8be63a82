// Refilling a board's failed cells: a dry run first (nothing to retry ends in a toast), then the
// user's confirmation, then the run for the board version the dry run saw, under a fresh
// idempotency key; the result toast names the boards that were not restarted and why.
import type { Request } from '../api/request';
import type { T } from '../i18n/I18n';

export interface NotRestarted {
  dataset_id: string;
  name: string;
  reason: string;
}

export interface RetryAnswer {
  dataset_version: number;
  retryable?: number;
  queued?: number;
  not_restarted?: NotRestarted[];
}

export const retryApi = (request: Request) => ({
  retry: (board: string, workspace: string, body: { dry_run: boolean; expected_version?: number }, idempotencyKey?: string) =>
    request<RetryAnswer>('POST', `/datasets/${encodeURIComponent(board)}/retry-failed`, {
      body,
      headers: { 'X-Kelpwing-Workspace': workspace },
      idempotencyKey,
    }),
});

/** "Перезапущено: N." followed by each board not restarted with its reason. */
export function retryResultText(answer: RetryAnswer, t: T): string {
  const skipped = (answer.not_restarted ?? []).map((b) =>
    t('retry.notRestarted', { name: b.name, reason: t(b.reason === 'quota_exhausted' ? 'retry.quota' : 'retry.forbidden') }),
  );
  const done = t('retry.done', { queued: answer.queued ?? 0 });
  return skipped.length ? `${done} ${skipped.join('; ')}.` : done;
}

export interface RetryDeps {
  api: ReturnType<typeof retryApi>;
  t: T;
  toast(text: string): void;
  /** Asks the user; `run` goes on only when confirmed (its failure shows where the dialog is). */
  confirm(text: string, run: () => Promise<void>): void;
}

export async function retryFailed(deps: RetryDeps, board: string, workspace: string): Promise<void> {
  const { api, t, toast, confirm } = deps;
  const dry = await api.retry(board, workspace, { dry_run: true });
  const count = dry.retryable ?? 0;
  if (count <= 0) {
    toast(t((dry.not_restarted ?? []).length ? 'retry.nothing' : 'retry.noFailed'));
    return;
  }
  confirm(t('retry.confirm', { count }), async () => {
    const done = await api.retry(board, workspace, { dry_run: false, expected_version: dry.dataset_version }, crypto.randomUUID());
    toast(retryResultText(done, t));
  });
}
