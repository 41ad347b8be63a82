// The chat panel's behaviour, apart from how it is drawn: the chat list of the board, opening a
// chat (following a turn that still runs on the server), sending, cancelling, permission answers,
// the missing-agent offer and the transport's life. Every asynchronous step remembers the
// generation it started in and stops when a newer one has begun (another chat, a closed
// transport), so late answers never land in the wrong chat.
import { ApiError, type Request } from '../api/request';
import { errorText } from '../api/errors';
import { accessErrorText, type AccessRecord } from '../assistant/access';
import type { SessionSecrets } from '../assistant/secrets';
import type { AssistantSettings } from '../device/settings';
import type { T } from '../i18n/I18n';
import type { Locale } from '../i18n/messages';
import { isChunkError } from '../staleChunk';
import { applyEvent, initialState, message, type ChatSummary, type Effect, type Message, type PanelState } from './panel';
import {
  errorMessage,
  transportKind,
  type ChatEvent,
  type Transport,
  type TransportConfig,
  type TransportDeps,
  type TransportFactory,
  type TransportKind,
} from './transport';

export const CANCEL_FALLBACK_MS = 5000;
export const DRAFT_PREFIX = 'kelpwing.chat_draft.';
const MAX_CHATS = 500;
const MAX_MESSAGES = 2000;

export interface ControllerDeps {
  request: Request;
  token: () => Promise<string>;
  t: T;
  locale: () => Locale;
  workspaceId: string;
  datasetId: string;
  userId: string;
  settings: () => AssistantSettings;
  secrets: () => SessionSecrets;
  /** Fetches the access record afresh. */
  refreshAccess: () => Promise<AccessRecord>;
  boardChanged: () => void;
  openPanel: () => void;
  loadTransport: (kind: TransportKind) => Promise<TransportFactory>;
  transportDeps: Omit<TransportDeps, 't' | 'byok'>;
  installAgent: (agent: string) => Promise<unknown>;
  storage?: Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>;
}

interface StoredMessage {
  role?: unknown;
  content?: unknown;
  turn_id?: unknown;
}

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

export class ChatController {
  private state: PanelState = initialState;
  private listeners = new Set<() => void>();
  private gen = 0;
  private transport: Transport | null = null;
  private transportKey = '';
  private inFlight = '';
  private cancelTimer: ReturnType<typeof setTimeout> | null = null;
  private access: AccessRecord | null = null;
  private destroyed = false;

  constructor(private deps: ControllerDeps) {}

  /** Takes the newest language and board hooks of the screen that shows the panel. */
  update(change: Partial<Pick<ControllerDeps, 't' | 'locale' | 'boardChanged' | 'openPanel'>>) {
    this.deps = { ...this.deps, ...change };
  }

  // The store React reads.
  getState = () => this.state;
  subscribe = (l: () => void) => {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  };
  private set(change: Partial<PanelState> | ((s: PanelState) => PanelState)) {
    if (this.destroyed) return;
    this.state = typeof change === 'function' ? change(this.state) : { ...this.state, ...change };
    this.listeners.forEach((l) => l());
  }

  private get serverMode() {
    return this.deps.settings().chatMode === 'server';
  }
  private get kind(): TransportKind {
    const s = this.deps.settings();
    return transportKind(s.chatMode, s.llmMode);
  }

  /** Loads the chat list and opens the first chat. */
  async start() {
    this.destroyed = false;
    const chats = await this.loadChats();
    if (chats && chats.length > 0 && this.state.threadId === null) await this.openChat(chats[0].id);
  }

  async loadChats(): Promise<ChatSummary[] | null> {
    const { t } = this.deps;
    try {
      const q = new URLSearchParams({ workspace_id: this.deps.workspaceId, dataset_id: this.deps.datasetId });
      const body = await this.deps.request<unknown>('GET', `/chats?${q}`);
      const chats = (Array.isArray(body) ? body : [])
        .filter(isObj)
        .filter((c) => typeof c.id === 'string' && c.id !== '')
        .slice(0, MAX_CHATS)
        .map((c) => ({
          id: c.id as string,
          title: typeof c.title === 'string' ? c.title.slice(0, 200) : '',
          last_message: typeof c.last_message === 'string' ? c.last_message.slice(0, 300) : null,
        }));
      this.set({ chats, chatsError: '', serverDown: false });
      return chats;
    } catch (e) {
      if (e instanceof ApiError && e.kind === 'unreachable') this.set({ chatsError: t('chat.listUnreachable'), serverDown: true });
      else this.set({ chatsError: t('chat.listFailed', { error: errorText(e, t) }) });
      return null;
    }
  }

