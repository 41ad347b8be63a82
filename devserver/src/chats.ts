// Chats, their messages and turns: starting a turn, leasing it (one owner at a time, until the
// lease runs out), checkpoints of its steps, cancel requests and the finish; model attempts of
// the server and of the user's own key; and the event stream of a turn. Registered both at the
// API base and under "/agent" (the page's agent base).
import type { FastifyInstance, FastifyRequest } from 'fastify';
import { EventEmitter } from 'node:events';
import { z } from 'zod/v4';
import { runHostedTurn } from './hosted.ts';
import { ApiError, notFound, parseBody, SseStream } from './http.ts';
import { DEFAULT_MODEL, MODELS } from './model/openai.ts';
import { turnView, USER_ID, type State, type Turn } from './state.ts';

const MAX_LEASE_SECONDS = 600;
export const SERVER_OWNER = 'kelpwing-server';

const turnStart = z.object({
  prompt: z.string().min(1).max(100_000),
  mode: z.string().max(40).optional(),
  model: z.string().max(200).optional(),
  reasoning_effort: z.string().max(40).optional(),
  instructions: z.string().max(20_000).optional(),
});

const stepMessage = z.object({
  role: z.enum(['assistant', 'tool', 'user']),
  content: z.string().max(1_000_000).default(''),
  parts: z.unknown().optional(),
});

const attemptStart = z.object({
  turn_id: z.string().optional(),
  model: z.string(),
  api: z.enum(['responses', 'chat_completions']),
  input_bytes: z.number().int().min(0),
  max_output_tokens: z.number().int().min(0),
  reasoning_effort: z.string().optional(),
});

const attemptFinish = z.object({
  usage: z.unknown().nullable(),
  outcome: z.enum(['success', 'error', 'cancel']),
  completed: z.boolean(),
  sent: z.boolean().optional(),
  http_status: z.number().int().optional(),
  model: z.string().optional(),
  request_id: z.string().optional(),
});

type P = { chat: string; turn: string; attempt: string };

