// What the end-to-end tests run against: the stand-in server as a child process, the built UI
// (dist/) on a loopback port with a /config.js that points at that server, Debian's chromium
// through playwright-core, and a stand-in of the desktop bridge in the page whose ShellService
// runs a real loopback sign-in receiver and plays the system browser with fetch.
import { spawn, type ChildProcess } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { extname, join, normalize, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium, type Browser, type Page } from 'playwright-core';

const ROOT = resolve(import.meta.dirname, '..');
const DIST = join(ROOT, 'dist');
const CHROMIUM = process.env.KELPWING_CHROMIUM || '/usr/bin/chromium';

export async function startDevserver(): Promise<{ url: string; stop: () => void }> {
  const child: ChildProcess = spawn(process.execPath, [join(ROOT, '../devserver/start.mjs'), '--port', '0'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const lines = createInterface({ input: child.stdout! });
  const url = await new Promise<string>((ok, fail) => {
    child.once('exit', (code) => fail(new Error(`devserver exited with ${code}`)));
    lines.on('line', (line) => {
      const m = /listening on (http:\/\/\S+)/.exec(line);
      if (m) ok(m[1]);
    });
  });
  return { url, stop: () => child.kill('SIGTERM') };
}

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.png': 'image/png', '.svg': 'image/svg+xml',
};

/** Serves dist/ like the desktop program does: files, "/" for routes, /config.js with the API base. */
export async function serveUI(apiUrl: string, extra: Record<string, unknown> = {}): Promise<{ url: string; server: Server }> {
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname);
    if (path === '/config.js') {
      res.writeHead(200, { 'content-type': TYPES['.js'] });
      return res.end(`window.__KELPWING_CONFIG__ = ${JSON.stringify({ ...extra, apiUrl })};`);
    }
    const file = extname(path) ? normalize(join(DIST, path)) : join(DIST, 'index.html');
    if (!file.startsWith(DIST)) return res.writeHead(404).end();
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end('404 page not found');
    }
  });
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  return { url: `http://127.0.0.1:${(server.address() as AddressInfo).port}`, server };
}

export const launch = (): Promise<Browser> =>
  chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-gpu'] });

/** How the played system browser treats the sign-in address it is asked to open. */
export type BrowserPlay = (url: string) => Promise<void>;

/** Follows the sign-in address like a browser: the provider's redirect reaches the receiver. */
export const followRedirects: BrowserPlay = async (url) => {
  await fetch(url);
};

export interface DesktopStandIn {
  credentials: Map<string, string>;
  opened: string[];
  play: BrowserPlay;
  /** Languages SaveCompanyImportExample was called with (the stand-in saves nothing). */
  examples?: string[];
  /** The update state UpdateService.State answers (no update service without it), and the
   * calls of Install and Restart. */
  update?: Record<string, unknown>;
  updateCalls?: string[];
  /** Further services, or methods that replace the ones above, by service name. */
  services?: Record<string, Record<string, (...args: unknown[]) => unknown>>;
}