  private async loadMessages(threadId: string, skipTurn?: string): Promise<Message[]> {
    const body = await this.deps.request<unknown>('GET', `/chats/${encodeURIComponent(threadId)}/messages`);
    return (Array.isArray(body) ? body : [])
      .filter(isObj)
      .filter((m: StoredMessage) => (m.role === 'user' || m.role === 'assistant') && typeof m.content === 'string' && m.content !== '')
      .filter((m: StoredMessage) => !(skipTurn && m.role === 'assistant' && m.turn_id === skipTurn))
      .slice(-MAX_MESSAGES)
      .map((m) => message(m.role as 'user' | 'assistant', m.content as string));
  }

  /** Opens a chat: its messages, its draft, and in server mode the turn that still runs. */
  async openChat(threadId: string) {
    if (threadId === this.state.threadId) return;
    this.closeTransport();
    const g = this.gen;
    const draft = this.takeDraft(threadId);
    this.set({
      threadId, messages: [], status: '', warning: '', agentMissing: null, estimate: null, estimateText: '', messageCount: null,
      ...(draft !== null && { input: draft }),
    });
    const { t } = this.deps;
    try {
      const messages = await this.loadMessages(threadId);
      if (g !== this.gen) return;
      this.set({ messages });
      if (!this.serverMode) return;
      const turns = await this.deps.request<unknown>('GET', `/chats/${encodeURIComponent(threadId)}/turns`);
      if (g !== this.gen) return;
      const running = (Array.isArray(turns) ? turns : []).find((x) => isObj(x) && x.status === 'running' && typeof x.id === 'string');
      if (!running) return;
      const turnId = running.id as string;
      const without = await this.loadMessages(threadId, turnId);
      if (g !== this.gen) return;
      this.set({ messages: without, busy: true });
      try {
        const transport = await this.ensureTransport(g);
        if (!transport || g !== this.gen) return;
        this.set({ busy: false });
        await transport.follow(turnId);
      } finally {
        if (g === this.gen) this.set({ busy: false });
      }
      if (g !== this.gen || this.state.streaming) return;
      const after = await this.loadMessages(threadId);
      if (g === this.gen) this.set({ messages: after });
    } catch (e) {
      if (g === this.gen) this.set({ warning: t('chat.messagesFailed', { error: errorText(e, t) }) });
    }
  }

  /** A new conversation: the thread is created with the first message. */
  newChat() {
    this.closeTransport();
    this.set({ threadId: null, messages: [], status: '', warning: '', agentMissing: null, estimate: null, estimateText: '' });
  }

  setInput(input: string) {
    this.set({ input });
  }

  private configKey(): string {
    const s = this.deps.settings();
    return JSON.stringify([
      this.deps.workspaceId, s.chatMode, s.llmMode, s.acpAgent, s.model, s.reasoningEffort, s.systemInstructions, s.vkAccessToken,
    ]);
  }

  private model(): string {
    return this.deps.settings().model || this.access?.default_model || '';
  }

  /** Opens the transport of the current chat when none is open (the generation must still hold). */
  private async ensureTransport(g: number): Promise<Transport | null> {
    if (this.transport) return this.transport;
    const threadId = this.state.threadId;
    if (!threadId) return null;
    if (!this.access && this.serverMode) this.access = await this.deps.refreshAccess().catch(() => null);
    const s = this.deps.settings();
    const config: TransportConfig = {
      threadId,
      workspaceId: this.deps.workspaceId,
      datasetId: this.deps.datasetId,
      acpAgent: s.acpAgent,
      mode: s.chatMode,
      llmMode: s.llmMode,
      model: this.model(),
      reasoningEffort: s.reasoningEffort,
      userInstructions: s.systemInstructions,
      vkAccessToken: s.vkAccessToken,
      authToken: this.deps.token,
    };
    const key = this.configKey();
    const factory = await this.deps.loadTransport(this.kind);
    if (g !== this.gen) return null;
    const transport = factory(config, { onEvent: (ev) => this.onEvent(g, threadId, ev) }, {
      ...this.deps.transportDeps,
      t: this.deps.t,
      byok: () => {
        const sec = this.deps.secrets();
        const cur = this.deps.settings();
        return { key: sec.byokKey, gateway: cur.byokGateway, proxy: cur.byokProxy, proxyUser: sec.proxyUser, proxyPassword: sec.proxyPassword };
      },
    });
    try {
      await transport.open();
    } catch (e) {
      transport.close();
      throw e;
    }
    if (g !== this.gen) {
      transport.close();
      return null;
    }
    this.transport = transport;
    this.transportKey = key;
    return transport;
  }

