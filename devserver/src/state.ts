// Everything the stand-in server knows, in one place. Areas (boards, chats, the model, MCP, the
// local channel) read and change it through these records; nothing is kept anywhere else.
import { EventEmitter } from 'node:events';
import { company, demoBoards, type Company } from './demo.ts';
import { ApiError, Ids, notFound } from './http.ts';
import type { HeatDetail, Profile } from './icp.ts';
import { operations } from './operations.ts';

export interface Settings {
  // The demo user's bearer token; also accepted by the stand-in's admin paths.
  token: string;
  // The user's own model key that the "provider" model base requires.
  providerKey: string;
  // Milliseconds between two steps of a job (one cell, or one found company).
  jobStepMs: number;
  // Milliseconds between two streamed pieces of a model answer.
  tokenDelayMs: number;
  // Lifetime of an access token handed out by sign-in and refresh, in seconds.
  accessTtlSeconds: number;
  // How long a hosted turn waits for a local tool's result.
  localCallTimeoutMs: number;
  // Milliseconds every answer waits before the server looks at its request: a slow link's
  // round trip, for measuring how many of them a client waits on.
  answerDelayMs: number;
}

export const defaultSettings: Settings = {
  token: process.env.KELPWING_DEV_TOKEN || 'dev-token',
  providerKey: process.env.KELPWING_DEV_PROVIDER_KEY || 'sk-dev-provider',
  jobStepMs: 250,
  tokenDelayMs: 15,
  accessTtlSeconds: 3600,
  localCallTimeoutMs: 120_000,
  answerDelayMs: 0,
};

export interface Cell {
  value: unknown;
  status: 'pending' | 'running' | 'done' | 'empty' | 'error';
  source: string | null;
  error: { code: string } | null;
}

export interface Column {
  id: string;
  key: string;
  label: string;
  local_only: boolean;
  operation_key: string;
  params: Record<string, unknown>;
  value_type: string;
}

export interface Row {
  id: string;
  row_key: string;
  label: string;
  company: Company;
  cells: Record<string, Cell>;
}

export interface Dataset {
  id: string;
  name: string;
  workspace_id: string;
  session_id: string | null;
  source: unknown;
  columns: Column[];
  rows: Row[];
  // Raised by every rename and move; a change that names an older version is refused.
  version: number;
  // Named views of the lead table (filters, sorts, hidden columns).
  views: SavedView[];
  // When the board last changed (created, renamed, moved, rows or cells written).
  updated_at: string;
}

export interface SavedView {
  id: string;
  name: string;
  spec: unknown;
}

export interface Job {
  id: string;
  dataset_id: string;
  column_id: string | null;
  type: 'fill' | 'discovery' | 'heat';
  status: 'running' | 'done' | 'cancelled';
  done: number;
  total: number;
  query?: string;
  region?: string;
  queue: string[]; // row IDs still to fill (fill and heat jobs)
}

export interface Chat {
  id: string;
  user_id: string;
  title: string;
  workspace_id: string | null;
  dataset_id: string | null;
  created_at: string;
}

export interface Message {
  id: string;
  chat_id: string;
  role: 'user' | 'assistant' | 'tool';
  content: string;
  turn_id: string | null;
  parts: unknown;
  created_at: string;
}

export interface Turn {
  id: string;
  chat_id: string;
  status: 'running' | 'done' | 'cancelled' | 'error';
  step: number;
  cancel_requested: boolean;
  lease_owner: string | null;
  lease_until: number | null; // ms since the epoch
  error_code: string | null;
  mode: string;
  model: string | null;
  reasoning_effort: string | null;
  instructions: string | null;
  created_at: string;
  // The event stream the page follows (server-hosted turns), with a bus for live readers.
  events: { id: number; data: Record<string, unknown> }[];
  bus: EventEmitter;
}

