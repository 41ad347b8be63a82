// The settings screen: for now the interface language and theme; the rest comes later.
import { useEffect, useState } from 'react';
import { applyTheme, storedTheme, storeTheme, type ThemeMode } from './device/theme';
import { useI18n } from './i18n/I18n';
import type { Route } from './routing/route';
import { NotYet } from './ui/NotYet';
import { markTutorial } from './tutorial/guide';

export default function SettingsPage({ back }: { back: () => void; route: Route }) {
  const { t, locale, setLocale } = useI18n();
  const [theme, setTheme] = useState<ThemeMode>(storedTheme);
  useEffect(() => applyTheme(theme), [theme]);
  return (
    <div className="shell">
      <header className="topbar">
        <button className="link" onClick={back}>
          ← {t('common.back')}
        </button>
        <h2>{t('settings.title')}</h2>
      </header>
      <main className="content settings">
        <label>
          {t('settings.language')}{' '}
          <select value={locale} onChange={(e) => setLocale(e.target.value === 'en' ? 'en' : 'ru')}>
            <option value="ru">Русский</option>
            <option value="en">English</option>
          </select>
        </label>
        <label>
          {t('settings.theme')}{' '}
          <select
            value={theme}
            onChange={(e) => {
              const mode = e.target.value as ThemeMode;
              storeTheme(mode);
              setTheme(mode);
            }}
          >
            <option value="system">{t('settings.themeSystem')}</option>
            <option value="light">{t('settings.themeLight')}</option>
            <option value="dark">{t('settings.themeDark')}</option>
          </select>
        </label>
        <button
          onClick={() => {
            markTutorial(false);
            back();
          }}
        >
          {t('tutorial.reopen')}
        </button>
        <NotYet what="notYet.settings" />
      </main>
    </div>
  );
}
