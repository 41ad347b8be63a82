// The applications the user allowed to reach the account: who, where, with which rights, and
// disconnecting one after a confirmation.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { ApiError } from '../api/request';
import { hasDesktop } from '../bridge';
import { connectAppsDocsUrl } from '../config';
import { useI18n, type T } from '../i18n/I18n';
import { Shell } from '../services';
import { useSession } from '../session/SessionProvider';
import { appName, appScopes, appWorkspace, localDateTime, parseConnectedApps, type ConnectedApp } from './logic';
import { Button, Card, ConfirmDialog, EmptyState, Skeleton } from '../ui';

const KEY = ['connected-apps'];

function failureText(e: unknown, action: 'actionLoad' | 'actionDisconnect', t: T): string {
  if (e instanceof ApiError && e.kind === 'unreachable') return t('connectedApps.unreachable');
  return t('connectedApps.failed', { action: t(`connectedApps.${action}`) });
}

export function ConnectedAppsPanel() {
  const { t, locale } = useI18n();
  const { request } = useSession();
  const queries = useQueryClient();
  const apps = useQuery({
    queryKey: KEY,
    queryFn: async () => {
      const list = parseConnectedApps(await request('GET', '/auth/connected-apps'));
      if (!list) throw new ApiError('GET /auth/connected-apps: unexpected answer', 'invalid');
      return list;
    },
    retry: false,
  });
  const [asked, setAsked] = useState<ConnectedApp | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const disconnect = async () => {
    if (!asked || busy) return;
    setBusy(true);
    setError(null);
    try {
      await request('DELETE', `/auth/connected-apps/${encodeURIComponent(asked.client_id)}`);
      setAsked(null);
    } catch (e) {
      setError(failureText(e, 'actionDisconnect', t));
    } finally {
      setBusy(false);
      await queries.invalidateQueries({ queryKey: KEY });
    }
  };

  const docs = () => {
    const url = connectAppsDocsUrl();
    if (hasDesktop()) void Shell.OpenURL(url).catch(() => undefined);
    else window.open(url, '_blank', 'noopener');
  };

  return (
    <Card className="st-card" data-testid="connected-apps">
      <h3 className="st-card__title">{t('connectedApps.title')}</h3>
      <p className="st-muted">{t('connectedApps.intro')}</p>
      {apps.isPending && <Skeleton lines={3} label={t('connectedApps.loading')} />}
      {apps.error && (
        <div className="st-row">
          <p className="st-error" role="alert">
            {failureText(apps.error, 'actionLoad', t)}
          </p>
          <Button size="sm" onClick={() => void apps.refetch()}>
            {t('common.retry')}
          </Button>
        </div>
      )}
      {apps.data && apps.data.length === 0 && (
        <EmptyState
          testId="connected-apps-empty"
          title={t('connectedApps.empty')}
          actions={
            <Button kind="secondary" onClick={docs}>
              {t('connectedApps.docs')}
            </Button>
          }
        />
      )}
      {apps.data && apps.data.length > 0 && (
        <ul className="st-list">
          {apps.data.map((a) => {
            const used = localDateTime(a.last_used_at, locale);
            const connected = localDateTime(a.connected_at, locale);
            return (
              <li key={a.client_id} className="st-list__row st-app" data-testid="connected-app">
                <div className="st-list__main">
                  <span className="st-list__name" data-testid="app-name">
                    {appName(a, t)}
                  </span>
                  <dl className="st-app__facts">
                    <dt>{t('connectedApps.workspace')}</dt>
                    <dd data-testid="app-workspace">{appWorkspace(a, t)}</dd>
                    <dt>{t('connectedApps.scopes')}</dt>
                    <dd data-testid="app-scopes">{appScopes(a, t) || t('connectedApps.never')}</dd>
                    <dt>{t('connectedApps.connectedAt')}</dt>
                    <dd>{connected || t('connectedApps.never')}</dd>
                    <dt>{t('connectedApps.lastUsedAt')}</dt>
                    <dd>{used || t('connectedApps.never')}</dd>
                  </dl>
                </div>
                <Button
                  size="sm"
                  onClick={() => {
                    setError(null);
                    setAsked(a);
                  }}
                >
                  {t('connectedApps.disconnect')}
                </Button>
              </li>
            );
          })}
        </ul>
      )}
      <ConfirmDialog
        open={asked !== null}
        onOpenChange={(open) => !open && setAsked(null)}
        title={asked ? t('connectedApps.confirmTitle', { name: appName(asked, t) }) : ''}
        text={t('connectedApps.confirmText')}
        confirmLabel={t('connectedApps.disconnect')}
        danger
        busy={busy}
        error={error}
        onConfirm={() => void disconnect()}
        testId="disconnect-dialog"
      />
    </Card>
  );
}
