// The assistant panel beside a board: the board's chats, the messages of one, the input, what the
// assistant is doing, permission requests of an external agent and the offer to install a missing
// one. The behaviour lives in ChatController; this draws it.
import { useEffect, useRef, useState, type FormEvent, type KeyboardEvent } from 'react';
import { accessSummary, fetchAccess } from '../assistant/access';
import { useQuery } from '@tanstack/react-query';
import { useI18n } from '../i18n/I18n';
import type { MessageKey } from '../i18n/messages';
import { useSession } from '../session/SessionProvider';
import { Badge, Button, IconButton, RowMenu, TextArea, useFeedback } from '../ui';
import { ChatMessage } from './ChatMessage';
import type { ChatController } from './controller';
import type { PanelState } from './panel';
import './chat.css';

const QUICK: [MessageKey, MessageKey][] = [
  ['chat.quick.revenue', 'chat.quick.revenueText'],
  ['chat.quick.prices', 'chat.quick.pricesText'],
  ['chat.quick.contacts', 'chat.quick.contactsText'],
  ['chat.quick.telegram', 'chat.quick.telegramText'],
  ['chat.quick.tgMembers', 'chat.quick.tgMembersText'],
  ['chat.quick.instagram', 'chat.quick.instagramText'],
  ['chat.quick.igLpr', 'chat.quick.igLprText'],
];
const FORM_QUICK: [MessageKey, MessageKey][] = [
  ['chat.quick.formPreview', 'chat.quick.formPreviewText'],
  ['chat.quick.formEmbed', 'chat.quick.formEmbedText'],
];
const TITLE_MAX = 200;

export interface ChatPanelProps {
  controller: ChatController;
  state: PanelState;
  workspaceId: string;
  serverMode: boolean;
  formBoard: boolean;
  onCollapse: () => void;
}