export function registerChats(app: FastifyInstance, state: State) {
  const chatOf = (req: FastifyRequest) => state.chat((req.params as P).chat);
  const turnOf = (req: FastifyRequest) => state.turn(chatOf(req).id, (req.params as P).turn);

  app.get('/chats', async (req) => {
    const q = req.query as { workspace_id?: string; dataset_id?: string };
    return [...state.chats.values()]
      .filter((c) => (!q.workspace_id || c.workspace_id === q.workspace_id) && (!q.dataset_id || c.dataset_id === q.dataset_id))
      .map((c) => ({ ...c, last_message: state.messages.filter((m) => m.chat_id === c.id).at(-1)?.content ?? null }));
  });
  app.post('/chats', async (req, reply) => {
    const body = parseBody(z.object({
      title: z.string().max(200).default(''),
      workspace_id: z.string().nullish(),
      dataset_id: z.string().nullish(),
    }), req.body);
    if (body.dataset_id) state.dataset(body.dataset_id);
    const chat = {
      id: state.ids.next('chat'), user_id: USER_ID, title: body.title, workspace_id: body.workspace_id ?? null,
      dataset_id: body.dataset_id ?? null, created_at: state.stamp(),
    };
    state.chats.set(chat.id, chat);
    reply.code(201);
    return chat;
  });
  app.get('/chats/:chat', async (req) => chatOf(req));
  app.patch('/chats/:chat', async (req) => {
    const chat = chatOf(req);
    chat.title = parseBody(z.object({ title: z.string().trim().max(200) }), req.body).title;
    return chat;
  });
  // Deleting a chat takes its messages and turns (a running one is stopped) and its local channel;
  // its boards go too unless preserve_datasets=true, which leaves them without a chat.
  app.delete('/chats/:chat', async (req, reply) => {
    const chat = chatOf(req);
    const preserve = (req.query as { preserve_datasets?: string }).preserve_datasets === 'true';
    for (const turn of [...state.turns.values()].filter((t) => t.chat_id === chat.id)) {
      if (turn.status === 'running') turn.bus.emit('cancel');
      state.turns.delete(turn.id);
    }
    for (let i = state.messages.length - 1; i >= 0; i--) if (state.messages[i].chat_id === chat.id) state.messages.splice(i, 1);
    for (const ds of [...state.datasets.values()].filter((d) => d.session_id === chat.id)) {
      if (preserve) ds.session_id = null;
      else state.datasets.delete(ds.id);
    }
    state.attachments.get(chat.id)?.close();
    state.chats.delete(chat.id);
    reply.code(204);
  });

  app.get('/chats/:chat/messages', async (req) => {
    const chat = chatOf(req);
    return state.messages.filter((m) => m.chat_id === chat.id).map(({ chat_id: _c, ...m }) => m);
  });
  app.post('/chats/:chat/messages', async (req, reply) => {
    const chat = chatOf(req);
    const body = parseBody(z.object({ role: z.enum(['user', 'assistant']), content: z.string().max(1_000_000) }), req.body);
    const { chat_id: _c, ...msg } = state.addMessage({ chat_id: chat.id, role: body.role, content: body.content, turn_id: null, parts: null });
    reply.code(201);
    return msg;
  });

  // Turns.

  app.get('/chats/:chat/turns', async (req) => {
    const chat = chatOf(req);
    return [...state.turns.values()].filter((t) => t.chat_id === chat.id).map(turnView);
  });
  app.post('/chats/:chat/turns', async (req, reply) => {
    const chat = chatOf(req);
    const body = parseBody(turnStart, req.body);
    const running = [...state.turns.values()].find((t) => t.chat_id === chat.id && t.status === 'running');
    if (running) {
      throw new ApiError(409, 'turn_in_progress', 'В этом чате уже идёт ход.', { turn_id: running.id });
    }
    const mode = body.mode || 'server';
    // Any model name is taken: the scripted model answers for all of them here, and own-key
    // turns are checked against the catalogue when they begin an attempt.
    const model = body.model || null;
    const turn: Turn = {
      id: state.ids.next('turn'), chat_id: chat.id, status: 'running', step: 0, cancel_requested: false,
      lease_owner: null, lease_until: null, error_code: null, mode, model,
      reasoning_effort: body.reasoning_effort || null, instructions: body.instructions || null,
      created_at: state.stamp(), events: [], bus: new EventEmitter(),
    };
    turn.bus.setMaxListeners(0);
    state.turns.set(turn.id, turn);
    state.addMessage({ chat_id: chat.id, role: 'user', content: body.prompt, turn_id: turn.id, parts: null });
    if (!chat.title) chat.title = body.prompt.slice(0, 60);
    // Turns in a server mode run here; "byok" turns wait for the desktop to lease them.
    if (mode !== 'byok') void runHostedTurn(state, turn);
    reply.code(201);
    return { turn: turnView(turn), turn_id: turn.id };
  });
  app.get('/chats/:chat/turns/:turn', async (req) => turnView(turnOf(req)));

  app.post('/chats/:chat/turns/:turn/lease', async (req) => {
    const turn = turnOf(req);
    const body = parseBody(z.object({ owner: z.string().min(1).max(200), seconds: z.number().int().min(1).max(MAX_LEASE_SECONDS) }), req.body);
    if (body.owner === SERVER_OWNER) throw new ApiError(422, 'invalid_request', 'Это имя владельца занято сервером.');
    lease(state, turn, body.owner, body.seconds);
    return turnView(turn);
  });

  app.post('/chats/:chat/turns/:turn/messages', async (req) => {
    const turn = turnOf(req);
    const body = parseBody(z.object({ owner: z.string(), step: z.number().int().min(1), messages: z.array(stepMessage).max(1000) }), req.body);
    requireLease(state, turn, body.owner);
    if (body.step !== turn.step + 1) {
      throw new ApiError(409, 'step_conflict', `Ожидался шаг ${turn.step + 1}.`, { step: turn.step });
    }
    checkpoint(state, turn, body.step, body.messages.map((m) => ({ ...m, parts: m.parts ?? null })));
    return turnView(turn);
  });

  app.post('/chats/:chat/turns/:turn/cancel', async (req) => {
    const turn = turnOf(req);
    if (turn.status === 'running' && !turn.cancel_requested) {
      turn.cancel_requested = true;
      turn.bus.emit('cancel');
    }
    return turnView(turn);
  });

  app.post('/chats/:chat/turns/:turn/finish', async (req) => {
    const turn = turnOf(req);
    const body = parseBody(z.object({
      owner: z.string(), status: z.enum(['done', 'cancelled', 'error']), error_code: z.string().max(100).optional(),
    }), req.body);
    requireLease(state, turn, body.owner, true);
    finish(turn, body.status, body.error_code ?? null);
    return turnView(turn);
  });

  // The page follows a turn's progress here; Last-Event-ID resumes after the last event seen.
  app.get('/chats/:chat/turns/:turn/events', async (req, reply) => {
    const turn = turnOf(req);
    const last = Number(req.headers['last-event-id'] ?? 0) || 0;
    const sse = SseStream.open(req, reply);
    sse.keepAlive();
    const send = (ev: { id: number; data: Record<string, unknown> }) => {
      if (ev.id > lastSent) {
        lastSent = ev.id;
        sse.send(ev.data, { id: ev.id });
      }
      if (isTerminal(ev.data)) sse.end();
    };
    let lastSent = last;
    for (const ev of turn.events) send(ev);
    if (sse.closed) return;
    if (turn.status !== 'running' && !turn.events.some((e) => isTerminal(e.data))) {
      // A turn finished by another host: its end, once.
      send({ id: turn.events.length + 1, data: endEvent(turn) });
      return;
    }
    turn.bus.on('event', send);
    sse.onClose(() => turn.bus.off('event', send));
  });

  // Own-key turns: the model catalogue and attempts.
  app.post('/chats/:chat/turns/:turn/byok/models', async (req) => {
    byokTurn(turnOf(req));
    return { models: MODELS, default_model: DEFAULT_MODEL };
  });
  app.post('/chats/:chat/turns/:turn/byok/attempts', async (req, reply) => {
    const turn = byokTurn(turnOf(req));
    if (turn.status !== 'running') throw new ApiError(409, 'turn_finished', 'Ход уже закончен.');
    const body = parseBody(attemptStart.omit({ turn_id: true }), req.body);
    if (!MODELS.some((m) => m.id === body.model)) throw new ApiError(422, 'model_not_allowed', 'Эта модель недоступна.');
    const id = beginAttempt(state, turn.chat_id, turn.id, true, body);
    reply.code(201);
    return { attempt_id: id };
  });
  app.post('/chats/:chat/turns/:turn/byok/attempts/:attempt/finish', async (req, reply) => {
    const turn = turnOf(req);
    finishAttempt(state, (req.params as P).attempt, turn.id, parseBody(attemptFinish, req.body));
    reply.code(204);
  });
}

