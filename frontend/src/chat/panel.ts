// The chat panel's state and what each event of a turn does to it. Pure: the controller applies
// the returned state and runs the returned effects (reload the chat list, refresh the board, …).
import type { T } from '../i18n/I18n';
import { estimateText, parseEstimate, progressText, type Estimate } from './texts';
import type { ChatEvent } from './transport';

export interface ChatSummary {
  id: string;
  title: string;
  last_message: string | null;
}

export interface Message {
  id: number;
  role: 'user' | 'assistant' | 'system';
  content: string;
  /** An answer still being streamed (shown as plain text until it is complete). */
  streaming?: boolean;
}

export interface PermissionOption {
  id: string;
  label: string;
  kind: string;
}

export interface Permission {
  requestId: string;
  text: string;
  options: PermissionOption[];
}

export interface AgentOffer {
  agent: string;
  label: string;
  message: string;
  installable: boolean;
}

export interface PanelState {
  chats: ChatSummary[] | null;
  chatsError: string;
  threadId: string | null;
  messages: Message[];
  input: string;
  streaming: boolean;
  busy: boolean;
  stopping: boolean;
  status: string;
  warning: string;
  permission: Permission | null;
  agentMissing: AgentOffer | null;
  messageCount: number | null;
  estimate: Estimate | null;
  estimateText: string;
  serverDown: boolean;
  /** The assistant's refusal in server mode (access, quota), shown above the input. */
  accessBanner: string;
}

export const initialState: PanelState = {
  chats: null,
  chatsError: '',
  threadId: null,
  messages: [],
  input: '',
  streaming: false,
  busy: false,
  stopping: false,
  status: '',
  warning: '',
  permission: null,
  agentMissing: null,
  messageCount: null,
  estimate: null,
  estimateText: '',
  serverDown: false,
  accessBanner: '',
};

export type Effect = 'refreshAccess' | 'reloadChats' | 'boardChanged' | 'openPanel' | 'turnEnded';

// Bounds on what one event may put on the screen.
export const MAX_OPTIONS = 500;
const MAX_TEXT = 2000;
const MAX_MESSAGE = 1_000_000;

let nextId = 1;
export const message = (role: Message['role'], content: string, streaming = false): Message => ({
  id: nextId++,
  role,
  content: content.slice(0, MAX_MESSAGE),
  ...(streaming && { streaming }),
});

const text = (v: unknown, max = MAX_TEXT) => (typeof v === 'string' ? v.slice(0, max) : '');

export interface EventContext {
  serverMode: boolean;
  t: T;
  locale?: 'ru' | 'en';
}

function lastStreaming(messages: Message[]): number {
  for (let i = messages.length - 1; i >= 0; i--) if (messages[i].streaming) return i;
  return -1;
}

function endStreaming(s: PanelState, answer: unknown): PanelState {
  const messages = [...s.messages];
  const i = lastStreaming(messages);
  if (i >= 0) {
    const m = messages[i];
    const content = m.content === '' && typeof answer === 'string' ? answer.slice(0, MAX_MESSAGE) : m.content;
    if (content === '') messages.splice(i, 1);
    else messages[i] = { id: m.id, role: m.role, content };
  } else if (typeof answer === 'string' && answer !== '') {
    messages.push(message('assistant', answer));
  }
  return { ...s, messages, streaming: false, stopping: false, status: '' };
}

const addSystem = (s: PanelState, content: string): PanelState => ({ ...s, messages: [...s.messages, message('system', content)] });

function parseOptions(v: unknown): PermissionOption[] {
  if (!Array.isArray(v)) return [];
  const out: PermissionOption[] = [];
  for (const o of v) {
    if (out.length === MAX_OPTIONS) break;
    if (typeof o !== 'object' || o === null) continue;
    const r = o as Record<string, unknown>;
    const id = text(r.id, 500);
    if (id === '') continue;
    out.push({ id, label: text(r.label, 200) || id, kind: text(r.kind, 100) });
  }
  return out;
}

/** What one event of the chat does to the panel. Unknown statuses fall through to the last rows. */
export function applyEvent(s: PanelState, ev: ChatEvent, ctx: EventContext): { state: PanelState; effects: Effect[] } {
  const { t } = ctx;
  const status = typeof ev.status === 'string' ? ev.status : '';
  const done = (state: PanelState, ...effects: Effect[]) => ({ state, effects });
  const progress = status ? progressText(ev, t) : null;
  if (progress !== null) return done({ ...s, status: progress });
  switch (status) {
    case 'quota_estimate': {
      const e = parseEstimate(ev);
      return done(e ? { ...s, estimate: e, estimateText: estimateText(e, t, ctx.locale) } : { ...s, estimate: null, estimateText: t('chat.estimate.invalid') });
    }
    case 'chat_ready':
      return done(s);
    case 'turn_start': {
      const next = { ...s, estimate: null, estimateText: '', streaming: true };
      if (s.messages.some((m) => m.streaming)) return done(next);
      return done({ ...next, messages: [...s.messages, message('assistant', '', true)] });
    }
    case 'turn_done':
      return done(endStreaming(s, ev.answer), 'refreshAccess', 'reloadChats', 'boardChanged', 'turnEnded');
    case 'turn_cancelled':
      return done(addSystem(endStreaming(s, ev.answer), t('chat.stopped')), 'reloadChats', 'boardChanged', 'turnEnded');
    case 'context': {
      const count = typeof ev.message_count === 'number' && Number.isFinite(ev.message_count) ? ev.message_count : s.messageCount;
      const next = { ...s, messageCount: count };
      return done(ev.summarized === true ? addSystem(next, t('chat.summarized')) : next);
    }
    case 'warning':
      return done({ ...s, warning: text(ev.message) });
    case 'error': {
      const said = text(ev.message) || text(ev.error) || 'error';
      const banner = ctx.serverMode && typeof ev.code === 'string' && ev.code !== '' ? said : s.accessBanner;
      return done(addSystem(endStreaming({ ...s, accessBanner: banner }, undefined), said), 'turnEnded');
    }
    case 'tool_call':
      return done({ ...s, status: text(ev.title, 300) || text(ev.tool, 300) });
    case 'permission_request':
      return done(
        {
          ...s,
          permission: { requestId: text(ev.request_id, 500), text: text(ev.text) || t('chat.permissionDefault'), options: parseOptions(ev.options) },
        },
        'openPanel',
      );
    case 'permission_resolved':
      return done(!ev.request_id || ev.request_id === s.permission?.requestId ? { ...s, permission: null } : s);
    case 'agent_missing':
      return done(
        {
          ...endStreaming(s, undefined),
          agentMissing: { agent: text(ev.agent, 100), label: text(ev.label, 200) || text(ev.agent, 100), message: text(ev.message), installable: ev.installable === true },
        },
        'turnEnded',
      );
  }
  if (typeof ev.token === 'string') {
    const messages = [...s.messages];
    const i = lastStreaming(messages);
    if (i >= 0) {
      const m = messages[i];
      if (m.content.length < MAX_MESSAGE) messages[i] = { ...m, content: (m.content + ev.token).slice(0, MAX_MESSAGE) };
    } else {
      messages.push(message('assistant', ev.token, true));
    }
    return done({ ...s, messages, streaming: true });
  }
  if (ev.error !== undefined && ev.error !== null && ev.error !== '') {
    return done(addSystem(endStreaming(s, undefined), text(ev.error) || 'error'), 'turnEnded');
  }
  return done(s);
}
