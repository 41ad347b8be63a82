// How the assistant runs on this device: on the server (with the Kelpwing model or the user's own
// key) or through an external program over ACP; the model and its reasoning effort; the user's
// additional instructions.
import { useQuery } from '@tanstack/react-query';
import { useCallback, useEffect, useRef, useState } from 'react';
import { accessErrorText, fetchAccess } from '../assistant/access';
import { hasDesktop } from '../bridge';
import { useAssistantSettings } from '../device/settingsStore';
import { useI18n } from '../i18n/I18n';
import { useSession } from '../session/SessionProvider';
import { ChatAgents, canInstall, parseAcpStatuses, type AcpStatus } from './agents';
import { ByokPanel } from './ByokPanel';
import { RadioGroup, SelectField } from './controls';
import { effortFor, effortsOf } from './logic';
import { Button, Field, TextArea, Badge, Card, Skeleton } from '../ui';

export function AssistantSection({ workspace }: { workspace: string | null }) {
  const { t } = useI18n();
  const [settings, update] = useAssistantSettings();
  return (
    <>
      <Card className="st-card">
        <RadioGroup
          label={t('settingsPage.chatMode')}
          value={settings.chatMode}
          options={[
            { value: 'server', label: t('settingsPage.chatModeServer') },
            { value: 'acp', label: t('settingsPage.chatModeAcp') },
          ]}
          onChange={(v) => update({ chatMode: v === 'acp' ? 'acp' : 'server' })}
        />
        {settings.chatMode === 'acp' ? <AcpAgents /> : <ServerModel workspace={workspace} />}
      </Card>
      {settings.chatMode === 'server' && settings.llmMode === 'byok' && <ByokPanel />}
      <Card className="st-card">
        <Field label={t('settingsPage.instructions')} hint={t('settingsPage.instructionsHint')}>
          {(p) => (
            <TextArea
              {...p}
              rows={5}
              maxLength={20_000}
              data-testid="instructions"
              value={settings.systemInstructions}
              onChange={(e) => update({ systemInstructions: e.target.value })}
            />
          )}
        </Field>
      </Card>
    </>
  );
}

function ServerModel({ workspace }: { workspace: string | null }) {
  const { t } = useI18n();
  const { request } = useSession();
  const [settings, update] = useAssistantSettings();
  // Opening the section reads the record afresh.
  const access = useQuery({
    queryKey: ['access', workspace],
    queryFn: () => fetchAccess(request, workspace),
    refetchOnMount: 'always',
    retry: false,
  });
  const models = access.data?.models ?? [];
  const model = settings.model || access.data?.default_model || '';
  const efforts = effortsOf(models, model);
  return (
    <>
      <RadioGroup
        label={t('settingsPage.modelMode')}
        value={settings.llmMode}
        options={[
          { value: 'server', label: t('settingsPage.modelModeServer') },
          { value: 'byok', label: t('settingsPage.modelModeByok') },
        ]}
        onChange={(v) => update({ llmMode: v === 'byok' ? 'byok' : 'server' })}
      />
      {access.isPending && <Skeleton label={t('settingsPage.accessLoading')} height={36} />}
      {access.error && (
        <p className="st-error" role="alert">
          {accessErrorText(access.error, t) ?? t('errors.unknown')}
        </p>
      )}
      {models.length > 0 && (
        <div className="st-grid">
          <SelectField
            label={t('settingsPage.model')}
            value={model}
            testId="model-select"
            options={models.map((m) => ({ value: m.id, label: m.label || m.id }))}
            onChange={(id) => update({ model: id, reasoningEffort: effortFor(models, id, settings.reasoningEffort) })}
          />
          {efforts.length > 0 && (
            <SelectField
              label={t('settingsPage.effort')}
              value={efforts.includes(settings.reasoningEffort) ? settings.reasoningEffort : ''}
              testId="effort-select"
              options={[{ value: '', label: t('settingsPage.effortDefault') }, ...efforts.map((e) => ({ value: e, label: e }))]}
              onChange={(e) => update({ reasoningEffort: e })}
            />
          )}
        </div>
      )}
    </>
  );
}

// The external programs: which one a chat drives, and whether each is ready on this machine.
function AcpAgents() {
  const { t } = useI18n();
  const { user } = useSession();
  const [settings, update] = useAssistantSettings();
  const [agents, setAgents] = useState<AcpStatus[] | null>(null);
  const [loadError, setLoadError] = useState('');
  const [installing, setInstalling] = useState('');
  const [installError, setInstallError] = useState('');
  const busy = useRef(false);

  const load = useCallback(async () => {
    try {
      setAgents(parseAcpStatuses(await ChatAgents.ListAgents()));
      setLoadError('');
    } catch (e) {
      setLoadError((e as Error).message);
    }
  }, []);
  // Read when the section opens in this mode, when the mode becomes "acp" and for each user.
  useEffect(() => {
    if (hasDesktop()) void load();
  }, [load, user?.id]);

  const install = async (kind: string) => {
    if (busy.current) return;
    busy.current = true;
    setInstalling(kind);
    setInstallError('');
    try {
      await ChatAgents.InstallAgent(kind);
    } catch (e) {
      setInstallError((e as Error).message.trim() || t('settingsPage.installFailed'));
    } finally {
      busy.current = false;
      setInstalling('');
      await load();
    }
  };

  if (!hasDesktop()) return <p className="st-muted">{t('settingsPage.desktopOnly')}</p>;
  if (loadError) return <p className="st-error" role="alert">{t('settingsPage.agentsFailed', { error: loadError })}</p>;
  if (!agents) return <Skeleton lines={2} label={t('settingsPage.agentsLoading')} />;
  return (
    <div className="st-agents">
      {agents.length > 0 && (
        <SelectField
          label={t('settingsPage.acpAgent')}
          value={agents.some((a) => a.kind === settings.acpAgent) ? settings.acpAgent : agents[0].kind}
          testId="acp-agent-select"
          options={agents.map((a) => ({ value: a.kind, label: a.label }))}
          onChange={(kind) => update({ acpAgent: kind })}
        />
      )}
      <ul className="st-list" aria-label={t('settingsPage.acpAgent')}>
        {agents.map((a) => (
          <li key={a.kind} className="st-list__row" data-testid={`acp-${a.kind}`}>
            <div className="st-list__main">
              <span className="st-list__name">{a.label}</span>
              <span className="st-list__detail">{a.detail || a.path}</span>
            </div>
            <Badge tone={a.ready ? 'success' : 'warn'}>{a.ready ? t('settingsPage.agentReady') : t('settingsPage.agentNotReady')}</Badge>
            {canInstall(a) && (
              <Button size="sm" busy={installing === a.kind} disabled={installing !== '' && installing !== a.kind} onClick={() => void install(a.kind)}>
                {installing === a.kind ? t('settingsPage.installing') : t('settingsPage.install')}
              </Button>
            )}
          </li>
        ))}
      </ul>
      {installError && (
        <p className="st-error" role="alert">
          {installError}
        </p>
      )}
    </div>
  );
}
