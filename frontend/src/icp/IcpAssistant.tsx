// The profile assistant: a conversation with the selected model through the server's model proxy.
// Each answer may carry a draft of the form's fields, applied with "Подставить в форму". A failed
// send takes the user's line back and puts its text into the input again.
import { useQueryClient } from '@tanstack/react-query';
import { useEffect, useRef, useState, type FormEvent, type KeyboardEvent } from 'react';
import { fetchAccess } from '../assistant/access';
import { useSessionSecrets } from '../assistant/secrets';
import { modelProxyBase } from '../config';
import { useAssistantSettings } from '../device/settingsStore';
import { useI18n } from '../i18n/I18n';
import { useSession } from '../session/SessionProvider';
import { Button } from '../ui/Button';
import { TextArea } from '../ui/Field';
import type { Draft } from './answer';
import { exchange, type Line } from './conversation';
import { proxyRequest } from './modelProxy';
import type { ProfileForm } from './sites';

export function IcpAssistant(props: { workspaceId: string; form: ProfileForm; onApply: (d: Draft) => void; onClose: () => void }) {
  const { t } = useI18n();
  const { request, session } = useSession();
  const [settings] = useAssistantSettings();
  const secrets = useSessionSecrets();
  const queries = useQueryClient();
  const [lines, setLines] = useState<Line[]>([]);
  const [input, setInput] = useState('');
  const [error, setError] = useState<string | null>(null);
  const running = useRef(false);
  const [busy, setBusy] = useState(false);
  const end = useRef<HTMLDivElement>(null);
  // The form as it is when a send starts (the send reads it, an applied draft changes it).
  const form = useRef(props.form);
  useEffect(() => {
    form.current = props.form;
  });

  useEffect(() => {
    // Newer browsers return a promise from scrollIntoView: it must not become the effect's cleanup.
    void end.current?.scrollIntoView?.({ block: 'end' });
  }, [lines.length, busy]);

  const send = async () => {
    const text = input;
    if (running.current || text.trim() === '') return;
    running.current = true;
    setBusy(true);
    setError(null);
    const mine: Line = { role: 'user', text };
    const before = lines;
    const next = [...before, mine];
    setLines(next);
    setInput('');
    const base = modelProxyBase();
    const result = await exchange(
      {
        t,
        model: settings.model,
        mode: settings.llmMode,
        access: async () => {
          const record = await fetchAccess(request, props.workspaceId);
          queries.setQueryData(['access', props.workspaceId], record);
          return record;
        },
        post: async (api, body) =>
          proxyRequest(
            {
              base,
              url: `${base}${api === 'responses' ? '/responses' : '/chat/completions'}`,
              token: await session.validToken(),
              body,
              workspace: props.workspaceId,
              llmMode: settings.llmMode,
              route: {
                key: secrets.byokKey, gateway: settings.byokGateway, proxy: settings.byokProxy,
                proxyUser: secrets.proxyUser, proxyPassword: secrets.proxyPassword,
              },
            },
            t,
          ),
      },
      form.current,
      next,
    );
    if (result.ok) {
      setLines([...next, result.line]);
    } else {
      setLines(before);
      setInput((typed) => (typed === '' ? text : typed));
      setError(result.error);
    }
    running.current = false;
    setBusy(false);
  };

  const onSubmit = (e: FormEvent) => {
    e.preventDefault();
    void send();
  };
  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      void send();
    }
  };
  const apply = (i: number) => {
    const d = lines[i].draft;
    if (!d) return;
    props.onApply(d);
    setLines((ls) => ls.map((l, j) => (j === i ? { ...l, applied: true } : l)));
  };

  return (
    <section className="icp-assistant" aria-label={t('icp.assistant.title')} data-testid="icp-assistant">
      <header className="icp-assistant__head">
        <h3>{t('icp.assistant.title')}</h3>
        <Button kind="ghost" size="sm" onClick={props.onClose}>
          {t('icp.manual')}
        </Button>
      </header>
      <div className="icp-assistant__lines" role="log" aria-live="polite">
        {lines.length === 0 && <p className="icp-note">{t('icp.assistant.intro')}</p>}
        {lines.map((l, i) => (
          <div key={i} className={`icp-line icp-line--${l.role}`} data-testid={`icp-line-${l.role}`}>
            <span className="icp-line__who">{l.role === 'user' ? t('icp.assistant.you') : t('icp.assistant.bot')}</span>
            {l.text && <p className="icp-line__text">{l.text}</p>}
            {l.draft && (
              <div className="icp-draft" data-testid="icp-draft">
                <p className="icp-draft__title">{t('icp.assistant.proposal')}</p>
                {l.draft.description !== undefined && (
                  <>
                    <p className="icp-draft__label">{t('icp.assistant.proposalDescription')}</p>
                    <p className="icp-draft__text">{l.draft.description}</p>
                  </>
                )}
                {l.draft.sites !== undefined && (
                  <>
                    <p className="icp-draft__label">{t('icp.assistant.proposalSites')}</p>
                    <p className="icp-draft__text">{l.draft.sites.join(', ') || '—'}</p>
                  </>
                )}
                {l.applied ? (
                  <p className="icp-draft__applied" role="status">
                    {t('icp.assistant.applied')}
                  </p>
                ) : (
                  <Button size="sm" kind="primary" onClick={() => apply(i)}>
                    {t('icp.assistant.apply')}
                  </Button>
                )}
              </div>
            )}
          </div>
        ))}
        {busy && <p className="icp-note" role="status">{t('icp.assistant.sending')}</p>}
        <div ref={end} />
      </div>
      {error && (
        <p className="kw-field__error" role="alert" data-testid="icp-assistant-error">
          {error}
        </p>
      )}
      <form className="icp-assistant__input" onSubmit={onSubmit}>
        <TextArea
          aria-label={t('icp.assistant.input')}
          placeholder={t('icp.assistant.placeholder')}
          rows={3}
          value={input}
          maxLength={8000}
          onChange={(e) => setInput(e.target.value)}
          onKeyDown={onKeyDown}
        />
        <Button type="submit" kind="primary" disabled={busy || input.trim() === ''} busy={busy}>
          {t('icp.assistant.send')}
        </Button>
      </form>
    </section>
  );
}
