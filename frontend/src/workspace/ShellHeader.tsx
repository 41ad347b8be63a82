// The header of the workspace screens, one line from 1024 pixels up: the workspace switcher, the
// tabs, the team's usage and the assistant's state when it needs attention, then the workspace
// menu, the language, the settings and the account menu. What does not fit shrinks with an
// ellipsis (the full text in its tooltip); nothing wraps or leaves the window.
import { useQueryClient } from '@tanstack/react-query';
import { accessErrorText, accessSummary, type AccessRecord } from '../assistant/access';
import { errorText } from '../api/errors';
import { useI18n } from '../i18n/I18n';
import type { Route } from '../routing/route';
import { useSession } from '../session/SessionProvider';
import { Button, IconButton } from '../ui/Button';
import { useFeedback } from '../ui/Feedback';
import { Menu, MenuItem, MenuLabel, MenuSeparator } from '../ui/Menu';
import { Select } from '../ui/Select';
import { Tooltip } from '../ui/Tooltip';
import { isAdmin, tabsOf, type Account } from './accounts';
import { WORKSPACE_NAME_MAX, workspaceApi, type Usage } from './api';
import { TeamUsage } from './TeamUsage';
import type { useAction } from './useAction';

type WorkspaceRoute = Extract<Route, { kind: 'workspace' }>;

interface Props {
  accounts: Account[];
  account: Account;
  route: WorkspaceRoute;
  usage: Usage | undefined;
  access: { record: AccessRecord | undefined; error: unknown; shown: boolean };
  action: ReturnType<typeof useAction>;
  navigate: (r: Route, o?: { replace?: boolean }) => void;
}

export function ShellHeader({ accounts, account, route, usage, access, action, navigate }: Props) {
  const { t, locale, setLocale } = useI18n();
  const { request, logout, user } = useSession();
  const { prompt, confirm } = useFeedback();
  const queries = useQueryClient();
  const api = workspaceApi(request);

  const go = (r: Partial<WorkspaceRoute>) => navigate({ kind: 'workspace', workspace: route.workspace, tab: 'boards', ...r });
  const wsName = account.workspaces.find((w) => w.id === route.workspace)?.name ?? '';
  const validWs = (v: string) =>
    v.trim() === '' ? t('boards.nameRequired') : v.trim().length > WORKSPACE_NAME_MAX ? t('ws.nameTooLong') : null;
  const switchTo = (workspace: string) => {
    if (workspace === route.workspace) return;
    queries.removeQueries({ queryKey: ['boards'] });
    queries.removeQueries({ queryKey: ['usage'] });
    queries.removeQueries({ queryKey: ['access'] });
    navigate({ kind: 'workspace', workspace, tab: 'boards' });
  };
  const userName = user?.name || user?.email || t('nav.account');

  return (
    <header className="topbar" data-testid="shell-header">
      <img className="topbar__logo" src="/favicon.png" width={24} height={24} alt="" />
      <Select
        className="topbar__workspace"
        label={t('nav.workspace')}
        value={route.workspace}
        onValueChange={switchTo}
        testId="workspace-select"
        options={accounts.map((a) => ({
          label: a.name,
          options: a.workspaces.map((w) => ({ value: w.id, label: `${a.name} / ${w.name}` })),
        }))}
      />
      <nav className="tabs" aria-label={t('nav.tabs')}>
        {tabsOf(account).map((tab) => (
          <button
            key={tab}
            className={tab === route.tab ? 'tab tab--on' : 'tab'}
            aria-current={tab === route.tab ? 'page' : undefined}
            onClick={() => go({ tab })}
          >
            {t(`nav.${tab as 'boards' | 'client' | 'team'}`)}
          </button>
        ))}
      </nav>
      <TeamUsage usage={usage} />
      {access.shown && <AccessBadge record={access.record} error={access.error} />}
      <span className="topbar__spacer" />
      {isAdmin(account) && (
        <Menu trigger={<Button kind="ghost" className="topbar__button">{t('nav.workspace')} ▾</Button>} testId="workspace-menu">
          <MenuItem
            onSelect={() =>
              prompt({
                title: t('ws.createPrompt'),
                validate: validWs,
                submit: (name) => action.guarded(async () => go({ workspace: (await api.createWorkspace(account, name)).id })),
              })
            }
          >
            {t('ws.create')}
          </MenuItem>
          <MenuItem
            onSelect={() =>
              prompt({
                title: t('ws.rename'),
                initial: wsName,
                validate: validWs,
                submit: (name) => action.guarded(async () => void (await api.renameWorkspace(route.workspace, name))),
              })
            }
          >
            {t('ws.rename')}
          </MenuItem>
          {account.type === 'personal' && (
            <MenuItem
              onSelect={() =>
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
            >
              {t('team.createTeam')}
            </MenuItem>
          )}
          <MenuSeparator />
          <MenuItem
            danger
            onSelect={() =>
              confirm(t('ws.deleteConfirm', { name: wsName }), () => action.guarded(() => api.deleteWorkspace(route.workspace)), {
                action: t('common.delete'),
                danger: true,
              })
            }
          >
            {t('ws.delete')}
          </MenuItem>
        </Menu>
      )}
      <Tooltip content={t('nav.language')}>
        <Button kind="ghost" className="topbar__button" aria-label={t('nav.language')} onClick={() => setLocale(locale === 'ru' ? 'en' : 'ru')}>
          {locale === 'ru' ? 'EN' : 'RU'}
        </Button>
      </Tooltip>
      <Tooltip content={t('nav.settings')}>
        <IconButton className="topbar__button" label={t('nav.settings')} icon="⚙" onClick={() => navigate({ kind: 'settings', section: 'interface' })} />
      </Tooltip>
      <Menu
        trigger={
          <Button kind="ghost" className="topbar__button topbar__user" aria-label={t('nav.accountMenu', { name: userName })}>
            <span className="topbar__avatar" aria-hidden="true">
              {userName.trim().charAt(0).toUpperCase() || '?'}
            </span>
            <span className="topbar__user-name">{userName}</span>
          </Button>
        }
        testId="account-menu"
      >
        <MenuLabel>{user?.email || userName}</MenuLabel>
        <MenuItem onSelect={() => navigate({ kind: 'settings', section: 'interface' })}>{t('nav.settings')}</MenuItem>
        <MenuSeparator />
        <MenuItem onSelect={() => void logout()}>{t('nav.logout')}</MenuItem>
      </Menu>
    </header>
  );
}

// The assistant's access when it needs attention: not available here, or not readable. That it is
// available goes without saying in the header; the assistant's own panel shows its state.
function AccessBadge({ record, error }: { record: AccessRecord | undefined; error: unknown }) {
  const { t } = useI18n();
  const failed = error ? (accessErrorText(error, t) ?? errorText(error, t)) : null;
  const text = failed ?? (record && !accessSummary(record, t).available ? accessSummary(record, t).text : null);
  if (!text) return null;
  return (
    <span className="tag tag--warn topbar__status" data-testid="access-status" title={text}>
      {text}
    </span>
  );
}
