// "Вход в Kelpwing": sign-in through Yandex or VK in the system browser. While the browser is
// open the user can open the sign-in page again or cancel the wait.
import { useEffect, useRef, useState } from 'react';
import { hasDesktop } from '../bridge';
import { useI18n } from '../i18n/I18n';
import { Shell } from '../services';
import { Button } from '../ui/Button';
import { pendingInvitation } from '../workspace/invitation';
import { LoginError, type Provider } from './login';
import { useSession } from './SessionProvider';

export function LoginScreen() {
  const { t } = useI18n();
  const { login } = useSession();
  const [waiting, setWaiting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [url, setUrl] = useState<string | null>(null);
  const abort = useRef<AbortController | null>(null);
  const desktop = hasDesktop();

  const start = async (provider: Provider) => {
    const stop = new AbortController();
    abort.current = stop;
    setWaiting(true);
    setError(null);
    setUrl(null);
    try {
      await login(provider, { signal: stop.signal, opened: setUrl });
    } catch (e) {
      if (e instanceof LoginError) {
        if (e.code !== 'cancelled') setError(t(e.code === 'timeout' ? 'auth.timedOut' : 'auth.noTokens'));
      } else setError(t('auth.failed', { error: e instanceof Error ? e.message : String(e) }));
    } finally {
      if (abort.current === stop) abort.current = null;
      setWaiting(false);
      setUrl(null);
    }
  };

  return (
    <main className="start" data-testid="login-screen">
      <img className="start__logo" src="/logo-128.png" width={96} height={96} alt="" />
      <h1 className="start__title">{t(pendingInvitation() ? 'auth.invitationTitle' : 'auth.title')}</h1>
      <p className="start__tagline">{t('app.tagline')}</p>
      {!desktop ? (
        <p className="start__status">{t('auth.desktopOnly')}</p>
      ) : waiting ? (
        <>
          <p className="start__status" role="status">
            {t('auth.waiting')}
          </p>
          <div className="start__buttons">
            <Button kind="secondary" disabled={!url} onClick={() => url && void Shell.OpenURL(url).catch(() => undefined)}>
              {t('auth.reopen')}
            </Button>
            <Button kind="ghost" className="start__ghost" onClick={() => abort.current?.abort()}>
              {t('auth.cancel')}
            </Button>
          </div>
        </>
      ) : (
        <div className="start__buttons">
          <Button kind="primary" className="start__provider" onClick={() => start('yandex')}>
            {t('auth.yandex')}
          </Button>
          <Button kind="primary" className="start__provider" onClick={() => start('vk')}>
            {t('auth.vk')}
          </Button>
        </div>
      )}
      {error && (
        <p className="start__error" role="alert">
          {error}
        </p>
      )}
    </main>
  );
}

const RETRY_MS = 10_000;

/** Tokens are held but the server did not answer: say so and try again, instead of the login. */
export function UnreachableScreen() {
  const { t } = useI18n();
  const { retry, logout } = useSession();
  const [trying, setTrying] = useState(false);
  useEffect(() => {
    const timer = setInterval(() => void retry().catch(() => undefined), RETRY_MS);
    return () => clearInterval(timer);
  }, [retry]);
  const again = async () => {
    setTrying(true);
    try {
      await retry();
    } finally {
      setTrying(false);
    }
  };
  return (
    <main className="start" data-testid="unreachable-screen">
      <h1 className="start__title">{t('auth.unreachableTitle')}</h1>
      <p className="start__status" role="alert">
        {t('auth.unreachable')}
      </p>
      <div className="start__buttons">
        <Button kind="primary" className="start__provider" busy={trying} onClick={() => void again()}>
          {t('common.retry')}
        </Button>
        <Button kind="ghost" className="start__ghost" disabled={trying} onClick={() => void logout()}>
          {t('auth.otherAccount')}
        </Button>
      </div>
    </main>
  );
}