// The server model's route and attempts (API base only).
export function registerAttempts(app: FastifyInstance, state: State) {
  const chatOf = (req: FastifyRequest) => state.chat((req.params as P).chat);
  app.post('/internal/agent/chats/:chat/route', async (req) => {
    chatOf(req);
    const base = `${req.protocol}://${req.headers.host}/llm/v1`;
    return { mode: 'server', base_url: base, api_key: '', organization: '', proxy: null, models: MODELS, default_model: DEFAULT_MODEL };
  });
  app.post('/internal/agent/chats/:chat/attempts', async (req, reply) => {
    const chat = chatOf(req);
    const body = parseBody(attemptStart, req.body);
    if (body.turn_id) state.turn(chat.id, body.turn_id);
    const id = beginAttempt(state, chat.id, body.turn_id ?? null, false, body);
    reply.code(201);
    return { attempt_id: id };
  });
  app.post('/internal/agent/attempts/:attempt/finish', async (req, reply) => {
    finishAttempt(state, (req.params as P).attempt, null, parseBody(attemptFinish, req.body));
    reply.code(204);
  });
}

// Takes or renews the lease: free, expired or already this owner's; else 409 naming the holder.
export function lease(state: State, turn: Turn, owner: string, seconds: number) {
  if (turn.status !== 'running') {
    throw new ApiError(409, 'turn_finished', 'Ход уже закончен.', { status: turn.status });
  }
  const now = state.now();
  const held = turn.lease_owner !== null && turn.lease_until !== null && turn.lease_until > now;
  if (held && turn.lease_owner !== owner) {
    throw new ApiError(409, 'lease_held', 'Ход ведёт другой процесс.', {
      lease_owner: turn.lease_owner, lease_until: new Date(turn.lease_until!).toISOString(),
    });
  }
  turn.lease_owner = owner;
  turn.lease_until = now + seconds * 1000;
}

