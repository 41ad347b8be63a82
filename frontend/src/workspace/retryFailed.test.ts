import { describe, expect, it } from 'vitest';
import type { Request } from '../api/request';
import { translate } from '../i18n/messages';
import { retryApi, retryFailed, type RetryAnswer } from './retryFailed';

const t = (key: Parameters<typeof translate>[1], vars?: Record<string, string | number>) => translate('ru', key, vars);

// A request function that answers the dry run and the run, and keeps what it was sent.
function fake(dry: RetryAnswer, run: RetryAnswer = { dataset_version: dry.dataset_version, queued: 0 }) {
  const sent: { body: unknown; headers?: Record<string, string>; key?: string }[] = [];
  const request = (async (_method: string, _path: string, opts: { body: { dry_run: boolean }; headers?: Record<string, string>; idempotencyKey?: string }) => {
    sent.push({ body: opts.body, headers: opts.headers, key: opts.idempotencyKey });
    return opts.body.dry_run ? dry : run;
  }) as unknown as Request;
  return { api: retryApi(request), sent };
}

async function flow(dry: RetryAnswer, run?: RetryAnswer) {
  const { api, sent } = fake(dry, run);
  const toasts: string[] = [];
  const confirms: string[] = [];
  let pending: (() => Promise<void>) | null = null;
  await retryFailed({ api, t, toast: (s) => toasts.push(s), confirm: (s, go) => { confirms.push(s); pending = go; } }, 'ds_1', 'ws_demo');
  if (pending) await (pending as () => Promise<void>)();
  return { toasts, confirms, sent };
}

describe('retryFailed', () => {
  it('says there are no failed cells, or nothing to restart when boards were listed', async () => {
    expect((await flow({ dataset_version: 1, retryable: 0, not_restarted: [] })).toasts).toEqual(['Упавших ячеек нет.']);
    const listed = await flow({ dataset_version: 1, retryable: 0, not_restarted: [{ dataset_id: 'ds_1', name: 'A', reason: 'forbidden' }] });
    expect(listed.toasts).toEqual(['Перезапускать нечего.']);
    expect(listed.confirms).toEqual([]);
    expect(listed.sent).toHaveLength(1);
  });

  it('confirms with the count, then runs for the dry run\'s version under a fresh key', async () => {
    const r = await flow(
      { dataset_version: 7, retryable: 3, not_restarted: [] },
      { dataset_version: 7, queued: 2, not_restarted: [{ dataset_id: 'ds_9', name: 'Другая', reason: 'quota_exhausted' }, { dataset_id: 'ds_8', name: 'Чужая', reason: 'forbidden' }] },
    );
    expect(r.confirms).toEqual([
      'Ячеек с ошибкой на этой доске: 3. Они будут заполнены заново, обогащения резервируются как при заполнении колонки.',
    ]);
    expect(r.sent.map((s) => s.body)).toEqual([{ dry_run: true }, { dry_run: false, expected_version: 7 }]);
    expect(r.sent.every((s) => s.headers?.['X-Kelpwing-Workspace'] === 'ws_demo')).toBe(true);
    expect(r.sent[0].key).toBeUndefined();
    expect(r.sent[1].key).toMatch(/^[0-9a-f-]{36}$/);
    expect(r.toasts).toEqual(['Перезапущено: 2. «Другая» — не хватает обогащений; «Чужая» — нет доступа.']);
  });
});
