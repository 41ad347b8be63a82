// "Вход в Kelpwing": sign-in through Yandex or VK in the system browser.
import { useState } from 'react';
import { hasDesktop } from '../bridge';
import { useI18n } from '../i18n/I18n';
import { pendingInvitation } from '../workspace/invitation';
import { LoginError, type Provider } from './login';
import { useSession } from './SessionProvider';

export function LoginScreen() {
  const { t } = useI18n();
  const { login } = useSession();
  const [waiting, setWaiting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const desktop = hasDesktop();

  const start = async (provider: Provider) => {
    setWaiting(true);
    setError(null);
    try {
      await login(provider);
    } catch (e) {
      if (e instanceof LoginError) setError(t(e.code === 'timeout' ? 'auth.timedOut' : 'auth.noTokens'));
      else setError(t('auth.failed', { error: e instanceof Error ? e.message : String(e) }));
    } finally {
      setWaiting(false);
    }
  };

  return (
    <main className="start" data-testid="login-screen">
      <img className="start__logo" src="/logo-128.png" width={96} height={96} alt="" />
      <h1 className="start__title">{t(pendingInvitation() ? 'auth.invitationTitle' : 'auth.title')}</h1>
      <p className="start__tagline">{t('app.tagline')}</p>
      {desktop ? (
        <div className="start__buttons">
          <button className="primary" disabled={waiting} onClick={() => start('yandex')}>
            {t('auth.yandex')}
          </button>
          <button className="primary" disabled={waiting} onClick={() => start('vk')}>
            {t('auth.vk')}
          </button>
        </div>
      ) : (
        <p className="start__status">{t('auth.desktopOnly')}</p>
      )}
      {waiting && <p className="start__status">{t('auth.waiting')}</p>}
      {error && (
        <p className="start__error" role="alert">
          {error}
        </p>
      )}
    </main>
  );
}
