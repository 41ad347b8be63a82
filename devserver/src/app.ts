// Builds the stand-in server: one Fastify app with the shared conventions (JSON bodies, error
// answers with "detail", bearer tokens, idempotency keys, fault rules) and one module per area.
import cors from '@fastify/cors';
import Fastify, { type FastifyInstance } from 'fastify';
import { createHash } from 'node:crypto';
import { Readable } from 'node:stream';
import { registerAccess } from './access.ts';
import { registerAccounts } from './accounts.ts';
import { registerAdmin } from './admin.ts';
import { registerAuth } from './auth.ts';
import { registerAttempts, registerChats } from './chats.ts';
import { registerConnectedApps, registerRouteCheck } from './connected.ts';
import { registerDatasets, startJobs } from './datasets.ts';
import { ApiError, isLoopback, type StreamCut } from './http.ts';
import { registerIcp } from './icp.ts';
import { registerImports } from './imports.ts';
import { registerLocalChannel } from './localchan.ts';
import { registerMcp } from './mcp.ts';
import { registerModelApis } from './model/openai.ts';
import { registerReleases } from './releases.ts';
import { registerUpdates } from './updates.ts';
import { registerRetry } from './retry.ts';
import { defaultSettings, State, type Settings } from './state.ts';
import { Faults } from './faults.ts';
import { recordRequests, registerJournal } from './journal.ts';

declare module 'fastify' {
  interface FastifyContextConfig {
    // Who may call a route: the signed-in user (default), anyone, the model provider's key
    // holder, or local admin callers.
    auth?: 'user' | 'none' | 'provider' | 'admin';
  }
  interface FastifyRequest {
    fault?: { cut?: StreamCut; change?: boolean; resign?: boolean };
    idempotency?: string;
  }
}

export interface Server {
  app: FastifyInstance;
  state: State;
  faults: Faults;
}

const BODY_LIMIT = 8 * 1024 * 1024;
const MAX_NESTING = 64;
const MAX_REMEMBERED_ANSWERS = 10_000;

// The deepest nesting of objects and lists in a JSON text (strings skipped).
function nestingDepth(text: string): number {
  let depth = 0;
  let max = 0;
  let inString = false;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (inString) {
      if (c === 92) i++; // backslash: skip the escaped character
      else if (c === 34) inString = false;
    } else if (c === 34) inString = true;
    else if (c === 91 || c === 123) max = Math.max(max, ++depth);
    else if (c === 93 || c === 125) depth--;
  }
  return max;
}

