// The board actions that change its rows: import companies from a CSV file, and refill the
// cells that failed. Shown to editors on the board list and on an open board.
import { lazy, Suspense, useState } from 'react';
import { errorText } from '../api/errors';
import { useI18n } from '../i18n/I18n';
import { useSession } from '../session/SessionProvider';
import { useFeedback } from '../ui/Feedback';
import { retryApi, retryFailed } from './retryFailed';
import type { useAction } from './useAction';

const ImportCompanies = lazy(() => import('../importCsv/ImportCompanies').then((m) => ({ default: m.ImportCompanies })));

export function BoardTools({ board, workspace, action }: { board: string; workspace: string; action: ReturnType<typeof useAction> }) {
  const { t } = useI18n();
  const { request } = useSession();
  const { toast, confirm } = useFeedback();
  const [importing, setImporting] = useState(false);

  const retry = () =>
    action.run(() =>
      retryFailed(
        {
          api: retryApi(request),
          t,
          toast,
          confirm: (text, run) => confirm(text, () => action.guarded(run)),
        },
        board,
        workspace,
      ),
    );

  return (
    <>
      <button onClick={() => setImporting(true)} disabled={action.busy} data-testid="import-open">
        {t('importCsv.open')}
      </button>
      <button onClick={retry} disabled={action.busy} data-testid="retry-failed">
        {t('retry.action')}
      </button>
      {importing && (
        <Suspense fallback={null}>
          <ImportCompanies
            board={board}
            close={() => setImporting(false)}
            imported={() => void action.refresh().catch((e) => toast(errorText(e, t), 'error'))}
          />
        </Suspense>
      )}
    </>
  );
}
