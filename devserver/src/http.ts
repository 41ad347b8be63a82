// HTTP conventions shared by every area: error answers with a "detail" object, body checks,
// and the one writer of server-sent event streams.
import type { FastifyReply, FastifyRequest } from 'fastify';
import type { ServerResponse } from 'node:http';
import { z } from 'zod/v4';

// An error answer: {"detail": {"code": ..., "message": ..., ...extra}}.
export class ApiError extends Error {
  constructor(
    readonly status: number,
    readonly code: string,
    message: string,
    readonly extra: Record<string, unknown> = {},
  ) {
    super(message);
  }

  body() {
    return { detail: { code: this.code, message: this.message, ...this.extra } };
  }
}

export const notFound = (what: string, message: string) => new ApiError(404, `${what}_not_found`, message);

// Parses a request body against a schema; a mismatch is a 422 naming the first wrong field.
export function parseBody<S extends z.ZodType>(schema: S, body: unknown): z.infer<S> {
  const r = schema.safeParse(body ?? {});
  if (r.success) return r.data;
  const issue = r.error.issues[0];
  const field = issue.path.join('.') || 'body';
  throw new ApiError(422, 'invalid_request', `Неверное поле ${field}: ${issue.message}`, { field });
}

// What a fault rule does to a stream: cut it inside the event after this many whole events.
export interface StreamCut {
  afterEvents: number;
}

// One server-sent event stream on a raw response. Every event is written whole ("id:", "event:",
// "data:" lines and an empty line), so a cut made by a fault rule is the only way a reader sees
// half an event.
export class SseStream {
  private written = 0;
  private heartbeat?: NodeJS.Timeout;
  closed = false;

  constructor(
    private readonly res: ServerResponse,
    private readonly cut?: StreamCut,
    headers: Record<string, string | number | string[]> = {},
  ) {
    res.writeHead(200, {
      ...headers,
      'Content-Type': 'text/event-stream; charset=utf-8',
      'Cache-Control': 'no-cache',
      Connection: 'keep-alive',
      'X-Accel-Buffering': 'no',
    });
    res.flushHeaders();
    res.on('close', () => this.markClosed());
  }

  static open(req: FastifyRequest, reply: FastifyReply): SseStream {
    // Headers the hooks set on the reply (CORS for pages of another origin) go out with the
    // stream's own: a hijacked reply does not send them by itself.
    const headers: Record<string, string | number | string[]> = {};
    for (const [k, v] of Object.entries(reply.getHeaders())) if (v !== undefined) headers[k] = v;
    reply.hijack();
    return new SseStream(reply.raw, req.fault?.cut, headers);
  }

  onClose(f: () => void) {
    if (this.closed) f();
    else this.res.on('close', f);
  }

  // Writes a comment line every `ms` so idle streams stay open through proxies.
  keepAlive(ms = 15000) {
    this.heartbeat = setInterval(() => this.res.write(': keep-alive\n\n'), ms);
    this.heartbeat.unref();
  }

  send(data: unknown, opts: { id?: string | number; event?: string } = {}) {
    if (this.closed) return;
    let frame = '';
    if (opts.id !== undefined) frame += `id: ${opts.id}\n`;
    if (opts.event) frame += `event: ${opts.event}\n`;
    const text = typeof data === 'string' ? data : jsonText(data);
    for (const line of text.split('\n')) frame += `data: ${line}\n`;
    frame += '\n';
    if (this.cut && this.written >= this.cut.afterEvents) {
      // Half an event, then the connection goes away (once the half is on the wire).
      this.markClosed();
      this.res.write(frame.slice(0, Math.max(1, Math.floor(frame.length / 2))), () => this.res.destroy());
      return;
    }
    this.res.write(frame);
    this.written++;
  }

  // Writes one data line as it is (a test's broken event), as a whole event.
  sendRaw(line: string) {
    if (this.closed) return;
    this.res.write(`data: ${line.replace(/\n/g, ' ')}\n\n`);
    this.written++;
  }

  end() {
    if (this.closed) return;
    this.markClosed();
    this.res.end();
  }

  private markClosed() {
    this.closed = true;
    if (this.heartbeat) clearInterval(this.heartbeat);
  }
}

// A JSON value kept as its text: for values the runtime cannot stringify itself (a test's list
// nested thousands deep), written into an answer as they are by jsonText.
export class RawJson {
  constructor(readonly text: string) {}
}

/** JSON.stringify that writes RawJson values as their text. */
export function jsonText(value: unknown): string {
  const raws: string[] = [];
  const text = JSON.stringify(value, (_k, v) => (v instanceof RawJson ? `\u0000raw${raws.push(v.text) - 1}\u0000` : v));
  if (!raws.length) return text;
  return text.replace(/"\\u0000raw(\d+)\\u0000"/g, (_m, i: string) => raws[Number(i)]);
}

// Sequential IDs, counted per prefix, readable in logs and tests ("ds_2", "row_17").
export class Ids {
  private counts = new Map<string, number>();
  next(prefix: string) {
    const n = (this.counts.get(prefix) ?? 0) + 1;
    this.counts.set(prefix, n);
    return `${prefix}_${n}`;
  }
}

export const isLoopback = (addr: string | undefined) =>
  addr === '127.0.0.1' || addr === '::1' || addr === '::ffff:127.0.0.1';
