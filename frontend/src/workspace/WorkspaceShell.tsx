// What a signed-in user sees outside the settings: the account and workspace, the tabs, the team's
// usage, and the boards or one open board. Accounts, boards and usage reload every 10 seconds
// while the window is visible and no action runs.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { lazy, Suspense, useEffect, type ReactNode } from 'react';
import { fetchAccess } from '../assistant/access';
import { useI18n } from '../i18n/I18n';
import { formatRoute, type Route } from '../routing/route';
import { useSession } from '../session/SessionProvider';
import { NotYet } from '../ui/NotYet';
import { lazyWithReload } from '../staleChunk';
import { TutorialGuide } from '../tutorial/TutorialGuide';
import { accountOf, canEdit, resolveRoute, type Account } from './accounts';
import { workspaceApi, type BoardSummary } from './api';
import { BoardsPage } from './BoardsPage';
import { BoardTools } from './BoardTools';
import { usePendingInvitation } from './invitation';
import { ShellHeader } from './ShellHeader';
import { ShellPlaceholder, shellState } from './ShellPlaceholder';
import { useAction } from './useAction';

const REFRESH_MS = 10_000;

const IcpPanel = lazy(() => import('../icp/IcpPanel').then((m) => ({ default: m.IcpPanel })));
const HeatAction = lazy(() => import('../icp/HeatAction').then((m) => ({ default: m.HeatAction })));
// The open board (its table and the assistant panel) loads as a piece of its own.
const BoardScreen = lazyWithReload(() => import('../board/BoardScreen'));

type WorkspaceRoute = Extract<Route, { kind: 'workspace' }>;

export function WorkspaceShell({ route, navigate }: { route: Route; navigate: (r: Route, o?: { replace?: boolean }) => void }) {
  const { request, logout } = useSession();
  const api = workspaceApi(request);
  const action = useAction();
  const queries = useQueryClient();
  const every = action.busy ? false : REFRESH_MS;

  const accounts = useQuery({ queryKey: ['accounts'], queryFn: api.accounts, refetchInterval: every });
  const list = accounts.data;
  const current = route.kind === 'workspace' ? route : null;
  const account = current && list ? accountOf(list, current.workspace) : undefined;

  // Keep the address to what exists for these accounts.
  useEffect(() => {
    if (!list) return;
    const resolved = resolveRoute(route, list);
    if (resolved && formatRoute(resolved) !== formatRoute(route)) navigate(resolved, { replace: true });
  }, [list, route, navigate]);

  const workspace = account ? current!.workspace : null;
  const boards = useQuery({
    queryKey: ['boards', workspace],
    queryFn: () => api.boards(workspace!),
    enabled: workspace !== null,
    refetchInterval: every,
  });
  const usageFor = account?.type === 'team' && canEdit(account) ? account.id : null;
  const usage = useQuery({
    queryKey: ['usage', usageFor],
    queryFn: () => api.usage(usageFor!),
    enabled: usageFor !== null,
    refetchInterval: every,
    retry: false,
  });

  // The assistant's access record follows the workspace (a new key on every change).
  const access = useQuery({
    queryKey: ['access', workspace],
    queryFn: () => fetchAccess(request, workspace),
    enabled: workspace !== null,
    retry: false,
    staleTime: Infinity,
  });

  // Leaving the shell (logout, another user) forgets the record.
  useEffect(() => () => queries.removeQueries({ queryKey: ['access'] }), [queries]);

  // An open board that is gone returns to the list.
  const board = current?.tab === 'boards' ? current.board : undefined;
  useEffect(() => {
    if (board && boards.data && !boards.data.some((b) => b.id === board) && current) {
      navigate({ kind: 'workspace', workspace: current.workspace, tab: 'boards' }, { replace: true });
    }
  }, [board, boards.data, current, navigate]);

  usePendingInvitation(list, api, action, (ws) => navigate({ kind: 'workspace', workspace: ws, tab: 'boards' }));

  const state = shellState(list, accounts.error, route.kind === 'workspace' && !!account);
  if (state.kind !== 'ready' || !list || !account || !current) {
    return <ShellPlaceholder state={state} retry={() => void accounts.refetch()} logout={() => void logout()} />;
  }

  const go = (r: Partial<WorkspaceRoute>) => navigate({ kind: 'workspace', workspace: current.workspace, tab: 'boards', ...r });

  return (
    <div className="shell" data-testid="workspace-shell">
      <ShellHeader
        accounts={list}
        account={account}
        route={current}
        usage={usage.data}
        access={{ record: access.data, error: access.error, shown: !(current.board && !canEdit(account)) }}
        action={action}
        navigate={navigate}
      />
      <main className="content">
        {current.tab === 'boards' && !current.board && (
          <BoardsPage accounts={list} account={account} workspace={current.workspace} boards={boards.data} action={action} navigate={navigate} />
        )}
        {current.tab === 'boards' && current.board && (
          <BoardView
            account={account}
            workspace={current.workspace}
            board={current.board}
            summary={boards.data?.find((b) => b.id === current.board)}
            back={() => go({})}
            tools={
              canEdit(account) && (
                <>
                  <BoardTools board={current.board} workspace={current.workspace} action={action} />
                  <Suspense fallback={null}>
                    <HeatAction workspaceId={current.workspace} datasetId={current.board} disabled={action.busy} />
                  </Suspense>
                </>
              )
            }
          />
        )}
        {current.tab === 'client' && (
          <Suspense fallback={null}>
            <IcpPanel key={current.workspace} workspaceId={current.workspace} assistant={current.assistant === true} />
          </Suspense>
        )}
        {current.tab === 'team' && <NotYet what="notYet.team" />}
      </main>
      <TutorialGuide />
    </div>
  );
}

function BoardView(props: { account: Account; workspace: string; board: string; summary: BoardSummary | undefined; back: () => void; tools: ReactNode }) {
  const { account, summary, back, tools } = props;
  const name = summary?.name;
  const { t } = useI18n();
  return (
    <section className="board-view" data-testid="board-view">
      <header className="boards__head">
        <button className="link" onClick={back}>
          ← {t('boards.toList')}
        </button>
        <h2>{name === undefined ? t('common.loading') : name || t('boards.untitled')}</h2>
        {!canEdit(account) && <span className="tag">{t('boards.readOnly')}</span>}
        {tools}
      </header>
      <Suspense fallback={<div className="center">{t('common.loading')}</div>}>
        <BoardScreen
          key={props.board}
          workspaceId={props.workspace}
          datasetId={props.board}
          canEdit={canEdit(account)}
          formBoard={summary?.source_kind === 'website_forms'}
        />
      </Suspense>
    </section>
  );
}
