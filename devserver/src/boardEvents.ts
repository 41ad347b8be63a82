// A board's live stream (GET /datasets/{id}/events): every change of the board as it happens,
// one JSON event per server-sent event. A fault rule with action "cut" tears it after so many
// events; the loopback admin paths feed it events of their own (bursts, broken lines) for tests.
import type { FastifyInstance } from 'fastify';
import { z } from 'zod/v4';
import { parseBody, SseStream } from './http.ts';
import type { State } from './state.ts';

const admin = { config: { auth: 'admin' as const } };

// What the admin path may send: events as they are, data lines that are not JSON, or a burst of
// cell changes of one column at a rate, spread over its rows.
const feed = z.object({
  events: z.array(z.record(z.string(), z.unknown())).max(10_000).default([]),
  raw: z.array(z.string().max(1_000_000)).max(100).default([]),
  burst: z.object({
    column_key: z.string(),
    count: z.number().int().min(1).max(1_000_000),
    per_second: z.number().int().min(1).max(1_000_000),
  }).optional(),
  end: z.boolean().default(false),
});

export function registerBoardEvents(app: FastifyInstance, state: State) {
  app.get('/datasets/:id/events', async (req, reply) => {
    const ds = state.dataset((req.params as { id: string }).id);
    const stream = SseStream.open(req, reply);
    stream.keepAlive();
    const send = (event: Record<string, unknown>) => {
      if (event.type === '__raw') stream.sendRaw(String(event.line));
      else if (event.type === '__end') stream.end();
      else stream.send(event);
    };
    state.boardEvents.on(ds.id, send);
    stream.onClose(() => state.boardEvents.off(ds.id, send));
  });

  app.post('/admin/datasets/:id/events', admin, async (req) => {
    const ds = state.dataset((req.params as { id: string }).id);
    const body = parseBody(feed, req.body);
    for (const e of body.events) state.publish(ds, e);
    for (const line of body.raw) state.publish(ds, { type: '__raw', line });
    if (body.burst) burst(state, ds.id, body.burst);
    if (body.end) state.publish(ds, { type: '__end' });
    return { listeners: state.boardEvents.listenerCount(ds.id) };
  });
}

// Cell changes at a steady rate, in ticks of 10 ms, each changing the board's cell as well.
function burst(state: State, id: string, b: { column_key: string; count: number; per_second: number }) {
  let sent = 0;
  const started = Date.now();
  const timer = setInterval(() => {
    const ds = state.datasets.get(id);
    if (!ds || !ds.rows.length) return clearInterval(timer);
    const due = Math.min(b.count, Math.floor(((Date.now() - started) / 1000) * b.per_second) + 1);
    for (; sent < due; sent++) {
      const row = ds.rows[sent % ds.rows.length];
      row.cells[b.column_key] = { value: sent, status: 'done', source: 'backend', error: null };
      state.publishCell(ds, row, b.column_key);
    }
    if (sent >= b.count) clearInterval(timer);
  }, 10);
  timer.unref();
}