// Checkpoints and the finish need the caller's lease; the finish also accepts an expired lease
// that nobody else has taken since.
function requireLease(state: State, turn: Turn, owner: string, expiredOk = false) {
  if (turn.status !== 'running') throw new ApiError(409, 'turn_finished', 'Ход уже закончен.', { status: turn.status });
  if (turn.lease_owner !== owner) {
    throw new ApiError(409, 'lease_lost', 'Ход ведёт другой процесс.', { lease_owner: turn.lease_owner });
  }
  if (!expiredOk && (turn.lease_until ?? 0) <= state.now()) {
    throw new ApiError(409, 'lease_expired', 'Аренда хода истекла.');
  }
}

export function checkpoint(state: State, turn: Turn, step: number, messages: { role: 'assistant' | 'tool' | 'user'; content: string; parts: unknown }[]) {
  for (const m of messages) state.addMessage({ chat_id: turn.chat_id, role: m.role, content: m.content, turn_id: turn.id, parts: m.parts });
  turn.step = step;
}

export function finish(turn: Turn, status: 'done' | 'cancelled' | 'error', code: string | null) {
  turn.status = status;
  turn.error_code = status === 'error' ? code : null;
  turn.lease_owner = null;
  turn.lease_until = null;
}

const isTerminal = (data: Record<string, unknown>) => ['turn_done', 'turn_cancelled', 'error'].includes(String(data.status));

// The closing event of a turn that ended without one in its stream.
function endEvent(turn: Turn): Record<string, unknown> {
  if (turn.status === 'done') return { status: 'turn_done', turn_id: turn.id };
  if (turn.status === 'cancelled') return { status: 'turn_cancelled', turn_id: turn.id };
  return { status: 'error', code: turn.error_code ?? 'agent_failed', message: 'Ход прервался из-за ошибки. Попробуйте ещё раз.' };
}

function byokTurn(turn: Turn) {
  if (turn.mode !== 'byok') throw new ApiError(409, 'mode_mismatch', 'Ход начат с другим источником модели.');
  return turn;
}

function beginAttempt(state: State, chatId: string, turnId: string | null, byok: boolean, start: Record<string, unknown>) {
  const left = byok ? state.quotas.byokAttempts : state.quotas.serverAttempts;
  if (left <= 0) throw new ApiError(429, 'llm_quota_exhausted', 'Квота ИИ исчерпана.');
  if (byok) state.quotas.byokAttempts--;
  else state.quotas.serverAttempts--;
  const id = state.ids.next('att');
  state.attempts.set(id, { id, chat_id: chatId, turn_id: turnId, byok, start, finish: null });
  return id;
}

function finishAttempt(state: State, id: string, turnId: string | null, body: unknown) {
  const a = state.attempts.get(id);
  if (!a || (turnId !== null && a.turn_id !== turnId)) throw notFound('attempt', 'Попытка не найдена.');
  if (a.finish !== null) throw new ApiError(409, 'attempt_finished', 'Попытка уже завершена.');
  a.finish = body;
}
