// Theme and language, applied at once; and the getting-started guide, shown again on request.
import { useEffect, useState } from 'react';
import { applyTheme, storedTheme, storeTheme, type ThemeMode } from '../device/theme';
import { useI18n } from '../i18n/I18n';
import { markTutorial } from '../tutorial/guide';

import { SelectField } from './controls';
import { Button, Card } from '../ui';

export function InterfaceSection({ back }: { back: () => void }) {
  const { t, locale, setLocale } = useI18n();
  const [theme, setTheme] = useState<ThemeMode>(storedTheme);
  useEffect(() => applyTheme(theme), [theme]);
  return (
    <Card className="st-card">
      <SelectField
        label={t('settingsPage.theme')}
        value={theme}
        testId="theme-select"
        options={[
          { value: 'system', label: t('settings.themeSystem') },
          { value: 'light', label: t('settings.themeLight') },
          { value: 'dark', label: t('settings.themeDark') },
        ]}
        onChange={(v) => {
          const mode = v === 'light' || v === 'dark' ? v : 'system';
          storeTheme(mode);
          setTheme(mode);
        }}
      />
      <SelectField
        label={t('settingsPage.language')}
        value={locale}
        testId="language-select"
        options={[
          { value: 'ru', label: 'Русский' },
          { value: 'en', label: 'English' },
        ]}
        onChange={(v) => setLocale(v === 'en' ? 'en' : 'ru')}
      />
      <div className="st-row">
        <Button
          onClick={() => {
            markTutorial(false);
            back();
          }}
        >
          {t('tutorial.reopen')}
        </Button>
      </div>
    </Card>
  );
}
