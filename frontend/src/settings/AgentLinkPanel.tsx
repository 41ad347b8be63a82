// Claude Code and Codex on this computer: what each has of the Kelpwing connection (the server,
// grelkin, the skill), connecting one at a time, and the companion tool's line, read again on
// every "agentlink" event.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from '../api/errors';
import { ApiError } from '../api/request';
import { onEvent } from '../bridge';
import { apiBase } from '../config';
import { useI18n } from '../i18n/I18n';
import { AgentLink } from '../services';
import { useSession } from '../session/SessionProvider';
import { workspaceApi } from '../workspace/api';
import { Badge, Button, Skeleton } from '../ui';
import {
  agentReady, agentRowText, connectWorkspace, followUpHint, grelkinLine, parseGrelkin, parseStatuses,
  type AgentLinkStatus, type GrelkinState,
} from './logic';

interface Outcome {
  kind: string;
  steps: string[];
  error: string;
}

export default function AgentLinkPanel({ workspace }: { workspace: string | null }) {
  const { t } = useI18n();
  const { session, request } = useSession();
  const [agents, setAgents] = useState<AgentLinkStatus[] | null>(null);
  const [loadError, setLoadError] = useState('');
  const [grelkin, setGrelkin] = useState<GrelkinState | null>(null);
  const [connecting, setConnecting] = useState('');
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const running = useRef(false);

  const load = useCallback(async () => {
    try {
      setAgents(parseStatuses(await AgentLink.AgentStatuses()));
      setLoadError('');
    } catch (e) {
      setLoadError((e as Error).message);
    }
  }, []);
  const readGrelkin = useCallback(async () => {
    try {
      setGrelkin(parseGrelkin(await AgentLink.Grelkin()));
    } catch {
      // the line keeps its last state
    }
  }, []);

  useEffect(() => {
    void load();
    void readGrelkin();
    return onEvent('agentlink', () => void readGrelkin());
  }, [load, readGrelkin]);

  const connect = async (kind: string) => {
    // One connection at a time; a second click while one runs does nothing.
    if (running.current) return;
    running.current = true;
    setConnecting(kind);
    setOutcome(null);
    try {
      const accounts = workspace ? [] : await workspaceApi(request).accounts();
      const ws = connectWorkspace(workspace, Array.isArray(accounts) ? accounts : []);
      if (!ws) throw new Error(t('agentLink.noWorkspace'));
      const token = await session.validToken();
      const lines = await AgentLink.ConnectAgent(kind, apiBase(), token, ws);
      const steps = Array.isArray(lines) ? lines.slice(0, 100).filter((l): l is string => typeof l === 'string') : [];
      setOutcome({ kind, steps, error: '' });
    } catch (e) {
      // A failed server call (the accounts) in the catalogue's words; the program's own texts as they are.
      setOutcome({ kind, steps: [], error: e instanceof ApiError ? errorText(e, t) : (e as Error).message });
    } finally {
      running.current = false;
      setConnecting('');
      await load();
    }
  };

  const line = grelkin ? grelkinLine(grelkin, t) : null;
  return (
    <div className="st-agentlink" data-testid="agent-link">
      {loadError && (
        <p className="st-error" role="alert">
          {t('agentLink.loadFailed', { error: loadError })}
        </p>
      )}
      {!agents && !loadError && <Skeleton lines={2} label={t('agentLink.loading')} />}
      {agents && (
        <ul className="st-list">
          {agents.map((a) => {
            const ready = agentReady(a);
            return (
              <li key={a.kind} className="st-list__row" data-testid={`agent-${a.kind}`}>
                <div className="st-list__main">
                  <span className="st-list__name">{a.label}</span>
                  <span className="st-list__detail" data-testid="agent-row-text">
                    {agentRowText(a, t)}
                  </span>
                </div>
                {ready && <Badge tone="success">✓</Badge>}
                <Button
                  size="sm"
                  kind={ready ? 'secondary' : 'primary'}
                  busy={connecting === a.kind}
                  disabled={a.cli === '' || (connecting !== '' && connecting !== a.kind)}
                  onClick={() => void connect(a.kind)}
                >
                  {connecting === a.kind ? t('agentLink.connecting') : ready ? t('agentLink.refresh') : t('agentLink.connect')}
                </Button>
              </li>
            );
          })}
        </ul>
      )}
      {line && (
        <div className={`st-grelkin st-grelkin--${line.kind}`} data-testid="grelkin-line">
          <span>{line.text}</span>
          {line.retry && (
            <Button size="sm" kind="ghost" onClick={() => void AgentLink.RetryGrelkin().catch(() => undefined)}>
              {t('agentLink.grelkinRetry')}
            </Button>
          )}
        </div>
      )}
      {connecting === 'codex' && (
        <p className="st-note" role="status">
          {t('agentLink.codexBrowser')}
        </p>
      )}
      {outcome && (
        <div className="st-outcome" data-testid="connect-outcome">
          {outcome.steps.length > 0 && (
            <ol className="st-steps">
              {outcome.steps.map((s, i) => (
                <li key={i}>{s}</li>
              ))}
            </ol>
          )}
          {outcome.error ? (
            <p className="st-error" role="alert">
              {outcome.error}
            </p>
          ) : (
            followUpHint(outcome.kind, t) && <p className="st-hint">{followUpHint(outcome.kind, t)}</p>
          )}
        </div>
      )}
    </div>
  );
}
