// The assistant's access record of a workspace (GET /llm/access with the workspace header): the
// turn modes and whether each is available, the models, the limits. Its failures carry their own
// texts: an old server (404), an answer of another shape, an unreachable server.
import { ApiError, type Request } from '../api/request';
import type { T } from '../i18n/I18n';
import type { MessageKey } from '../i18n/messages';

export interface AccessRecord {
  modes: { id: string; label: string; available: boolean; reason: string | null }[];
  models: { id: string; label: string; api: 'responses' | 'chat_completions'; reasoning_efforts: string[] }[];
  default_model: string;
  limits: { resource: string; reserved: number; label: string; used: number; limit: number; remaining: number; resets_at: string | null }[];
}

export class AccessError extends Error {
  constructor(readonly reason: 'not_found' | 'invalid' | 'unreachable') {
    super(`assistant access: ${reason}`);
    this.name = 'AccessError';
  }
}

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const str = (v: unknown) => typeof v === 'string';
const strOrNull = (v: unknown) => v === null || v === undefined || typeof v === 'string';
const num = (v: unknown) => typeof v === 'number' && Number.isFinite(v);

/** The record when the answer has its shape, else null. */
export function parseAccess(body: unknown): AccessRecord | null {
  if (!isObj(body) || !Array.isArray(body.modes) || !Array.isArray(body.models) || !Array.isArray(body.limits)) return null;
  if (!str(body.default_model)) return null;
  const modesOk = body.modes.every((m) => isObj(m) && str(m.id) && str(m.label) && typeof m.available === 'boolean' && strOrNull(m.reason));
  const modelsOk = body.models.every(
    (m) =>
      isObj(m) &&
      str(m.id) &&
      str(m.label) &&
      (m.api === 'responses' || m.api === 'chat_completions') &&
      Array.isArray(m.reasoning_efforts) &&
      m.reasoning_efforts.every(str),
  );
  const limitsOk = body.limits.every(
    (l) => isObj(l) && str(l.resource) && str(l.label) && num(l.used) && num(l.limit) && num(l.remaining) && (l.reserved === undefined || num(l.reserved)) && strOrNull(l.resets_at),
  );
  return modesOk && modelsOk && limitsOk ? (body as unknown as AccessRecord) : null;
}

export async function fetchAccess(request: Request, workspace: string | null): Promise<AccessRecord> {
  let body: unknown;
  try {
    body = await request('GET', '/llm/access', {
      timeoutMs: 15_000,
      headers: workspace ? { 'X-Kelpwing-Workspace': workspace } : undefined,
    });
  } catch (e) {
    if (e instanceof ApiError && e.kind === 'unreachable') throw new AccessError('unreachable');
    if (e instanceof ApiError && e.kind === 'invalid') throw new AccessError('invalid');
    if (e instanceof ApiError && e.status === 404) throw new AccessError('not_found');
    throw e;
  }
  const record = parseAccess(body);
  if (!record) throw new AccessError('invalid');
  return record;
}

const REASONS: Record<string, MessageKey> = {
  access_denied: 'access.denied',
  access_revoked: 'access.revoked',
  not_available: 'access.notAvailable',
};

/** The header's words for the record: whether the server assistant is available, and why not. */
export function accessSummary(record: AccessRecord, t: T): { available: boolean; text: string } {
  const server = record.modes.find((m) => m.id === 'server');
  if (server?.available) return { available: true, text: t('access.available') };
  const reason = server?.reason ? REASONS[server.reason] : undefined;
  return { available: false, text: reason ? `${t('access.unavailable')}: ${t(reason)}` : t('access.unavailable') };
}

export function accessErrorText(e: unknown, t: T): string | null {
  if (!(e instanceof AccessError)) return null;
  return t(e.reason === 'not_found' ? 'access.notFound' : e.reason === 'invalid' ? 'access.invalid' : 'access.unreachable');
}