export async function buildServer(settings: Partial<Settings> = {}): Promise<Server> {
  const state = new State({ ...defaultSettings, ...settings });
  const faults = new Faults();
  const app = Fastify({ bodyLimit: BODY_LIMIT, logger: false, forceCloseConnections: true });

  // JSON bodies; an empty body (clients send the JSON type on body-less requests) is no body.
  app.removeContentTypeParser('application/json');
  app.addContentTypeParser('application/json', { parseAs: 'string' }, (_req, text, done) => {
    const body = String(text);
    if (body.trim() === '') return done(null, undefined);
    if (nestingDepth(body) > MAX_NESTING) {
      return done(new ApiError(400, 'invalid_json', `Тело запроса вложено глубже ${MAX_NESTING} уровней.`), undefined);
    }
    try {
      done(null, JSON.parse(body));
    } catch (e) {
      done(new ApiError(400, 'invalid_json', `Тело запроса не разобралось как JSON: ${(e as Error).message}`), undefined);
    }
  });

  // The desktop window's page (origin kelpwing://app) and a UI served on this machine (tests,
  // development) call the server from another origin; other sites get no CORS headers.
  await app.register(cors, {
    origin: (origin, cb) => cb(null, origin === undefined || uiOrigin(origin)),
    methods: ['GET', 'POST', 'PUT', 'PATCH', 'DELETE'],
    allowedHeaders: ['authorization', 'content-type', 'idempotency-key', 'x-kelpwing-workspace', 'x-kelpwing-chat', 'last-event-id', 'x-kelpwing-llm-mode',
      'x-kelpwing-byok-key', 'x-kelpwing-byok-base-url', 'x-kelpwing-byok-proxy-url', 'x-kelpwing-proxy-authorization'],
    maxAge: 600,
  });

  app.setErrorHandler((err: Error & { statusCode?: number }, _req, reply) => {
    if (err instanceof ApiError) {
      if (err.status === 401) reply.header('WWW-Authenticate', 'Bearer');
      return reply.code(err.status).send(err.body());
    }
    const status = err.statusCode && err.statusCode >= 400 && err.statusCode < 500 ? err.statusCode : 500;
    const code = status === 413 ? 'body_too_large' : status === 415 ? 'unsupported_media_type' : status === 500 ? 'internal_error' : 'bad_request';
    if (status === 500) console.error('devserver:', err);
    return reply.code(status).send({ detail: { code, message: err.message } });
  });
  app.setNotFoundHandler((req, reply) => {
    reply.code(404).send({ detail: { code: 'not_found', message: `Нет такого пути: ${req.method} ${req.url.split('?')[0]}` } });
  });

  // The journal of requests sees every request, also those the hooks below refuse.
  const journal = recordRequests(app);

  // A slow link: every answer but the stand-in's own controls waits the set time first (the
  // request is journalled at once).
  app.addHook('onRequest', async (req) => {
    const ms = state.settings.answerDelayMs;
    if (ms > 0 && !req.url.startsWith('/admin/')) await new Promise((resolve) => setTimeout(resolve, ms));
  });

  // Fault rules come first: they stand in for a failing server, whoever asks.
  app.addHook('onRequest', async (req, reply) => {
    const rule = faults.take(req.method, req.url.split('?')[0]);
    if (!rule) return;
    if (rule.action === 'status') {
      return reply.code(rule.status ?? 500).send(rule.body ?? { detail: { code: 'injected_fault', message: 'Сбой для теста.' } });
    }
    if (rule.action === 'stall') {
      reply.hijack();
      faults.hold(reply.raw);
      return;
    }
    if (rule.action === 'change') {
      req.fault = { change: true };
      return;
    }
    if (rule.action === 'resign') {
      req.fault = { resign: true };
      return;
    }
    req.fault = { cut: { afterEvents: rule.afterEvents ?? 0 } };
  });

  app.addHook('onRequest', async (req) => {
    const auth = req.routeOptions.config?.auth ?? 'user';
    if (auth === 'none' || auth === 'provider') return;
    if (auth === 'admin') {
      if (!isLoopback(req.socket.remoteAddress)) throw new ApiError(403, 'forbidden', 'Служебные пути доступны только с этой машины.');
      return;
    }
    checkBearer(state, req.headers.authorization);
  });

  // A repeated Idempotency-Key gets the first answer again; the same key with another body is refused.
  const answers = new Map<string, { hash: string; status: number; body: string; type: string }>();
  app.addHook('preHandler', async (req, reply) => {
    const key = req.headers['idempotency-key'];
    if (req.method !== 'POST' || typeof key !== 'string' || key === '') return;
    if (key.length > 200) throw new ApiError(422, 'invalid_idempotency_key', 'Слишком длинный Idempotency-Key.');
    const hash = createHash('sha256').update(JSON.stringify(req.body ?? null)).digest('hex');
    const slot = `${req.headers.authorization ?? ''}\n${req.url}\n${key}`;
    const seen = answers.get(slot);
    if (seen) {
      if (seen.hash !== hash) {
        throw new ApiError(422, 'idempotency_key_reused', 'Этот Idempotency-Key уже использован с другим запросом.');
      }
      return reply.code(seen.status).header('content-type', seen.type).header('idempotent-replayed', 'true').send(seen.body);
    }
    req.idempotency = `${slot}\n${hash}`;
  });
  app.addHook('onSend', async (req, reply, payload) => {
    if (req.idempotency && reply.statusCode < 500 && typeof payload === 'string') {
      const [auth, url, key, hash] = req.idempotency.split('\n');
      // Keep the newest answers only: a long-running server must not grow without bound.
      if (answers.size >= MAX_REMEMBERED_ANSWERS) answers.delete(answers.keys().next().value!);
      answers.set(`${auth}\n${url}\n${key}`, {
        hash, status: reply.statusCode, body: payload, type: String(reply.getHeader('content-type') ?? 'application/json'),
      });
    }
    if (req.fault?.change && (typeof payload === 'string' || Buffer.isBuffer(payload))) {
      // One byte in the middle of the body changed; the length stays.
      const body = Buffer.from(payload);
      if (body.length > 0) body[Math.floor(body.length / 2)] ^= 0x01;
      return body;
    }
    if (req.fault?.cut && (typeof payload === 'string' || Buffer.isBuffer(payload))) {
      // A plain answer cut in the middle: the full length is announced, half the body is sent,
      // then the connection goes away.
      const body = Buffer.from(payload);
      reply.header('content-length', body.length);
      let sent = false;
      return new Readable({
        read() {
          // The half is flushed before the connection ends; the announced rest never comes.
          if (sent) return void setImmediate(() => reply.raw.socket?.end());
          sent = true;
          this.push(body.subarray(0, Math.floor(body.length / 2)));
        },
      });
    }
    return payload;
  });

  app.get('/health', { config: { auth: 'none' } }, async () => ({ ok: true }));
  registerAdmin(app, state, faults);
  registerJournal(app, state, journal);
  registerDatasets(app, state);
  registerIcp(app, state);
  registerAuth(app, state);
  registerAccounts(app, state);
  registerImports(app, state);
  registerRetry(app, state);
  registerAccess(app, state);
  registerConnectedApps(app, state);
  registerRouteCheck(app, state);
  registerChats(app, state);
  registerAttempts(app, state);
  await app.register(async (agent) => registerChats(agent, state), { prefix: '/agent' });
  registerLocalChannel(app, state);
  registerModelApis(app, state);
  registerMcp(app, state);
  registerReleases(app);
  registerUpdates(app);
  const stopJobs = startJobs(state);
  app.addHook('onClose', async () => {
    stopJobs();
    faults.reset();
  });
  return { app, state, faults };
}

// Origins whose pages may call the server: the desktop window's and pages served on loopback.
export function uiOrigin(origin: string): boolean {
  if (origin === 'kelpwing://app') return true;
  try {
    const url = new URL(origin);
    return url.protocol === 'http:' && ['127.0.0.1', 'localhost', '[::1]'].includes(url.hostname);
  } catch {
    return false;
  }
}

// Accepts the demo token and unexpired tokens made by the admin path; anything else is a 401.
export function checkBearer(state: State, header: string | undefined) {
  const fail = (message: string) => new ApiError(401, 'session_expired', message);
  if (!header) throw fail('Нужен вход: запрос пришёл без токена.');
  const m = /^Bearer (.+)$/.exec(header);
  if (!m) throw fail('Заголовок Authorization должен быть вида «Bearer <токен>».');
  const token = m[1];
  if (token === state.settings.token) return;
  const until = state.tokens.get(token);
  if (until === undefined) throw fail('Токен не принят: войдите снова.');
  if (until <= state.now()) throw fail('Сессия истекла: войдите снова.');
}
