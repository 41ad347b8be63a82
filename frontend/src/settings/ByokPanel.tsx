// The user's own model key: the key and the proxy credentials for this window only, the gateway
// and the proxy addresses kept on the device, and the server's check of the whole route.
import { useState } from 'react';
import { checkRoute, splitCredentials } from '../assistant/byok';
import { clearSessionSecrets, setSessionSecrets, useSessionSecrets } from '../assistant/secrets';
import { apiBase } from '../config';
import { useAssistantSettings } from '../device/settingsStore';
import { useI18n } from '../i18n/I18n';
import { useSession } from '../session/SessionProvider';
import { Button, Field, Input, Card } from '../ui';

// Secret fields: never offered to the webview's password saving or autofill.
const secret = { type: 'password', autoComplete: 'off', spellCheck: false, 'data-lpignore': 'true' } as const;
const plain = { autoComplete: 'off', spellCheck: false } as const;

// The proxy credentials a check uses: those written into the address when it still holds them
// (the move to the fields lands with the next render), else the fields'.
function credentialsOf(proxy: string, secrets: { proxyUser: string; proxyPassword: string }) {
  const split = splitCredentials(proxy);
  return split ? { proxyUser: split.user, proxyPassword: split.password } : { proxyUser: secrets.proxyUser, proxyPassword: secrets.proxyPassword };
}

export function ByokPanel() {
  const { t } = useI18n();
  const { session } = useSession();
  const [settings, update] = useAssistantSettings();
  const secrets = useSessionSecrets();
  // The addresses are kept as typed once the field is left, never with a user name or password
  // inside (the proxy's move to the fields for this window only).
  const [gateway, setGateway] = useState(settings.byokGateway);
  const [proxy, setProxy] = useState(settings.byokProxy);
  const [notice, setNotice] = useState<{ gateway?: string; proxy?: string }>({});
  const commitGateway = () => {
    const split = splitCredentials(gateway);
    const address = split ? split.address : gateway.trim();
    setGateway(address);
    setNotice((n) => ({ ...n, gateway: split ? t('byok.gatewayCredentialsDropped') : undefined }));
    update({ byokGateway: address });
    return address;
  };
  const commitProxy = () => {
    const split = splitCredentials(proxy);
    const address = split ? split.address : proxy.trim();
    if (split) setSessionSecrets({ proxyUser: split.user, proxyPassword: split.password });
    setProxy(address);
    setNotice((n) => ({ ...n, proxy: split ? t('byok.proxyCredentialsMoved') : undefined }));
    update({ byokProxy: address });
    return address;
  };
  const [state, setState] = useState<{ kind: 'idle' | 'checking' | 'ok' | 'error' | 'forgotten'; text?: string }>({ kind: 'idle' });

  const check = async () => {
    setState({ kind: 'checking' });
    const route = { gateway: commitGateway(), proxy: commitProxy() };
    try {
      const token = await session.validToken();
      await checkRoute({
        apiBase: apiBase(),
        token,
        t,
        route: {
          key: secrets.byokKey,
          ...route,
          ...credentialsOf(proxy, secrets),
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
      <Field label={t('byok.gateway')} hint={t('byok.gatewayHint')} error={notice.gateway}>
        {(p) => (
          <Input
            {...p}
            {...plain}
            inputMode="url"
            placeholder="https://"
            value={gateway}
            onChange={(e) => setGateway(e.target.value)}
            onBlur={() => commitGateway()}
          />
        )}
      </Field>
      <Field label={t('byok.proxy')} hint={t('byok.proxyHint')} error={notice.proxy}>
        {(p) => (
          <Input {...p} {...plain} inputMode="url" value={proxy} onChange={(e) => setProxy(e.target.value)} onBlur={() => commitProxy()} />
        )}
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
