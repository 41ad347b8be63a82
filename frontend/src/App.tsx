import { useMemo } from 'react';
import { hasDesktop } from './bridge';
import { currentLocale } from './i18n/locale';
import { translate, type Locale, type MessageKey } from './i18n/messages';

export function App({ locale = currentLocale() }: { locale?: Locale }) {
  const t = useMemo(() => (key: MessageKey) => translate(locale, key), [locale]);
  const desktop = hasDesktop();
  return (
    <main className="start" lang={locale} data-testid="start-screen">
      <img className="start__logo" src="/logo-128.png" width={96} height={96} alt="" />
      <h1 className="start__title">{t('start.heading')}</h1>
      <p className="start__tagline">{t('app.tagline')}</p>
      <p className="start__body">{t('start.body')}</p>
      <p className="start__status">{desktop ? t('start.desktop') : t('start.browser')}</p>
    </main>
  );
}
