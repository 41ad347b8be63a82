// The user's own model key: the key and the proxy credentials for this window only, the gateway
// and the proxy addresses kept on the device, and the server's check of the whole route.
import { useState } from 'react';
import { checkRoute } from '../assistant/byok';
import { clearSessionSecrets, setSessionSecrets, useSessionSecrets } from '../assistant/secrets';
import { apiBase } from '../config';
import { useAssistantSettings } from '../device/settingsStore';
import { useI18n } from '../i18n/I18n';
import { useSession } from '../session/SessionProvider';
import { Button, Field, Input, Card } from '../ui';

// Secret fields: never offered to the webview's password saving or autofill.
const secret = { type: 'password', autoComplete: 'off', spellCheck: false, 'data-lpignore': 'true' } as const;
const plain = { autoComplete: 'off', spellCheck: false } as const;

export function ByokPanel() {
  const { t } = useI18n();
  const { session } = useSession();
  const [settings, update] = useAssistantSettings();
  const secrets = useSessionSecrets();
  const [state, setState] = useState<{ kind: 'idle' | 'checking' | 'ok' | 'error' | 'forgotten'; text?: string }>({ kind: 'idle' });

  const check = async () => {
    setState({ kind: 'checking' });
    try {
      const token = await session.validToken();
      await checkRoute({
        apiBase: apiBase(),
        token,
        t,
        route: {
          key: secrets.byokKey,
          gateway: settings.byokGateway,
          proxy: settings.byokProxy,
          proxyUser: secrets.proxyUser,
          proxyPassword: secrets.proxyPassword,
        },
      });
      setState({ kind: 'ok', text: t('byok.checked') });
    } catch (e) {
      setState({ kind: 'error', text: (e as Error).message });
    }
  };

  return (
    <Card className="st-card" data-testid="byok-panel">
      <h3 className="st-card__title">{t('byok.title')}</h3>
      <p className="st-note">{t('byok.memoryOnly')}</p>
      <Field label={t('byok.key')}>
        {(p) => <Input {...p} {...secret} value={secrets.byokKey} onChange={(e) => setSessionSecrets({ byokKey: e.target.value })} />}
      </Field>
      <Field label={t('byok.gateway')} hint={t('byok.gatewayHint')}>
        {(p) => (
          <Input {...p} {...plain} inputMode="url" placeholder="https://" value={settings.byokGateway} onChange={(e) => update({ byokGateway: e.target.value })} />
        )}
      </Field>
      <Field label={t('byok.proxy')} hint={t('byok.proxyHint')}>
        {(p) => <Input {...p} {...plain} inputMode="url" value={settings.byokProxy} onChange={(e) => update({ byokProxy: e.target.value })} />}
      </Field>
      <div className="st-grid">
        <Field label={t('byok.proxyUser')}>
          {(p) => <Input {...p} {...plain} value={secrets.proxyUser} onChange={(e) => setSessionSecrets({ proxyUser: e.target.value })} />}
        </Field>
        <Field label={t('byok.proxyPassword')}>
          {(p) => <Input {...p} {...secret} value={secrets.proxyPassword} onChange={(e) => setSessionSecrets({ proxyPassword: e.target.value })} />}
        </Field>
      </div>
      <div className="st-row">
        <Button kind="primary" busy={state.kind === 'checking'} disabled={secrets.byokKey.trim() === ''} onClick={() => void check()}>
          {state.kind === 'checking' ? t('byok.checking') : t('byok.check')}
        </Button>
        <Button
          kind="ghost"
          onClick={() => {
            clearSessionSecrets();
            setState({ kind: 'forgotten', text: t('byok.forgotten') });
          }}
        >
          {t('byok.forget')}
        </Button>
      </div>
      {state.kind === 'error' && (
        <p className="st-error" role="alert" data-testid="byok-result">
          {state.text}
        </p>
      )}
      {(state.kind === 'ok' || state.kind === 'forgotten') && (
        <p className="st-success" role="status" data-testid="byok-result">
          {state.text}
        </p>
      )}
    </Card>
  );
}
