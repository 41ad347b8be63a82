// What a signed-in user sees outside the settings: the account and workspace, the tabs, the team's
// usage, and the boards or one open board. Accounts, boards and usage reload every 10 seconds
// while the window is visible and no action runs.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, type ReactNode } from 'react';
import { accessErrorText, accessSummary, fetchAccess } from '../assistant/access';
import { useI18n } from '../i18n/I18n';
import { errorText } from '../api/errors';
import { formatRoute, type Route } from '../routing/route';
import { useSession } from '../session/SessionProvider';
import { Button } from '../ui/Button';
import { useFeedback } from '../ui/Feedback';
import { Menu, MenuItem, MenuSeparator } from '../ui/Menu';
import { NotYet } from '../ui/NotYet';
import { TutorialGuide } from '../tutorial/TutorialGuide';
import { accountOf, canEdit, isAdmin, resolveRoute, tabsOf, type Account } from './accounts';
import { WORKSPACE_NAME_MAX, workspaceApi } from './api';
import { BoardsPage } from './BoardsPage';
import { BoardTools } from './BoardTools';
import { usePendingInvitation } from './invitation';
import { TeamUsage } from './TeamUsage';
import { useAction } from './useAction';

const REFRESH_MS = 10_000;

type WorkspaceRoute = Extract<Route, { kind: 'workspace' }>;

export function WorkspaceShell({ route, navigate }: { route: Route; navigate: (r: Route, o?: { replace?: boolean }) => void }) {
  const { t, locale, setLocale } = useI18n();
  const { request, logout } = useSession();
  const { prompt, confirm } = useFeedback();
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

  if (accounts.isError && !list) {
    return (
      <div className="center">
        <p role="alert">{t('errors.unreachable')}</p>
        <button onClick={() => accounts.refetch()}>{t('common.retry')}</button>
      </div>
    );
  }
  if (!list || !account || !current) return <div className="center">{t('common.loading')}</div>;

  const go = (r: Partial<WorkspaceRoute>) => navigate({ kind: 'workspace', workspace: current.workspace, tab: 'boards', ...r });
  const wsName = account.workspaces.find((w) => w.id === current.workspace)?.name ?? '';
  const validWs = (v: string) =>
    v.trim() === '' ? t('boards.nameRequired') : v.trim().length > WORKSPACE_NAME_MAX ? t('ws.nameTooLong') : null;

  return (
    <div className="shell" data-testid="workspace-shell">
      <header className="topbar">
        <img src="/favicon.png" width={24} height={24} alt="" />
        <label className="sr-only" htmlFor="ws-select">
          {t('nav.workspace')}
        </label>
        <select
          id="ws-select"
          data-testid="workspace-select"
          value={current.workspace}
          onChange={(e) => {
            queries.removeQueries({ queryKey: ['boards'] });
            queries.removeQueries({ queryKey: ['usage'] });
            queries.removeQueries({ queryKey: ['access'] });
            navigate({ kind: 'workspace', workspace: e.target.value, tab: 'boards' });
          }}
        >
          {list.map((a) => (
            <optgroup key={a.id} label={a.name}>
              {a.workspaces.map((w) => (
                <option key={w.id} value={w.id}>
                  {a.name} / {w.name}
                </option>
              ))}
            </optgroup>
          ))}
        </select>
        <nav className="tabs">
          {tabsOf(account).map((tab) => (
            <button key={tab} className={tab === current.tab ? 'tab tab--on' : 'tab'} onClick={() => go({ tab })}>
              {t(`nav.${tab as 'boards' | 'client' | 'team'}`)}
            </button>
          ))}
        </nav>
        <TeamUsage usage={usage.data} />
        <AccessBadge record={access.data} error={access.error} />
        <span className="topbar__spacer" />
        {isAdmin(account) && (
          <WorkspaceMenu
            account={account}
            onCreate={() =>
              prompt({
                title: t('ws.createPrompt'),
                validate: validWs,
                submit: (name) => action.guarded(async () => go({ workspace: (await api.createWorkspace(account, name)).id })),
              })
            }
            onRename={() =>
              prompt({
                title: t('ws.rename'),
                initial: wsName,
                validate: validWs,
                submit: (name) => action.guarded(async () => void (await api.renameWorkspace(current.workspace, name))),
              })
            }
            onDelete={() =>
              confirm(t('ws.deleteConfirm', { name: wsName }), () => action.guarded(() => api.deleteWorkspace(current.workspace)), {
                action: t('common.delete'),
                danger: true,
              })
            }
            onCreateTeam={() =>
              prompt({
                title: t('team.createTeamPrompt'),
                validate: validWs,
                submit: (name) =>
                  action.guarded(async () => {
                    const team = await api.createTeam(name);
                    if (team.workspaces[0]) go({ workspace: team.workspaces[0].id });
                  }),
              })
            }
          />
        )}
        <button onClick={() => setLocale(locale === 'ru' ? 'en' : 'ru')}>{t('nav.language')}</button>
        <button onClick={() => navigate({ kind: 'settings', section: 'interface' })}>{t('nav.settings')}</button>
        <button onClick={() => void logout()}>{t('nav.logout')}</button>
      </header>
      <main className="content">
        {current.tab === 'boards' && !current.board && (
          <BoardsPage accounts={list} account={account} workspace={current.workspace} boards={boards.data} action={action} navigate={navigate} />
        )}
        {current.tab === 'boards' && current.board && (
          <BoardView
            account={account}
            name={boards.data?.find((b) => b.id === current.board)?.name}
            back={() => go({})}
            tools={canEdit(account) && <BoardTools board={current.board} workspace={current.workspace} action={action} />}
          />
        )}
        {current.tab === 'client' && <NotYet what="notYet.client" />}
        {current.tab === 'team' && <NotYet what="notYet.team" />}
      </main>
      <TutorialGuide />
    </div>
  );
}

function BoardView({ account, name, back, tools }: { account: Account; name: string | undefined; back: () => void; tools: ReactNode }) {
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
      <NotYet what="notYet.board" />
    </section>
  );
}

// Whether the assistant is available in this workspace, or why its access could not be read.
function AccessBadge({ record, error }: { record: Parameters<typeof accessSummary>[0] | undefined; error: unknown }) {
  const { t } = useI18n();
  const failed = error ? (accessErrorText(error, t) ?? errorText(error, t)) : null;
  if (failed) {
    return (
      <span className="tag tag--warn" data-testid="access-status">
        {failed}
      </span>
    );
  }
  if (!record) return null;
  const s = accessSummary(record, t);
  return (
    <span className={s.available ? 'tag' : 'tag tag--warn'} data-testid="access-status">
      {s.text}
    </span>
  );
}

function WorkspaceMenu(props: { account: Account; onCreate(): void; onRename(): void; onDelete(): void; onCreateTeam(): void }) {
  const { t } = useI18n();
  return (
    <Menu trigger={<Button kind="ghost" className="topbar__button">{t('nav.workspace')} ▾</Button>} testId="workspace-menu">
      <MenuItem onSelect={props.onCreate}>{t('ws.create')}</MenuItem>
      <MenuItem onSelect={props.onRename}>{t('ws.rename')}</MenuItem>
      {props.account.type === 'personal' && <MenuItem onSelect={props.onCreateTeam}>{t('team.createTeam')}</MenuItem>}
      <MenuSeparator />
      <MenuItem onSelect={props.onDelete} danger>
        {t('ws.delete')}
      </MenuItem>
    </Menu>
  );
}