export interface Attempt {
  id: string;
  chat_id: string;
  turn_id: string | null;
  byok: boolean;
  start: Record<string, unknown>;
  finish: unknown;
}

// The desktop's attachment to a chat's local channel: its tools and the calls awaiting results.
export interface Attachment {
  id: string;
  chat_id: string;
  tools: { name: string; description: string; input_schema: unknown }[];
  instructions: string;
  send(message: Record<string, unknown>): void;
  close(): void;
  pending: Map<string, (r: { output: string; is_error: boolean }) => void>;
}

export interface Quotas {
  enrichments: number; // left for boards
  byokAttempts: number; // left for own-key model requests
  serverAttempts: number; // left for the server's model
}

export const USER_ID = 'u_demo';
export const WORKSPACE_ID = 'ws_demo';

// Accounts the demo user belongs to: the personal one and teams, each with its workspaces.
export type Role = 'owner' | 'admin' | 'member' | 'viewer';

export interface Account {
  id: string; // "personal" for the personal account, else the team's organisation ID
  type: 'personal' | 'team';
  name: string;
  role: Role;
  workspaces: { id: string; name: string }[]; // the first is the account's default
}

// An application the user allowed to reach the account (an OAuth client of the MCP endpoint).
export interface ConnectedApp {
  client_id: string; // an https address (a client metadata document) or a registered id
  client_name: string;
  workspace: { type: string; id: string | null; name: string | null }; // "all", "personal" or "team"
  scopes: string[];
  connected_at: string;
  last_used_at: string | null;
}

// A team invitation waiting for its token.
export interface Invitation {
  account: Account; // the team as the user will see it once joined
  accepted: boolean;
}

export class State {
  readonly ids = new Ids();
  readonly datasets = new Map<string, Dataset>();
  readonly jobs = new Map<string, Job>();
  readonly chats = new Map<string, Chat>();
  readonly messages: Message[] = [];
  readonly turns = new Map<string, Turn>();
  readonly attempts = new Map<string, Attempt>();
  // The live local-channel attachment of each chat.
  readonly attachments = new Map<string, Attachment>();
  // Extra bearer tokens made by the admin path: token → expiry (ms since the epoch).
  readonly tokens = new Map<string, number>();
  quotas: Quotas = { enrichments: 100_000, byokAttempts: 10_000, serverAttempts: 10_000 };
  // Refresh tokens of signed-in sessions (each is used once) and the accounts of the demo user.
  readonly refreshTokens = new Set<string>();
  readonly accounts = new Map<string, Account>();
  readonly invitations = new Map<string, Invitation>();
  readonly connectedApps = new Map<string, ConnectedApp>();
  // Customer profiles by workspace, the warmth worked out per row, and the user's answers on it.
  readonly profiles = new Map<string, Profile>();
  readonly heat = new Map<string, HeatDetail>();
  readonly feedback = new Map<string, { answer: string; updated_at: string }>();
  // Fired when a board changes (jobs, tools), with the board ID.
  readonly changes = new EventEmitter();
  // What a board's live stream sends, one event at a time; the event name is the board ID.
  readonly boardEvents = new EventEmitter();

  constructor(readonly settings: Settings = defaultSettings) {
    this.changes.setMaxListeners(0);
    this.boardEvents.setMaxListeners(0);
    this.seed();
    this.seedAccounts();
    this.seedConnectedApps();
  }

  // How far the admin path has moved the clock forward, in milliseconds.
  clockOffsetMs = 0;

  now() {
    return Date.now() + this.clockOffsetMs;
  }

  stamp() {
    return new Date(this.now()).toISOString();
  }

  private seed() {
    for (const b of demoBoards) {
      const companies = Array.from({ length: b.count }, (_, i) => company(b.from + i));
      const ds = this.createDataset({ name: b.name, session_id: null, source: { kind: 'demo' } });
      for (const key of ['company_name', 'inn', 'city', 'site', 'telegram', 'instagram', 'vk', 'decision_makers']) {
        this.addColumn(ds, key, {}, undefined);
      }
      for (const c of companies) this.addRow(ds, c, 'done');
    }
  }

