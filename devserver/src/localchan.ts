// The local tool channel: the desktop attaches to a chat with its local tools and receives the
// hosted turn's calls of them over an event stream ("attached", "call", "cancel",
// "turn_cancelled"); it posts each result back, naming its attachment.
import type { FastifyInstance } from 'fastify';
import { z } from 'zod/v4';
import { ApiError, parseBody, SseStream } from './http.ts';
import { USER_ID, type Attachment, type State } from './state.ts';

const attach = z.object({
  tools: z.array(z.object({
    name: z.string().min(1).max(128),
    description: z.string().max(10_000).default(''),
    input_schema: z.record(z.string(), z.unknown()).default({}),
  })).max(200).default([]),
  instructions: z.string().max(50_000).default(''),
});

const result = z.object({ output: z.string().max(4_000_000), is_error: z.boolean().optional() });

export function registerLocalChannel(app: FastifyInstance, state: State) {
  app.post('/agent/chats/:chat/local', async (req, reply) => {
    const { chat: chatId } = req.params as { chat: string };
    const chat = state.chat(chatId);
    if (chat.user_id !== USER_ID) throw new ApiError(403, 'forbidden', 'Нет доступа к этому чату.');
    const body = parseBody(attach, req.body);
    // A new attachment replaces the chat's old one; the old stream ends.
    state.attachments.get(chat.id)?.close();
    const sse = SseStream.open(req, reply);
    sse.keepAlive();
    const a: Attachment = {
      id: state.ids.next('att_local'),
      chat_id: chat.id,
      tools: body.tools,
      instructions: body.instructions,
      send: (m) => sse.send(m),
      close: () => sse.end(),
      pending: new Map(),
    };
    state.attachments.set(chat.id, a);
    sse.onClose(() => {
      if (state.attachments.get(chat.id) === a) state.attachments.delete(chat.id);
      for (const resolve of a.pending.values()) resolve({ output: 'Связь с компьютером пользователя прервалась.', is_error: true });
      a.pending.clear();
    });
    sse.send({ attached: a.id });
  });

  app.post('/agent/chats/:chat/local/:call', async (req, reply) => {
    const { chat: chatId, call } = req.params as { chat: string; call: string };
    state.chat(chatId);
    const a = state.attachments.get(chatId);
    if (!a || req.headers['x-kelpwing-local'] !== a.id) {
      throw new ApiError(409, 'attachment_mismatch', 'Результат пришёл не от текущего подключения.');
    }
    const resolve = a.pending.get(call);
    if (!resolve) throw new ApiError(404, 'call_not_found', 'Вызов не найден или уже завершён.');
    const body = parseBody(result, req.body);
    a.pending.delete(call);
    resolve({ output: body.output, is_error: body.is_error ?? false });
    reply.code(204);
  });
}

// Calls a local tool through the chat's attachment and waits for its result; a stop sends
// "cancel" and answers at once.
export function callLocal(
  state: State, chatId: string, turnId: string, tool: string, args: unknown, signal: AbortSignal,
): Promise<{ output: string; is_error: boolean }> {
  const a = state.attachments.get(chatId);
  if (!a) return Promise.resolve({ output: 'Локальные инструменты не подключены к этому чату.', is_error: true });
  if (signal.aborted) return Promise.resolve({ output: 'Остановлено.', is_error: true });
  const id = state.ids.next('call');
  return new Promise((resolve) => {
    const done = (r: { output: string; is_error: boolean }) => {
      clearTimeout(timer);
      signal.removeEventListener('abort', onAbort);
      a.pending.delete(id);
      resolve(r);
    };
    const onAbort = () => {
      a.send({ cancel: id });
      done({ output: 'Остановлено.', is_error: true });
    };
    const timer = setTimeout(() => {
      a.send({ cancel: id });
      done({ output: 'Локальный инструмент не ответил вовремя.', is_error: true });
    }, state.settings.localCallTimeoutMs);
    signal.addEventListener('abort', onAbort, { once: true });
    a.pending.set(id, done);
    a.send({ call: { id, turn: turnId, tool, args: args ?? {} } });
  });
}

export function tellTurnCancelled(state: State, chatId: string, turnId: string) {
  state.attachments.get(chatId)?.send({ turn_cancelled: turnId });
}
