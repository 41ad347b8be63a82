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
