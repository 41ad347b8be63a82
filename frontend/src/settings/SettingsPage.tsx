// The settings screen: how the assistant runs on this device and the connections to outside
// programs, in three sections at /settings/{section}. Without a signed-in user only the interface
// section is offered.
import { Suspense } from 'react';
import { useI18n } from '../i18n/I18n';
import type { Route, SettingsSection } from '../routing/route';
import { useSession } from '../session/SessionProvider';
import { AssistantSection } from './AssistantSection';
import { ConnectionsSection } from './ConnectionsSection';
import { InterfaceSection } from './InterfaceSection';
import './settings.css';
import { Button } from '../ui';

const SECTIONS: SettingsSection[] = ['interface', 'assistant', 'connections'];

export default function SettingsPage({
  route,
  back,
  navigate,
  workspace,
}: {
  route: Route;
  back: () => void;
  navigate: (route: Route) => void;
  /** The workspace of the last workspace screen, if any. */
  workspace: string | null;
}) {
  const { t } = useI18n();
  const { user } = useSession();
  const offered = user ? SECTIONS : (['interface'] as SettingsSection[]);
  const asked = route.kind === 'settings' ? route.section : 'interface';
  const section = offered.includes(asked) ? asked : 'interface';
  return (
    <div className="st-page" data-testid="settings-page">
      <header className="st-header">
        <Button kind="ghost" className="st-back" onClick={back}>
          ← {t('settingsPage.backToWork')}
        </Button>
        <h1 className="st-title">{t('settings.title')}</h1>
      </header>
      <div className="st-layout">
        <nav className="st-nav" aria-label={t('settingsPage.sections')}>
          {offered.map((s) => (
            <a
              key={s}
              href={`/settings/${s}`}
              className={`st-nav__item${s === section ? ' st-nav__item--on' : ''}`}
              aria-current={s === section ? 'page' : undefined}
              onClick={(e) => {
                e.preventDefault();
                navigate({ kind: 'settings', section: s });
              }}
            >
              {t(`settingsPage.${s}`)}
            </a>
          ))}
        </nav>
        <main className="st-main" data-testid={`settings-${section}`}>
          <h2 className="st-section-title">{t(`settingsPage.${section}`)}</h2>
          <Suspense fallback={<p className="st-muted">{t('common.loading')}</p>}>
            {section === 'interface' && <InterfaceSection back={back} />}
            {section === 'assistant' && <AssistantSection workspace={workspace} />}
            {section === 'connections' && <ConnectionsSection workspace={workspace} />}
          </Suspense>
        </main>
      </div>
    </div>
  );
}
