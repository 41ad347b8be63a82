// Test controls that show what reached the server: a journal of every request (method, URL,
// headers and body text), kept only while a test has switched it on, and the model-usage
// attempts with what they were begun and finished with. Tests use them to prove what a client
// sent, and what it never sent (a user's model key, a proxy password). Admin paths are loopback
// only and are not journaled.
import type { FastifyInstance } from 'fastify';
import { PassThrough } from 'node:stream';
import type { State } from './state.ts';

const MAX_ENTRIES = 20_000;
const MAX_BODY = 1024 * 1024;

export interface JournalEntry {
  method: string;
  url: string;
  headers: Record<string, string | string[] | undefined>;
  body: string;
  // When the request came, in milliseconds since the journal was started.
  at: number;
  // How long the server took to answer, in milliseconds (set once the answer is sent).
  ms?: number;
}

export class Journal {
  on = false;
  started = performance.now();
  entries: JournalEntry[] = [];
}

const admin = { config: { auth: 'admin' as const } };

// Records requests while the journal is on. Registered before every other hook, so requests
// that are refused (a wrong token, a fault rule) are recorded too; their unread bodies are not.
export function recordRequests(app: FastifyInstance): Journal {
  const journal = new Journal();
  const entryOf = new WeakMap<object, JournalEntry>();
  app.addHook('onRequest', async (req) => {
    if (!journal.on || req.url.startsWith('/admin/') || journal.entries.length >= MAX_ENTRIES) return;
    const entry = { method: req.method, url: req.url, headers: { ...req.headers }, body: '', at: performance.now() - journal.started };
    journal.entries.push(entry);
    entryOf.set(req, entry);
  });
  app.addHook('preParsing', async (req, _reply, payload) => {
    const entry = entryOf.get(req);
    if (!entry) return payload;
    const tee = new PassThrough();
    payload.on('data', (chunk: Buffer) => {
      if (entry.body.length < MAX_BODY) entry.body += chunk.toString('utf8').slice(0, MAX_BODY - entry.body.length);
    });
    payload.pipe(tee);
    payload.on('error', (e) => tee.destroy(e));
    return tee;
  });
  app.addHook('onResponse', async (req, reply) => {
    const entry = entryOf.get(req);
    if (entry) entry.ms = reply.elapsedTime;
  });
  return journal;
}

export function registerJournal(app: FastifyInstance, state: State, journal: Journal) {
  // Starts a fresh journal.
  app.post('/admin/journal', admin, async (_req, reply) => {
    journal.entries = [];
    journal.on = true;
    journal.started = performance.now();
    reply.code(204);
  });
  app.get('/admin/journal', admin, async () => ({ on: journal.on, requests: journal.entries }));
  app.delete('/admin/journal', admin, async (_req, reply) => {
    journal.on = false;
    journal.entries = [];
    reply.code(204);
  });
  // Attempts in the order they were begun, optionally of one turn.
  app.get('/admin/attempts', admin, async (req) => {
    const { turn_id } = req.query as { turn_id?: string };
    return [...state.attempts.values()].filter((a) => !turn_id || a.turn_id === turn_id);
  });
}
