// Connections of this device and account: the user's VK token, Claude Code and Codex on this
// computer, and the applications allowed to reach the account.
import { useState } from 'react';
import { hasDesktop } from '../bridge';
import { vkClientId } from '../config';
import { useAssistantSettings } from '../device/settingsStore';
import { useI18n } from '../i18n/I18n';
import { Shell } from '../services';
import { lazyWithReload } from '../staleChunk';
import { ConnectedAppsPanel } from './ConnectedAppsPanel';
import { Button, Field, Input, Card } from '../ui';

const AgentLinkPanel = lazyWithReload(() => import('./AgentLinkPanel'));

export function ConnectionsSection({ workspace }: { workspace: string | null }) {
  const { t } = useI18n();
  return (
    <>
      <VkToken />
      <Card className="st-card">
        <h3 className="st-card__title">{t('agentLink.title')}</h3>
        {hasDesktop() ? <AgentLinkPanel workspace={workspace} /> : <p className="st-muted">{t('settingsPage.desktopOnly')}</p>}
      </Card>
      <ConnectedAppsPanel />
    </>
  );
}

function VkToken() {
  const { t } = useI18n();
  const [settings, update] = useAssistantSettings();
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState<{ ok: boolean; text: string } | null>(null);
  const clientId = vkClientId();

  const login = async () => {
    setRunning(true);
    setResult(null);
    try {
      const token = await Shell.LoginVK(clientId);
      const access = typeof token?.access_token === 'string' ? token.access_token.trim() : '';
      if (!access) throw new Error(t('vk.noToken'));
      update({ vkAccessToken: access });
      setResult({ ok: true, text: t('vk.received') });
    } catch (e) {
      setResult({ ok: false, text: (e as Error).message });
    } finally {
      await Shell.CloseVKLogin().catch(() => undefined);
      setRunning(false);
    }
  };

  return (
    <Card className="st-card" data-testid="vk-token">
      <h3 className="st-card__title">{t('vk.title')}</h3>
      <Field label={t('vk.token')} hint={t('vk.hint')}>
        {(p) => (
          <Input
            {...p}
            type="password"
            autoComplete="off"
            spellCheck={false}
            value={settings.vkAccessToken}
            onChange={(e) => update({ vkAccessToken: e.target.value.trim() })}
          />
        )}
      </Field>
      {clientId && hasDesktop() && (
        <div className="st-row">
          <Button busy={running} onClick={() => void login()}>
            {running ? t('vk.opening') : t('vk.login')}
          </Button>
        </div>
      )}
      {result && (
        <p className={result.ok ? 'st-success' : 'st-error'} role={result.ok ? 'status' : 'alert'}>
          {result.text}
        </p>
      )}
    </Card>
  );
}
