// What the settings screen works out from its records: the model and effort choices, the rows of
// the agent link panel, the grelkin line, the workspace a connection uses, and how connected
// applications read.
import type { AccessRecord } from '../assistant/access';
import type { T } from '../i18n/I18n';
import type { Account } from '../workspace/accounts';

// --- model and reasoning effort ---

type Model = AccessRecord['models'][number];

/** The efforts the model offers (none for an unknown model). */
export function effortsOf(models: Model[], id: string): string[] {
  return models.find((m) => m.id === id)?.reasoning_efforts ?? [];
}

/** The effort kept when the model becomes `model`: the chosen one when the new model has it, else the default (empty). */
export function effortFor(models: Model[], model: string, effort: string): string {
  return effort !== '' && effortsOf(models, model).includes(effort) ? effort : '';
}

// --- agent link ---

/** An agent as the agent link service reports it. */
export interface AgentLinkStatus {
  kind: string;
  label: string;
  cli: string;
  server: boolean;
  grelkin: boolean;
  kelpwing: boolean;
}

/** The companion tool's state as the agent link service reports it. */
export interface GrelkinState {
  installed: boolean;
  version: string;
  checking: boolean;
  updated_from: string;
  error: string;
}

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const text = (v: unknown, max = 4096) => (typeof v === 'string' ? v.slice(0, max) : '');

/** The service's list, kept to its shape: anything odd in a record reads as missing. */
export function parseStatuses(value: unknown): AgentLinkStatus[] {
  if (!Array.isArray(value)) return [];
  return value.slice(0, 16).filter(isObj).map((s) => ({
    kind: text(s.kind, 64),
    label: text(s.label, 200) || text(s.kind, 64),
    cli: text(s.cli),
    server: s.server === true,
    grelkin: s.grelkin === true,
    kelpwing: s.kelpwing === true,
  })).filter((s) => s.kind !== '');
}

export function parseGrelkin(value: unknown): GrelkinState {
  const r = isObj(value) ? value : {};
  return {
    installed: r.installed === true,
    version: text(r.version, 64),
    checking: r.checking === true,
    updated_from: text(r.updated_from, 64),
    error: text(r.error, 2000),
  };
}

export const agentReady = (s: AgentLinkStatus) => s.cli !== '' && s.server && s.grelkin && s.kelpwing;

/** The line under an agent's name. */
export function agentRowText(s: AgentLinkStatus, t: T): string {
  if (s.cli === '') return t('agentLink.notFound', { name: s.label });
  if (agentReady(s)) return t('agentLink.ready');
  const missing = [
    !s.server && t('agentLink.missingServer'),
    !s.grelkin && t('agentLink.missingGrelkin'),
    !s.kelpwing && t('agentLink.missingSkill'),
  ].filter((x): x is string => typeof x === 'string');
  return t('agentLink.missing', { list: missing.join(', ') });
}

/** What to do next after connecting the agent, in its own program. */
export function followUpHint(kind: string, t: T): string | null {
  if (kind === 'claude') return t('agentLink.hintClaude');
  if (kind === 'codex') return t('agentLink.hintCodex');
  return null;
}

/** The companion tool's line and whether it offers a retry. */
export function grelkinLine(g: GrelkinState, t: T): { text: string; retry: boolean; kind: 'error' | 'busy' | 'ok' | 'none' } {
  if (g.error !== '') return { text: t('agentLink.grelkinError'), retry: true, kind: 'error' };
  if (g.checking) return { text: t('agentLink.grelkinChecking'), retry: false, kind: 'busy' };
  if (g.updated_from !== '' && g.version !== '') return { text: t('agentLink.grelkinUpdated', { version: g.version }), retry: false, kind: 'ok' };
  if (!g.installed || g.version === '') return { text: t('agentLink.grelkinMissing'), retry: false, kind: 'none' };
  return { text: t('agentLink.grelkinVersion', { version: g.version }), retry: false, kind: 'ok' };
}

/**
 * The workspace a connection reads the skill with: the current one, else the first workspace of
 * the personal account, else of the first account; null when there is none.
 */
export function connectWorkspace(current: string | null, accounts: Account[]): string | null {
  if (current) return current;
  const personal = accounts.find((a) => a.type === 'personal' && a.workspaces.length > 0);
  return (personal ?? accounts[0])?.workspaces[0]?.id ?? null;
}

// --- connected applications ---

export interface ConnectedApp {
  client_id: string;
  client_name: string;
  workspace: { type: string; name: string };
  scopes: string[];
  connected_at: string;
  last_used_at: string;
}

/** The server's list, kept to its shape; records without a client id are dropped. */
export function parseConnectedApps(value: unknown): ConnectedApp[] | null {
  const list = Array.isArray(value) ? value : isObj(value) && Array.isArray(value.apps) ? value.apps : null;
  if (!list) return null;
  return list.slice(0, 500).filter(isObj).map((a) => {
    const ws = isObj(a.workspace) ? a.workspace : {};
    return {
      client_id: text(a.client_id, 2048),
      client_name: text(a.client_name, 200),
      workspace: { type: text(ws.type, 64), name: text(ws.name, 200) },
      scopes: Array.isArray(a.scopes) ? a.scopes.slice(0, 50).map((s) => text(s, 100)).filter((s) => s !== '') : [],
      connected_at: text(a.connected_at, 64),
      last_used_at: text(a.last_used_at, 64),
    };
  }).filter((a) => a.client_id !== '');
}

/** The name shown: the client's own (or "unnamed"), with the host when the id is an https address. */
export function appName(a: ConnectedApp, t: T): string {
  const name = a.client_name.trim() || t('connectedApps.unnamed');
  let host = '';
  try {
    const url = new URL(a.client_id);
    if (url.protocol === 'https:') host = url.host;
  } catch {
    // a plain identifier, not an address
  }
  return host ? `${name} (${host})` : name;
}

export function appWorkspace(a: ConnectedApp, t: T): string {
  if (a.workspace.type === 'all') return t('connectedApps.workspaceAll');
  if (a.workspace.type === 'personal') return t('connectedApps.workspacePersonal');
  return a.workspace.name.trim() || t('connectedApps.workspaceTeam');
}

export function appScopes(a: ConnectedApp, t: T): string {
  return a.scopes.map((s) => (s === 'read' ? t('connectedApps.scopeRead') : s === 'write' ? t('connectedApps.scopeWrite') : s)).join(', ');
}

/** A server time as the local date and time; empty when it is not a valid time. */
export function localDateTime(value: string, locale: string): string {
  if (value === '') return '';
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return '';
  return d.toLocaleString(locale === 'en' ? 'en-GB' : 'ru-RU', { dateStyle: 'medium', timeStyle: 'short' });
}