  private onEvent(g: number, threadId: string, ev: ChatEvent) {
    if (g !== this.gen || threadId !== this.state.threadId) return;
    const { state, effects } = applyEvent(this.state, ev, { serverMode: this.serverMode, t: this.deps.t, locale: this.deps.locale() });
    this.set(state);
    this.run(effects);
  }

  private run(effects: Effect[]) {
    for (const e of effects) {
      if (e === 'refreshAccess') void this.deps.refreshAccess().then((a) => (this.access = a), () => undefined);
      if (e === 'reloadChats') void this.loadChats();
      if (e === 'boardChanged') this.deps.boardChanged();
      if (e === 'openPanel') this.deps.openPanel();
      if (e === 'turnEnded') this.clearCancelTimer();
    }
  }

  /** Sends the input (or a quick prompt's text). */
  async send(override?: string) {
    const { t } = this.deps;
    const text = (override ?? this.state.input).trim();
    if (text === '' || (!this.state.threadId && !this.deps.datasetId)) return;
    if (this.state.streaming || this.state.busy) return;
    this.set({ busy: true, warning: '' });
    this.inFlight = text;
    try {
      let threadId = this.state.threadId;
      if (!threadId) {
        const chat = await this.deps.request<{ id: string; title?: string }>('POST', '/chats', {
          body: { title: '', workspace_id: this.deps.workspaceId, dataset_id: this.deps.datasetId },
        });
        threadId = chat.id;
        this.closeTransport();
        this.set((s) => ({ ...s, threadId, chats: [{ id: chat.id, title: chat.title ?? '', last_message: null }, ...(s.chats ?? [])] }));
      }
      if (this.serverMode) {
        this.access = await this.deps.refreshAccess();
        const want = this.deps.settings().llmMode === 'byok' ? 'byok' : 'server';
        const mode = this.access.modes.find((m) => m.id === want) ?? this.access.modes.find((m) => m.id === 'server');
        if (mode && !mode.available) {
          this.set({ accessBanner: t('chat.badge.unavailable') });
          return;
        }
        this.set({ accessBanner: '' });
      }
      if (this.transport && this.configKey() !== this.transportKey) this.closeTransport();
      const g = this.gen;
      if (this.deps.settings().chatMode === 'acp') {
        await this.deps.request('POST', `/chats/${encodeURIComponent(threadId)}/messages`, { body: { role: 'user', content: text } });
        if (g !== this.gen) return;
      }
      this.set((s) => ({ ...s, messages: [...s.messages, message('user', text)], input: override === undefined ? '' : s.input, estimate: null, estimateText: '' }));
      let transport = this.transport;
      if (!transport) {
        this.set({ status: t('chat.starting') });
        try {
          transport = await this.ensureTransport(g);
        } catch (e) {
          if (g !== this.gen) return;
          const error = isChunkError(e) ? t('app.staleBuild') : t('chat.openFailed', { error: errorMessage(e) });
          this.set((s) => ({ ...s, status: '', warning: error, messages: [...s.messages, message('system', t('chat.openChatFailed'))] }));
          return;
        }
        if (!transport || g !== this.gen) return;
        this.set({ status: '' });
      }
      const token = await this.deps.token();
      if (g !== this.gen) return;
      await transport.sendTurn(text, token);
    } catch (e) {
      this.set({ status: '', warning: this.failureText(e) });
    } finally {
      this.inFlight = '';
      this.set({ busy: false });
    }
  }

  // The user's text for a failed step: the catalogue's for server and access failures, else the
  // failure's own (transports and the desktop speak the user's language already).
  private failureText(e: unknown): string {
    const { t } = this.deps;
    if (e instanceof ApiError) return errorText(e, t);
    return accessErrorText(e, t) ?? errorMessage(e);
  }