  // The personal account holds the demo boards; one team the user runs, one where they only look.
  private seedAccounts() {
    const accounts: Account[] = [
      { id: 'personal', type: 'personal', name: 'Личное', role: 'owner', workspaces: [{ id: WORKSPACE_ID, name: 'Мои доски' }] },
      { id: 'org_alpha', type: 'team', name: 'Альфа Продажи', role: 'admin', workspaces: [{ id: 'ws_alpha', name: 'Продажи' }] },
      { id: 'org_beta', type: 'team', name: 'Бета Консалтинг', role: 'viewer', workspaces: [{ id: 'ws_beta', name: 'Общее' }] },
    ];
    for (const a of accounts) this.accounts.set(a.id, a);
  }

  // Claude (a client metadata document), Codex (a registered client) and one unnamed client.
  private seedConnectedApps() {
    const day = 86_400_000;
    const at = (daysAgo: number) => new Date(this.now() - daysAgo * day).toISOString();
    const apps: ConnectedApp[] = [
      {
        client_id: 'https://claude.ai/oauth/mcp-oauth-client-metadata', client_name: 'Claude',
        workspace: { type: 'all', id: null, name: null }, scopes: ['read', 'write'], connected_at: at(12), last_used_at: at(1),
      },
      {
        client_id: 'dcr_codex_5f0c1e', client_name: 'Codex CLI',
        workspace: { type: 'team', id: 'ws_alpha', name: 'Продажи' }, scopes: ['read'], connected_at: at(3), last_used_at: null,
      },
      {
        client_id: 'dcr_7a91b2', client_name: '',
        workspace: { type: 'personal', id: WORKSPACE_ID, name: null }, scopes: ['read', 'write', 'offline_access'],
        connected_at: at(40), last_used_at: at(30),
      },
    ];
    for (const a of apps) this.connectedApps.set(a.client_id, a);
  }

  // The account that holds a workspace, if any.
  accountOf(workspaceId: string): Account | undefined {
    for (const a of this.accounts.values()) if (a.workspaces.some((w) => w.id === workspaceId)) return a;
    return undefined;
  }

  // Boards.

  createDataset(init: { name: string; session_id: string | null; source: unknown; workspace_id?: string }): Dataset {
    const ds: Dataset = {
      id: this.ids.next('ds'), workspace_id: WORKSPACE_ID, columns: [], rows: [], version: 1, views: [], updated_at: this.stamp(), ...init,
    };
    this.datasets.set(ds.id, ds);
    return ds;
  }

  /** Marks a board as changed now; an unknown id is ignored. */
  touch(id: string) {
    const ds = this.datasets.get(id);
    if (ds) ds.updated_at = this.stamp();
  }

  dataset(id: string): Dataset {
    const ds = this.datasets.get(id);
    if (!ds) throw notFound('dataset', 'Доска не найдена.');
    return ds;
  }

  addColumn(ds: Dataset, operationKey: string, params: Record<string, unknown>, label: string | undefined): Column {
    const op = operations.get(operationKey);
    if (!op) throw new ApiError(422, 'unknown_operation', `Неизвестная операция обогащения: ${operationKey}`);
    let key = op.key;
    for (let i = 2; ds.columns.some((c) => c.key === key); i++) key = `${op.key}_${i}`;
    const col: Column = {
      id: this.ids.next('col'), key, label: label || op.label, local_only: false,
      operation_key: op.key, params, value_type: op.valueType,
    };
    ds.columns.push(col);
    this.publish(ds, () => ({ type: 'column', column: columnView(ds, col) }));
    return col;
  }

