// The root of the window's page: language, session, feedback, and the screen the route names.
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { Suspense, useEffect, useMemo, useState } from 'react';
import { errorText } from './api/errors';
import { applyTheme, storedTheme } from './device/theme';
import { I18nProvider, useI18n } from './i18n/I18n';
import type { Locale } from './i18n/messages';
import { hasDesktop, onEvent } from './bridge';
import { downloadToast, type DownloadOutcome } from './downloads';
import { isInAppLink, parseRoute, type Route } from './routing/route';
import { Shell } from './services';
import { useRoute } from './routing/useRoute';
import { LoginScreen, UnreachableScreen } from './session/LoginScreen';
import { SessionProvider, useSession } from './session/SessionProvider';
import type { TokenStore } from './session/session';
import { onceNotice } from './session/keyringNotice';
import { defaultTokenStore } from './session/stores';
import { lazyWithReload } from './staleChunk';
import { FeedbackProvider, useFeedback } from './ui/Feedback';
import { UpdateNotice } from './update/UpdateNotice';
import { keepInvitationFromAddress } from './workspace/invitation';

const WorkspaceShell = lazyWithReload(() => import('./workspace/WorkspaceShell').then((m) => ({ default: m.WorkspaceShell })));
const SettingsPage = lazyWithReload(() => import('./settings/SettingsPage'));

export function App({ locale, store }: { locale?: Locale; store?: TokenStore }) {
  const queries = useMemo(() => new QueryClient({ defaultOptions: { queries: { retry: 1, refetchOnWindowFocus: true } } }), []);
  return (
    <I18nProvider initial={locale}>
      <QueryClientProvider client={queries}>
        <Frame store={store} />
      </QueryClientProvider>
    </I18nProvider>
  );
}

function Frame({ store }: { store?: TokenStore }) {
  const { t } = useI18n();
  return (
    <FeedbackProvider errorText={(e) => errorText(e, t)}>
      <UpdateNotice />
      <DownloadToasts />
      <WithSession store={store} />
    </FeedbackProvider>
  );
}

// What the desktop says of the files the page saved.
function DownloadToasts() {
  const { t } = useI18n();
  const { toast } = useFeedback();
  useEffect(
    () =>
      onEvent<DownloadOutcome>('download', (d) => {
        const shown = downloadToast(d, t);
        if (shown) toast(shown.text, shown.kind);
      }),
    [t, toast],
  );
  return null;
}

function WithSession({ store }: { store?: TokenStore }) {
  const { t } = useI18n();
  const { toast } = useFeedback();
  // The store is made once; its warning (no keyring) is said once, in the language of the moment.
  const [keyring] = useState(onceNotice);
  const [tokens] = useState(() => store ?? defaultTokenStore(keyring.report));
  useEffect(
    () =>
      keyring.listen((message) => {
        console.warn('credential store unavailable:', message);
        toast(t('auth.keyringMissing'), 'error');
      }),
    [keyring, t, toast],
  );
  return (
    <SessionProvider store={tokens}>
      <Screens />
    </SessionProvider>
  );
}

function Screens() {
  const { t } = useI18n();
  const { ready, user, unreachable } = useSession();
  const { dialogOpen } = useFeedback();
  const [route, navigate] = useRoute();
  // The last workspace route, so that leaving the settings returns to it.
  const [lastWorkspace, setLastWorkspace] = useState<Route | null>(null);
  if (route.kind === 'workspace' && route !== lastWorkspace) setLastWorkspace(route);

  useEffect(() => applyTheme(storedTheme()), []);
  useEffect(() => {
    keepInvitationFromAddress();
    window.addEventListener('hashchange', keepInvitationFromAddress);
    return () => window.removeEventListener('hashchange', keepInvitationFromAddress);
  }, []);
  // Ctrl+, (Cmd+, on macOS) opens the interface settings unless a dialog is open.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === ',' && (e.ctrlKey || e.metaKey) && !dialogOpen) {
        e.preventDefault();
        navigate({ kind: 'settings', section: 'interface' });
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [dialogOpen, navigate]);

  // Links in rendered content: paths of this app navigate in place, anything else opens in the
  // system browser (the program opens only http, https and mailto).
  useEffect(() => {
    const onClick = (e: MouseEvent) => {
      const a = (e.target as Element | null)?.closest?.('a[href]');
      if (!a || e.defaultPrevented || a.hasAttribute('download')) return;
      const href = a.getAttribute('href') ?? '';
      if (isInAppLink(href)) {
        e.preventDefault();
        navigate(parseRoute(href.split(/[?#]/)[0]));
      } else if (hasDesktop()) {
        e.preventDefault();
        void Shell.OpenURL((a as HTMLAnchorElement).href).catch(() => undefined);
      }
    };
    document.addEventListener('click', onClick);
    return () => document.removeEventListener('click', onClick);
  }, [navigate]);

  if (!ready) return <div className="center" data-testid="checking">{t('auth.checking')}</div>;
  // Signed out, the settings offer their interface section only; anything else is the login, or
  // the word that the server is unreachable while tokens are held.
  if (!user && unreachable) return <UnreachableScreen />;
  if (!user && route.kind !== 'settings') return <LoginScreen />;
  return (
    <Suspense fallback={<div className="center">{t('common.loading')}</div>}>
      {route.kind === 'settings' || !user ? (
        <SettingsPage
          route={route}
          navigate={navigate}
          workspace={lastWorkspace?.kind === 'workspace' ? lastWorkspace.workspace : null}
          back={() => navigate(lastWorkspace ?? { kind: 'home' })}
        />
      ) : (
        <WorkspaceShell key={user.id} route={route} navigate={navigate} />
      )}
    </Suspense>
  );
}