  /** Stops the answer; without an acknowledgement in 5 seconds the transport is closed. */
  async cancel() {
    if (!this.state.streaming || this.state.stopping) return;
    const transport = this.transport;
    if (!transport) {
      this.set((s) => ({ ...applyEvent(s, { status: 'turn_done' }, { serverMode: false, t: this.deps.t }).state }));
      return;
    }
    const g = this.gen;
    this.set({ status: this.deps.t('chat.stopping'), stopping: true });
    this.clearCancelTimer();
    this.cancelTimer = setTimeout(() => {
      this.cancelTimer = null;
      if (g !== this.gen || !this.state.streaming) return;
      this.closeTransport();
      this.set((s) => ({ ...s, messages: [...s.messages, message('system', this.deps.t('chat.stopped'))] }));
    }, CANCEL_FALLBACK_MS);
    try {
      await transport.cancel();
    } catch (e) {
      if (g === this.gen) this.set({ warning: errorMessage(e) });
    }
  }

  private clearCancelTimer() {
    if (this.cancelTimer) clearTimeout(this.cancelTimer);
    this.cancelTimer = null;
  }

  async answerPermission(optionId: string) {
    const p = this.state.permission;
    if (!p) return;
    this.set({ permission: null });
    await this.transport?.answer?.(p.requestId, optionId).catch((e) => this.set({ warning: errorMessage(e) }));
  }

  async installAgent() {
    const offer = this.state.agentMissing;
    if (!offer) return;
    const { t } = this.deps;
    this.set({ busy: true });
    try {
      await this.deps.installAgent(offer.agent);
      this.set({ agentMissing: null });
      this.closeTransport();
      const g = this.gen;
      await this.ensureTransport(g).catch((e) => this.set({ warning: t('chat.openFailed', { error: errorMessage(e) }) }));
    } catch (e) {
      const said = errorMessage(e).trim() || t('chat.installFailed');
      this.set((s) => ({ ...s, messages: [...s.messages, message('system', said)] }));
    } finally {
      this.set({ busy: false });
    }
  }

  async rename(threadId: string, title: string) {
    await this.deps.request('PATCH', `/chats/${encodeURIComponent(threadId)}`, { body: { title } });
    await this.loadChats();
  }

  async remove(threadId: string) {
    await this.deps.request('DELETE', `/chats/${encodeURIComponent(threadId)}?preserve_datasets=true`);
    if (threadId === this.state.threadId) this.newChat();
    await this.loadChats();
  }

  /** The chat mode or the model mode changed: the transport closes and the offer goes. */
  modeChanged() {
    this.closeTransport();
    this.set({ agentMissing: null });
  }

  /** Ends the open transport: a pending permission request is denied, the streaming ends. */
  closeTransport() {
    this.gen++;
    this.clearCancelTimer();
    const transport = this.transport;
    this.transport = null;
    this.transportKey = '';
    const pending = this.state.permission;
    if (transport) {
      if (pending) void transport.answer?.(pending.requestId, '').catch(() => undefined);
      transport.close();
    }
    if (this.state.streaming || pending || this.state.status) {
      this.set((s) => {
        const messages = s.messages.filter((m) => !(m.streaming && m.content === '')).map((m) => (m.streaming ? { id: m.id, role: m.role, content: m.content } : m));
        return { ...s, messages, streaming: false, stopping: false, status: '', permission: null };
      });
    }
  }

  /** Keeps the unsent text (or the text of a send in flight) for the reload of a new build. */
  saveDraft() {
    const text = this.state.input.trim() ? this.state.input : this.inFlight;
    const threadId = this.state.threadId;
    if (!threadId || !text) return;
    try {
      this.deps.storage?.setItem(DRAFT_PREFIX + this.deps.userId, JSON.stringify({ threadId, text }));
    } catch {
      // no storage: the draft is lost with the page
    }
  }

  private takeDraft(threadId: string): string | null {
    const key = DRAFT_PREFIX + this.deps.userId;
    try {
      const raw = this.deps.storage?.getItem(key);
      if (!raw) return null;
      const d = JSON.parse(raw) as { threadId?: unknown; text?: unknown };
      if (d.threadId !== threadId || typeof d.text !== 'string') return null;
      this.deps.storage?.removeItem(key);
      return d.text.slice(0, 100_000);
    } catch {
      return null;
    }
  }

  destroy() {
    this.closeTransport();
    this.destroyed = true;
  }
}