  // Adds a company as a row; its cells are filled at once ("done") or left for a job ("pending").
  addRow(ds: Dataset, c: Company, status: 'done' | 'pending'): Row {
    // The row key is the INN when there is one, else the row's own ID.
    const id = this.ids.next('row');
    const row: Row = { id, row_key: c.inn.trim() || id, label: c.name, company: c, cells: {} };
    for (const col of ds.columns) row.cells[col.key] = status === 'done' ? fillCell(col, c) : pendingCell();
    ds.rows.push(row);
    this.publish(ds, () => ({ type: 'row', row: rowView(row) }));
    return row;
  }

  // Sends an event to the board's live streams; the event is only built when someone listens.
  publish(ds: Dataset, event: Record<string, unknown> | (() => Record<string, unknown>)) {
    if (this.boardEvents.listenerCount(ds.id) === 0) return;
    this.boardEvents.emit(ds.id, typeof event === 'function' ? event() : event);
  }

  // Sends a cell's current state to the board's live streams.
  publishCell(ds: Dataset, row: Row, key: string) {
    this.publish(ds, () => ({ type: 'cell', row_id: row.id, column_key: key, ...row.cells[key] }));
  }

  // Chats and turns.

  chat(id: string): Chat {
    const chat = this.chats.get(id);
    if (!chat) throw notFound('chat', 'Чат не найден.');
    return chat;
  }

  turn(chatId: string, turnId: string): Turn {
    const turn = this.turns.get(turnId);
    if (!turn || turn.chat_id !== chatId) throw notFound('turn', 'Ход не найден.');
    return turn;
  }

  addMessage(m: Omit<Message, 'id' | 'created_at'>): Message {
    const msg = { id: this.ids.next('msg'), created_at: this.stamp(), ...m };
    this.messages.push(msg);
    return msg;
  }

  // Appends an event to a turn's stream and wakes its readers.
  emit(turn: Turn, data: Record<string, unknown>) {
    const ev = { id: turn.events.length + 1, data };
    turn.events.push(ev);
    turn.bus.emit('event', ev);
  }
}

export function pendingCell(): Cell {
  return { value: null, status: 'pending', source: null, error: null };
}

export function fillCell(col: Column, c: Company): Cell {
  const op = operations.get(col.operation_key)!;
  // Lead warmth is never filled in passing: the warmth job scores the row.
  if (op.key === 'kelpwing') return pendingCell();
  if (op.needsInn && !c.inn) return { value: null, status: 'error', source: null, error: { code: 'inn_missing' } };
  return { value: op.value(c), status: 'done', source: op.source, error: null };
}

// The JSON forms the clients read.

export function columnView(ds: Dataset, col: Column) {
  const queued = ds.rows.filter((r) => ['pending', 'running'].includes(r.cells[col.key]?.status)).length;
  const { operation_key, params, ...rest } = col;
  return { ...rest, operation_key, params, ...(queued ? { queued } : {}) };
}

export function rowView(row: Row) {
  const { company: _company, ...rest } = row;
  return rest;
}

export function datasetView(ds: Dataset) {
  return { ...datasetHead(ds), rows: ds.rows.map(rowView) };
}

/** A board's answer without its rows. */
export function datasetHead(ds: Dataset) {
  return {
    id: ds.id,
    name: ds.name,
    workspace_id: ds.workspace_id,
    session_id: ds.session_id,
    source: ds.source,
    version: ds.version,
    updated_at: ds.updated_at,
    columns: ds.columns.map((c) => columnView(ds, c)),
  };
}

export function turnView(t: Turn) {
  return {
    id: t.id,
    session_id: t.chat_id,
    status: t.status,
    step: t.step,
    cancel_requested: t.cancel_requested,
    lease_owner: t.lease_owner,
    lease_until: t.lease_until === null ? null : new Date(t.lease_until).toISOString(),
    error_code: t.error_code,
    mode: t.mode,
    model: t.model,
    reasoning_effort: t.reasoning_effort,
    instructions: t.instructions,
    created_at: t.created_at,
  };
}
