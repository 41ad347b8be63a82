// One message of the chat: the user's as plain text; the assistant's as Markdown once complete
// (plain text while it streams), with its form previews and the "open folder" button.
import { memo, useMemo } from 'react';
import { useI18n } from '../i18n/I18n';
import { Shell } from '../services';
import { Button } from '../ui';
import { filePath, previewLinks, renderMarkdown } from './markdown';
import type { Message } from './panel';

export const ChatMessage = memo(function ChatMessage({ m }: { m: Message }) {
  const { t } = useI18n();
  const done = m.role === 'assistant' && !m.streaming;
  const html = useMemo(() => (done ? renderMarkdown(m.content) : ''), [done, m.content]);
  const previews = useMemo(() => (done ? previewLinks(m.content) : []), [done, m.content]);
  const file = useMemo(() => (done ? filePath(m.content) : null), [done, m.content]);
  const who = m.role === 'user' ? t('chat.you') : m.role === 'assistant' ? t('chat.assistant') : t('chat.system');
  return (
    <div className={`chat-msg chat-msg--${m.role}`} data-testid={`chat-msg-${m.role}`} aria-label={who}>
      {done ? (
        <div className="chat-msg__md" dangerouslySetInnerHTML={{ __html: html }} />
      ) : (
        <p className="chat-msg__text">{m.content || (m.streaming ? '…' : '')}</p>
      )}
      {previews.map((href) => (
        <iframe key={href} className="chat-msg__preview" src={href} title={t('chat.preview')} sandbox="allow-scripts allow-forms" loading="lazy" />
      ))}
      {file && (
        <Button size="sm" onClick={() => void Shell.RevealFile(file).catch(() => undefined)}>
          {t('chat.openFolder')}
        </Button>
      )}
    </div>
  );
});
