// What the chat panel needs of a transport, whichever way a turn runs (on the server, on this
// machine with the user's key, or through an external agent). Each transport is its own lazily
// loaded piece; the panel knows only this interface.
import type { ByokRoute } from '../assistant/byok';
import type { T } from '../i18n/I18n';
import type { Chat } from '../services';

/** One event of a chat: a status event, a token event or an error event. */
export type ChatEvent = Record<string, unknown>;

export interface TransportConfig {
  threadId: string;
  workspaceId: string;
  datasetId: string;
  acpAgent: string;
  mode: 'server' | 'acp';
  llmMode: 'server' | 'byok';
  model: string;
  reasoningEffort: string;
  userInstructions: string;
  vkAccessToken: string;
  /** A valid access token (refreshed when needed); fails with the session's text. */
  authToken: () => Promise<string>;
}


export interface TransportCallbacks {
  onEvent(ev: ChatEvent): void;
}

export interface TransportDeps {
  t: T;
  apiBase: string;
  agentBase: string;
  chat: typeof Chat;
  /** Subscribes to a window event; returns the unsubscribe function. */
  on(name: string, listener: (payload: unknown) => void): () => void;
  /** The own-key route: this window's secrets and the BYOK settings. */
  byok: () => ByokRoute;
  fetch?: typeof fetch;
}

export interface Transport {
  open(): Promise<void>;
  /** Hands a prompt over; resolves once the turn has been started (its events follow). */
  sendTurn(prompt: string, token: string): Promise<void>;
  /** Follows a turn that already runs; resolves when it has ended (or cannot be followed). */
  follow(turnId: string): Promise<void>;
  cancel(): Promise<void>;
  /** Answers an agent's permission request (agent transport only). */
  answer?(requestId: string, optionId: string): Promise<void>;
  close(): void;
}

export type TransportKind = 'server' | 'local' | 'agent';

export type TransportFactory = (config: TransportConfig, callbacks: TransportCallbacks, deps: TransportDeps) => Transport;

/** A failure a transport reports to its caller, with the code of the assistant's error table. */
export class TransportError extends Error {
  constructor(
    message: string,
    readonly code = '',
  ) {
    super(message);
    this.name = 'TransportError';
  }
}

/** Which transport the settings choose. */
export function transportKind(mode: 'server' | 'acp', llmMode: 'server' | 'byok'): TransportKind {
  if (mode === 'acp') return 'agent';
  return llmMode === 'byok' ? 'local' : 'server';
}

const isObj = (v: unknown): v is ChatEvent => typeof v === 'object' && v !== null && !Array.isArray(v);

/** The event object of a window event's payload (the object, or a one-element list of it). */
export function eventObject(payload: unknown): ChatEvent | null {
  const v = Array.isArray(payload) && payload.length === 1 ? payload[0] : payload;
  return isObj(v) ? v : null;
}

export const errorMessage = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** The code of an assistant or transport failure ("" for any other error). */
export const errorCode = (e: unknown) => {
  const code = (e as { code?: unknown } | null)?.code;
  return typeof code === 'string' ? code : '';
};
