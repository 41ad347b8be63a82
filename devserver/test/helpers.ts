// Starts the stand-in server in this process on a free loopback port for one test file.
import { afterAll, beforeAll } from 'vitest';
import { buildServer, type Server } from '../src/app.ts';
import type { Settings } from '../src/state.ts';

export const TOKEN = 'dev-token';

export interface Running extends Server {
  url: string;
  // fetch with the demo token and JSON bodies.
  call(method: string, path: string, body?: unknown, headers?: Record<string, string>): Promise<Response>;
}

export function serve(settings: Partial<Settings> = {}): Running {
  const running = {} as Running;
  beforeAll(async () => {
    const srv = await buildServer({ jobStepMs: 10, tokenDelayMs: 0, ...settings });
    await srv.app.listen({ port: 0, host: '127.0.0.1' });
    const addr = srv.app.server.address();
    const port = typeof addr === 'object' && addr ? addr.port : 0;
    Object.assign(running, srv, {
      url: `http://127.0.0.1:${port}`,
      call: (method: string, path: string, body?: unknown, headers: Record<string, string> = {}) =>
        fetch(`http://127.0.0.1:${port}${path}`, {
          method,
          headers: { authorization: `Bearer ${TOKEN}`, 'content-type': 'application/json', ...headers },
          body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
        }),
    });
  });
  afterAll(async () => {
    await running.app?.close();
  });
  return running;
}

// Waits for a condition that the server reaches by itself (jobs, hosted turns).
export async function until<T>(f: () => Promise<T | undefined | false> | T | undefined | false, ms = 10000): Promise<T> {
  const end = Date.now() + ms;
  for (;;) {
    const v = await f();
    if (v) return v;
    if (Date.now() > end) throw new Error('condition not reached in time');
    await new Promise((r) => setTimeout(r, 10));
  }
}

export interface SseEvent {
  id?: string;
  data: string;
}

// Reads a server-sent event stream event by event (data lines joined by "\n").
export async function* readSse(res: Response): AsyncGenerator<SseEvent> {
  const reader = res.body!.pipeThrough(new TextDecoderStream()).getReader();
  let buf = '';
  let ev: SseEvent = { data: '' };
  let lines: string[] = [];
  for (;;) {
    // A stream cut by the server ends the events (a torn last event is dropped).
    const { value, done } = await reader.read().catch(() => ({ value: undefined, done: true }));
    if (done) return;
    buf += value;
    let nl: number;
    while ((nl = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, nl).replace(/\r$/, '');
      buf = buf.slice(nl + 1);
      if (line === '') {
        if (lines.length) yield { ...ev, data: lines.join('\n') };
        ev = { data: '' };
        lines = [];
      } else if (line.startsWith('data:')) lines.push(line.slice(5).replace(/^ /, ''));
      else if (line.startsWith('id:')) ev.id = line.slice(3).trim();
    }
  }
}

// Collects the JSON events of a stream until one passes `last` (or the stream ends).
export async function collect(res: Response, last: (e: Record<string, unknown>) => boolean = () => false) {
  const out: (Record<string, unknown> & { _id?: string })[] = [];
  for await (const ev of readSse(res)) {
    const data = JSON.parse(ev.data);
    out.push({ ...data, _id: ev.id });
    if (last(data)) break;
  }
  return out;
}