/** Installs the stand-in desktop bridge into every page of `page`'s context. */
export async function installDesktop(page: Page, desktop: DesktopStandIn) {
  let receiver: Server | null = null;
  const closeReceiver = () => {
    receiver?.close();
    receiver?.closeAllConnections();
    receiver = null;
  };
  const shell: Record<string, (...args: unknown[]) => unknown> = {
    StartOAuth: async () => {
      closeReceiver();
      receiver = createServer((req, res) => {
        void page.evaluate(([name, data]) => window.__kwEmit?.(name, data), ['oauth', req.url ?? '/'] as const);
        res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end('<p>Готово</p>');
      });
      await new Promise<void>((ok) => receiver!.listen(0, '127.0.0.1', ok));
      return (receiver.address() as AddressInfo).port;
    },
    CancelOAuth: () => closeReceiver(),
    OpenURL: async (url) => {
      desktop.opened.push(String(url));
      void desktop.play(String(url)).catch(() => undefined);
    },
    SaveCompanyImportExample: (language) => {
      (desktop.examples ??= []).push(String(language));
      return true;
    },
  };
  const credentials: Record<string, (...args: unknown[]) => unknown> = {
    Get: (name) => desktop.credentials.get(String(name)) ?? '',
    Set: (name, value) => void desktop.credentials.set(String(name), String(value)),
    Delete: (name) => void desktop.credentials.delete(String(name)),
  };
  const update: Record<string, (...args: unknown[]) => unknown> = {
    State: () => {
      if (!desktop.update) throw new Error('unknown method UpdateService.State');
      return desktop.update;
    },
    Install: () => void (desktop.updateCalls ??= []).push('Install'),
    Restart: () => {
      (desktop.updateCalls ??= []).push('Restart');
      throw new Error('программа установки не найдена');
    },
  };
  const services: Record<string, Record<string, (...args: unknown[]) => unknown>> = {
    ShellService: shell,
    CredentialService: credentials,
    UpdateService: update,
  };
  await page.exposeFunction('__kwHost', async (service: string, method: string, args: unknown[]) => {
    const fn = desktop.services?.[service]?.[method] ?? services[service]?.[method];
    if (!fn) return { error: `no method ${service}.${method}` };
    try {
      return { value: (await fn(...args)) ?? null };
    } catch (e) {
      return { error: (e as Error).message };
    }
  });
  await page.addInitScript(() => {
    const listeners = new Map<string, Set<(data: unknown) => void>>();
    const host = (window as unknown as { __kwHost: (s: string, m: string, a: unknown[]) => Promise<{ value?: unknown; error?: string }> })
      .__kwHost;
    window.__kwEmit = (name: string, data: unknown) => listeners.get(name)?.forEach((l) => l(data));
    window.__kelpwing = {
      call: async (service, method, args) => {
        const r = await host(service, method, args);
        if (r.error !== undefined) throw new Error(r.error);
        return r.value;
      },
      on: (name, listener) => {
        if (!listeners.has(name)) listeners.set(name, new Set());
        listeners.get(name)!.add(listener);
        return () => listeners.get(name)?.delete(listener);
      },
    };
  });
  return {
    close: closeReceiver,
    /** Sends a window event to the page, as the desktop program does. */
    emit: (name: string, data: unknown) => page.evaluate(([n, d]) => window.__kwEmit?.(n, d), [name, data] as const),
  };
}

declare global {
  interface Window {
    __kwEmit?: (name: string, data: unknown) => void;
  }
}

/** POSTs to one of the stand-in server's loopback admin paths. */
export async function admin<T = unknown>(api: string, path: string, body: unknown, method = 'POST'): Promise<T> {
  const res = await fetch(api + path, { method, headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
  if (!res.ok) throw new Error(`${path}: ${res.status} ${await res.text()}`);
  return (res.status === 204 ? undefined : await res.json()) as T;
}

/**
 * One suite's world: the stand-in server and the UI for the whole file, a fresh browser context
 * with the stand-in desktop for each test (Russian locale), and the requests the page sent to the
 * server as "METHOD path". Call at the top of a test file.
 */
export function useSuite(
  hooks: {
    beforeAll: (fn: () => Promise<void>) => void;
    afterAll: (fn: () => Promise<void>) => void;
    beforeEach: (fn: () => Promise<void>) => void;
    afterEach: (fn: () => Promise<void>) => void;
  },
  /** Further members of the page's configuration (/config.js). */
  config: Record<string, unknown> = {},
) {
  const s = {} as {
    api: { url: string; stop: () => void };
    ui: { url: string; server: Server };
    browser: Browser;
    page: Page;
    desktop: DesktopStandIn;
    sent: string[];
    closeDesktop: () => void;
    emit: (name: string, data: unknown) => Promise<void>;
  };
  hooks.beforeAll(async () => {
    s.api = await startDevserver();
    s.ui = await serveUI(s.api.url, config);
    s.browser = await launch();
  });
  hooks.afterAll(async () => {
    await s.browser?.close();
    s.ui?.server.close();
    s.api?.stop();
  });
  hooks.beforeEach(async () => {
    s.desktop = { credentials: new Map(), opened: [], play: followRedirects };
    const context = await s.browser.newContext({ locale: 'ru-RU' });
    s.page = await context.newPage();
    s.sent = [];
    s.page.on('request', (r) => {
      if (r.url().startsWith(s.api.url) && r.method() !== 'OPTIONS') s.sent.push(`${r.method()} ${new URL(r.url()).pathname}`);
    });
    ({ close: s.closeDesktop, emit: s.emit } = await installDesktop(s.page, s.desktop));
  });
  hooks.afterEach(async () => {
    s.closeDesktop();
    await s.page.context().close();
    await admin(s.api.url, '/admin/faults', {}, 'DELETE');
  });
  return s;
}

/** Chooses a workspace by id in the header's workspace list. */
export async function chooseWorkspace(page: Page, id: string) {
  await page.getByTestId('workspace-select').click();
  await page.locator(`[role="option"][data-value="${id}"]`).click();
}

/** Chooses an item of the "⋯" menu of the board row that shows `board`. */
export async function boardAction(page: Page, board: string, item: string) {
  await page.getByTestId('board-card').filter({ hasText: board }).getByTestId('board-menu').click();
  await page.getByRole('menuitem', { name: item }).click();
}