export function ChatPanel({ controller, state: s, workspaceId, serverMode, formBoard, onCollapse }: ChatPanelProps) {
  const { t } = useI18n();
  const { request } = useSession();
  const { prompt, confirm } = useFeedback();
  const access = useQuery({
    queryKey: ['access', workspaceId],
    queryFn: () => fetchAccess(request, workspaceId),
    retry: false,
    staleTime: Infinity,
  });
  const log = useRef<HTMLDivElement>(null);

  // Follow the answer as it grows, unless the user scrolled up to read.
  const last = s.messages.at(-1);
  useEffect(() => {
    const el = log.current;
    if (el && el.scrollHeight - el.scrollTop - el.clientHeight < 120) el.scrollTop = el.scrollHeight;
  }, [s.messages.length, last?.content.length]);

  const unavailable = serverMode && access.data ? !accessSummary(access.data, t).available : false;
  const badge = s.serverDown
    ? { tone: 'danger' as const, text: t('chat.badge.serverDown') }
    : s.streaming
      ? { tone: 'accent' as const, text: t('chat.badge.streaming') }
      : unavailable
        ? { tone: 'warn' as const, text: t('chat.badge.unavailable') }
        : { tone: 'success' as const, text: t('chat.badge.ready') };

  const submit = (e?: FormEvent) => {
    e?.preventDefault();
    void controller.send();
  };
  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      submit();
    }
  };
  const rename = (id: string, title: string) =>
    prompt({
      title: t('chat.renamePrompt'),
      initial: title,
      validate: (v) => (v.trim().length > TITLE_MAX ? t('chat.titleTooLong') : null),
      submit: (v) => controller.rename(id, v.trim()),
    });
  const remove = (id: string) =>
    confirm(t('chat.deleteConfirm'), () => controller.remove(id), { action: t('chat.delete'), danger: true, text: t('chat.deleteNote') });

  const quick = formBoard ? [...QUICK, ...FORM_QUICK] : QUICK;
  const canStop = s.streaming && !s.stopping;

  return (
    <aside className="chat" data-testid="chat-panel" aria-label={t('chat.title')}>
      <header className="chat__head">
        <h2 className="chat__title">{t('chat.title')}</h2>
        <Badge tone={badge.tone} data-testid="chat-badge">
          {badge.text}
        </Badge>
        <span className="chat__spacer" />
        <Button size="sm" kind="ghost" onClick={() => controller.newChat()} disabled={s.busy}>
          {t('chat.newChat')}
        </Button>
        <IconButton label={t('chat.collapse')} icon="⟨" size="sm" onClick={onCollapse} />
      </header>

      {s.chatsError && (
        <p className="chat__alert" role="alert">
          {s.chatsError}
        </p>
      )}
      {s.chats && s.chats.length > 0 && (
        <nav className="chat__threads" aria-label={t('chat.chats')} data-testid="chat-list">
          {s.chats.map((c) => (
            <div key={c.id} className={c.id === s.threadId ? 'chat-thread chat-thread--on' : 'chat-thread'}>
              <button
                type="button"
                className="chat-thread__open"
                aria-current={c.id === s.threadId || undefined}
                onClick={() => void controller.openChat(c.id)}
                title={c.last_message ?? undefined}
              >
                {c.title || t('chat.untitled')}
              </button>
              <RowMenu
                label={t('chat.chatMenu')}
                items={[
                  { label: t('chat.rename'), onSelect: () => rename(c.id, c.title) },
                  { label: t('chat.delete'), onSelect: () => remove(c.id), danger: true, separated: true },
                ]}
              />
            </div>
          ))}
        </nav>
      )}

      <div className="chat__log" ref={log} role="log" aria-live="polite" aria-busy={s.streaming} data-testid="chat-log">
        {s.messages.length === 0 && <p className="chat__empty">{t('chat.empty')}</p>}
        {s.messages.map((m) => (
          <ChatMessage key={m.id} m={m} />
        ))}
      </div>

      {s.permission && (
        <div className="chat__permission" role="group" aria-label={s.permission.text} data-testid="chat-permission">
          <p className="chat__permission-text">{s.permission.text}</p>
          <div className="chat__options">
            {s.permission.options.length === 0 ? (
              <Button size="sm" kind="danger" onClick={() => void controller.answerPermission('')}>
                {t('chat.reject')}
              </Button>
            ) : (
              s.permission.options.map((o) => (
                <Button key={o.id} size="sm" kind={o.kind.startsWith('reject') ? 'danger' : 'secondary'} onClick={() => void controller.answerPermission(o.id)}>
                  {o.label}
                </Button>
              ))
            )}
          </div>
        </div>
      )}

      {s.agentMissing && (
        <div className="chat__offer" role="group" data-testid="chat-agent-missing">
          <p className="chat__offer-title">{t('chat.agentMissing', { program: s.agentMissing.label })}</p>
          {s.agentMissing.message && <p className="chat__offer-text">{s.agentMissing.message}</p>}
          {s.agentMissing.installable && (
            <Button size="sm" kind="primary" busy={s.busy} onClick={() => void controller.installAgent()}>
              {t('chat.install')}
            </Button>
          )}
        </div>
      )}

      <div className="chat__lines">
        {s.status && (
          <p className="chat__status" data-testid="chat-status">
            {s.status}
          </p>
        )}
        {s.estimateText && (
          <p className="chat__estimate" data-testid="chat-estimate">
            {s.estimateText}
          </p>
        )}
        {s.warning && (
          <p className="chat__warning" role="status" data-testid="chat-warning">
            {s.warning}
          </p>
        )}
        {s.accessBanner && (
          <p className="chat__alert" role="alert" data-testid="chat-access">
            {s.accessBanner}
          </p>
        )}
        {s.messageCount !== null && <p className="chat__context">{t('chat.contextCount', { count: s.messageCount })}</p>}
      </div>

      {s.messages.length === 0 && (
        <div className="chat__quick" role="group" aria-label={t('chat.quick.title')}>
          {quick.map(([label, text]) => (
            <Button key={label} size="sm" kind="ghost" disabled={s.busy || s.streaming} onClick={() => void controller.send(t(text))}>
              {t(label)}
            </Button>
          ))}
        </div>
      )}

      <form className="chat__compose" onSubmit={submit}>
        <TextArea
          aria-label={t('chat.inputLabel')}
          placeholder={t('chat.placeholder')}
          value={s.input}
          rows={3}
          maxLength={100_000}
          onChange={(e) => controller.setInput(e.target.value)}
          onKeyDown={onKey}
        />
        {s.streaming ? (
          <Button onClick={() => void controller.cancel()} disabled={!canStop}>
            {t('chat.stop')}
          </Button>
        ) : (
          <Button kind="primary" type="submit" busy={s.busy} disabled={s.input.trim() === ''}>
            {t('chat.send')}
          </Button>
        )}
      </form>
    </aside>
  );
}

/** The panel's frame on the board: collapsed to a bar, or open with the width the user dragged. */
export function usePanelLayout(settings: { chatWidth: number; chatCollapsed: boolean }, update: (c: { chatWidth?: number; chatCollapsed?: boolean }) => void) {
  const wide = useWide();
  const [narrowOpen, setNarrowOpen] = useState(true);
  const open = wide ? !settings.chatCollapsed : narrowOpen;
  const setOpen = (v: boolean) => (wide ? update({ chatCollapsed: !v }) : setNarrowOpen(v));
  return { open, setOpen };
}

function useWide() {
  const query = '(min-width: 901px)';
  const [wide, setWide] = useState(() => typeof matchMedia === 'undefined' || matchMedia(query).matches);
  useEffect(() => {
    if (typeof matchMedia === 'undefined') return;
    const m = matchMedia(query);
    const on = () => setWide(m.matches);
    m.addEventListener('change', on);
    return () => m.removeEventListener('change', on);
  }, []);
  return wide;
}
