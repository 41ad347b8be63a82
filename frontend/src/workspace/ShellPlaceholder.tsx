// What the workspace screen shows before it has a workspace to show: the accounts loading, the
// failure to load them (with the server's side told apart from no connection), or no workspace at
// all, with what to do next.
import { useQueryClient } from '@tanstack/react-query';
import { ApiError } from '../api/request';
import { errorText } from '../api/errors';
import { useI18n, type T } from '../i18n/I18n';
import { useSession } from '../session/SessionProvider';
import { Button } from '../ui/Button';
import { useFeedback } from '../ui/Feedback';
import { EmptyState, Skeleton } from '../ui/Surface';
import type { Account } from './accounts';
import { WORKSPACE_NAME_MAX, workspaceApi } from './api';

export type ShellState = { kind: 'loading' } | { kind: 'none' } | { kind: 'failed'; error: unknown } | { kind: 'ready' };

/** The screen's state from the accounts query and whether the route names one of their workspaces. */
export function shellState(accounts: Account[] | undefined, error: unknown, resolved: boolean): ShellState {
  if (accounts) {
    if (!accounts.some((a) => a.workspaces.length > 0)) return { kind: 'none' };
    return resolved ? { kind: 'ready' } : { kind: 'loading' };
  }
  return error ? { kind: 'failed', error } : { kind: 'loading' };
}

/** Why the accounts did not load: no connection, the server failing, or what the server said. */
export function loadFailedText(e: unknown, t: T): string {
  if (e instanceof ApiError && e.kind === 'http' && e.status >= 500) return t('ws.serverFailed', { status: e.status });
  return errorText(e, t);
}

export function ShellPlaceholder({ state, retry, logout }: { state: ShellState; retry: () => void; logout: () => void }) {
  const { t } = useI18n();
  const { request } = useSession();
  const { prompt } = useFeedback();
  const queries = useQueryClient();

  if (state.kind === 'failed') {
    return (
      <div className="shell shell--placeholder" data-testid="workspace-shell">
        <EmptyState
          testId="accounts-failed"
          title={t('ws.loadFailed')}
          text={<span role="alert">{loadFailedText(state.error, t)}</span>}
          actions={
            <>
              <Button kind="primary" onClick={retry}>
                {t('common.retry')}
              </Button>
              <Button kind="ghost" onClick={logout}>
                {t('nav.logout')}
              </Button>
            </>
          }
        />
      </div>
    );
  }
  if (state.kind === 'none') {
    const createTeam = () =>
      prompt({
        title: t('team.createTeamPrompt'),
        validate: (v) => (v.trim() === '' ? t('boards.nameRequired') : v.trim().length > WORKSPACE_NAME_MAX ? t('ws.nameTooLong') : null),
        submit: async (name) => {
          await workspaceApi(request).createTeam(name);
          await queries.invalidateQueries({ queryKey: ['accounts'] });
        },
      });
    return (
      <div className="shell shell--placeholder" data-testid="workspace-shell">
        <EmptyState
          testId="no-workspaces"
          title={t('ws.none')}
          text={t('ws.noneHint')}
          actions={
            <>
              <Button kind="primary" onClick={createTeam}>
                {t('team.createTeam')}
              </Button>
              <Button kind="ghost" onClick={logout}>
                {t('nav.logout')}
              </Button>
            </>
          }
        />
      </div>
    );
  }
  return (
    <div className="shell shell--placeholder" data-testid="workspace-loading" aria-busy="true">
      <div className="topbar" />
      <div className="content">
        <Skeleton width={180} height={22} label={t('common.loading')} />
        <div className="skeleton-rows">
          {[0, 1, 2].map((i) => (
            <Skeleton key={i} height={52} />
          ))}
        </div>
      </div>
    </div>
  );
}
