// The board actions that change its rows: import companies from a CSV file, and refill the
// cells that failed. On the board list they are items of the row's menu (useBoardTools); on an
// open board, buttons (BoardTools).
import { lazy, Suspense, useState, type ReactNode } from 'react';
import { errorText } from '../api/errors';
import { useI18n } from '../i18n/I18n';
import { useSession } from '../session/SessionProvider';
import { Button } from '../ui/Button';
import { useFeedback } from '../ui/Feedback';
import type { RowMenuItem } from '../ui/Menu';
import { retryApi, retryFailed } from './retryFailed';
import type { useAction } from './useAction';

const ImportCompanies = lazy(() => import('../importCsv/ImportCompanies').then((m) => ({ default: m.ImportCompanies })));

type Action = ReturnType<typeof useAction>;

/** The import dialog's opener and the retry, with the dialog to render while importing. */
export function useBoardTools(board: string, workspace: string, action: Action) {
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
          confirm: (text, run) => confirm(text, () => action.guarded(run), { action: t('retry.run') }),
        },
        board,
        workspace,
      ),
    );

  const items: RowMenuItem[] = [
    { label: t('importCsv.open'), onSelect: () => setImporting(true), disabled: action.busy, testId: 'import-open' },
    { label: t('retry.action'), onSelect: retry, disabled: action.busy, testId: 'retry-failed' },
  ];
  const dialog: ReactNode = importing && <ImportDialog board={board} action={action} close={() => setImporting(false)} />;
  return { items, dialog };
}

/** The CSV import dialog of a board; the board list reloads after an import. */
export function ImportDialog({ board, action, close }: { board: string; action: Action; close: () => void }) {
  const { t } = useI18n();
  const { toast } = useFeedback();
  return (
    <Suspense fallback={null}>
      <ImportCompanies board={board} close={close} imported={() => void action.refresh().catch((e) => toast(errorText(e, t), 'error'))} />
    </Suspense>
  );
}

export function BoardTools({ board, workspace, action }: { board: string; workspace: string; action: Action }) {
  const { items, dialog } = useBoardTools(board, workspace, action);
  return (
    <>
      {items.map((item) => (
        <Button key={item.testId} size="sm" onClick={item.onSelect} disabled={item.disabled} data-testid={item.testId}>
          {item.label}
        </Button>
      ))}
      {dialog}
    </>
  );
}
