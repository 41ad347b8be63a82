// Requests to the server's model proxy made by the page itself (the profile assistant): only the
// proxy's two model addresses, the bearer token, the workspace header, a fresh Idempotency-Key,
// the model mode and, on the user's own key, the BYOK headers; redirects refused; failures in the
// user's words.
import { AssistantError, assistantFailure, byokHeaders, type ByokRoute } from '../assistant/byok';
import type { T } from '../i18n/I18n';

export const BYOK_HEADERS = ['X-Kelpwing-BYOK-Key', 'X-Kelpwing-BYOK-Base-URL', 'X-Kelpwing-BYOK-Proxy-URL', 'X-Kelpwing-Proxy-Authorization'];
export const WORKSPACE_HEADER = 'X-Kelpwing-Workspace';
// An answer body larger than this is not read (the answer text itself is bounded further on).
export const PROXY_ANSWER_BYTES_MAX = 256 * 1024;

export interface ProxyRequest {
  base: string;
  url: string;
  token: string;
  body: unknown;
  workspace: string | null;
  llmMode: 'server' | 'byok';
  route: ByokRoute;
  headers?: Record<string, string>;
  signal?: AbortSignal;
  fetch?: typeof fetch;
}

/** Whether a URL is one of the two model addresses of the proxy base. */
export function allowedProxyUrl(base: string, url: string): boolean {
  return url === `${base}/responses` || url === `${base}/chat/completions`;
}

export function proxyHeaders(r: ProxyRequest, t: T): Record<string, string> {
  const h: Record<string, string> = {};
  const drop = new Set([...BYOK_HEADERS, WORKSPACE_HEADER, 'Authorization', 'Idempotency-Key', 'X-Kelpwing-LLM-Mode'].map((k) => k.toLowerCase()));
  for (const [k, v] of Object.entries(r.headers ?? {})) if (!drop.has(k.toLowerCase())) h[k] = v;
  h['Content-Type'] = 'application/json';
  h.Authorization = `Bearer ${r.token}`;
  if (r.workspace) h[WORKSPACE_HEADER] = r.workspace;
  h['Idempotency-Key'] = crypto.randomUUID();
  h['X-Kelpwing-LLM-Mode'] = r.llmMode;
  if (r.llmMode === 'byok') Object.assign(h, byokHeaders(r.route, t));
  return h;
}

/** Sends one model request; resolves with the parsed answer, rejects with an AssistantError. */
export async function proxyRequest(r: ProxyRequest, t: T): Promise<unknown> {
  if (!allowedProxyUrl(r.base, r.url)) throw new AssistantError('untrusted_destination', t('icp.assistant.untrusted'));
  const headers = proxyHeaders(r, t);
  let res: Response;
  try {
    res = await (r.fetch ?? fetch)(r.url, { method: 'POST', headers, body: JSON.stringify(r.body), redirect: 'error', signal: r.signal });
  } catch (e) {
    if (r.signal?.aborted) throw e;
    throw new AssistantError('server_unavailable', t('icp.assistant.unreachable'));
  }
  const body = await readBounded(res);
  if (!res.ok) throw assistantFailure(res.status, body.ok ? body.value : undefined, t);
  if (!body.ok) throw new AssistantFormatError();
  return body.value;
}

/** The proxy answered, but not with something the assistant can read. */
export class AssistantFormatError extends Error {
  constructor() {
    super('model answer in an unexpected format');
    this.name = 'AssistantFormatError';
  }
}

async function readBounded(res: Response): Promise<{ ok: true; value: unknown } | { ok: false }> {
  const length = Number(res.headers.get('content-length') ?? 0);
  const reader = res.body?.getReader();
  if (!reader || length > PROXY_ANSWER_BYTES_MAX) {
    await reader?.cancel().catch(() => undefined);
    return { ok: false };
  }
  const chunks: Uint8Array[] = [];
  let size = 0;
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      size += value.byteLength;
      if (size > PROXY_ANSWER_BYTES_MAX) {
        await reader.cancel().catch(() => undefined);
        return { ok: false };
      }
      chunks.push(value);
    }
    const bytes = new Uint8Array(size);
    let at = 0;
    for (const c of chunks) {
      bytes.set(c, at);
      at += c.byteLength;
    }
    const text = new TextDecoder().decode(bytes);
    return { ok: true, value: text.trim() === '' ? undefined : JSON.parse(text) };
  } catch {
    return { ok: false };
  }
}
