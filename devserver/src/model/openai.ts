// OpenAI-style model APIs on the scripted model: Chat Completions and Responses, plain or
// streamed as server-sent events (tool calls as argument fragments, usage in the last event,
// "[DONE]" after a chat completion stream). Served twice: as the server's model proxy under
// /llm/v1 (the user's Kelpwing token) and as a "provider" under /provider/v1 that wants the
// user's own model key.
import type { FastifyInstance, FastifyReply, FastifyRequest } from 'fastify';
import { randomBytes } from 'node:crypto';
import { SseStream } from '../http.ts';
import type { State } from '../state.ts';
import { runScript, tokens, type ScriptMessage, type ScriptReply } from './script.ts';

export const MODELS = [
  { id: 'kelpwing-script', api: 'chat_completions', reasoning_efforts: [] as string[], max_output_tokens: 8000 },
  { id: 'kelpwing-script-responses', api: 'responses', reasoning_efforts: ['low', 'medium', 'high'], max_output_tokens: 2000 },
];
export const DEFAULT_MODEL = MODELS[0].id;

// An error in the OpenAI form: {"error": {"message", "type", "param", "code"}}.
class ModelError extends Error {
  constructor(readonly status: number, readonly type: string, readonly code: string | null, message: string) {
    super(message);
  }
}

type Json = Record<string, unknown>;
const isObj = (v: unknown): v is Json => typeof v === 'object' && v !== null && !Array.isArray(v);
const str = (v: unknown) => (typeof v === 'string' ? v : '');
const rid = (prefix: string) => `${prefix}_${randomBytes(12).toString('hex')}`;

// Text of a message content: a string, or a list of parts with "text".
function contentText(c: unknown): string {
  if (typeof c === 'string') return c;
  if (Array.isArray(c)) return c.map((p) => (isObj(p) ? str(p.text) : '')).join('');
  return '';
}

export function fromChatCompletions(body: Json): { messages: ScriptMessage[]; tools: string[] } {
  if (!Array.isArray(body.messages)) throw new ModelError(400, 'invalid_request_error', null, "'messages' must be a list");
  const messages: ScriptMessage[] = body.messages.filter(isObj).map((m) => {
    const role = str(m.role);
    if (role === 'tool') return { role: 'tool', text: '', results: [{ callId: str(m.tool_call_id), output: contentText(m.content) }] };
    if (role === 'assistant') {
      const calls = (Array.isArray(m.tool_calls) ? m.tool_calls : []).filter(isObj).map((c) => {
        const f = isObj(c.function) ? c.function : {};
        return { id: str(c.id), name: str(f.name), args: str(f.arguments) };
      });
      return { role: 'assistant', text: contentText(m.content), calls };
    }
    return { role: role === 'user' ? 'user' : 'system', text: contentText(m.content) };
  });
  const tools = (Array.isArray(body.tools) ? body.tools : []).filter(isObj)
    .map((t) => (isObj(t.function) ? str(t.function.name) : '')).filter(Boolean);
  return { messages, tools };
}

export function fromResponses(body: Json): { messages: ScriptMessage[]; tools: string[] } {
  const messages: ScriptMessage[] = [];
  if (typeof body.instructions === 'string') messages.push({ role: 'system', text: body.instructions });
  if (typeof body.input === 'string') messages.push({ role: 'user', text: body.input });
  else if (Array.isArray(body.input)) {
    for (const item of body.input.filter(isObj)) {
      if (item.type === 'function_call') {
        const last = messages.at(-1);
        const call = { id: str(item.call_id), name: str(item.name), args: str(item.arguments) };
        // Calls of one step arrive as consecutive items: keep them on one assistant message.
        if (last?.role === 'assistant' && last.calls) last.calls.push(call);
        else messages.push({ role: 'assistant', text: '', calls: [call] });
      } else if (item.type === 'function_call_output') {
        messages.push({ role: 'tool', text: '', results: [{ callId: str(item.call_id), output: contentText(item.output) }] });
      } else if (typeof item.role === 'string') {
        const role = item.role === 'user' ? 'user' : item.role === 'assistant' ? 'assistant' : 'system';
        messages.push({ role, text: contentText(item.content) });
      }
    }
  } else throw new ModelError(400, 'invalid_request_error', null, "'input' must be a text or a list");
  const tools = (Array.isArray(body.tools) ? body.tools : []).filter(isObj).map((t) => str(t.name)).filter(Boolean);
  return { messages, tools };
}

// Answer text in small pieces, the way a model streams it.
const pieces = (text: string) => text.match(/[\s\S]{1,12}/g) ?? [];
const argPieces = (args: string) => args.match(/[\s\S]{1,10}/g) ?? [''];
const pause = (ms: number) => (ms > 0 ? new Promise((r) => setTimeout(r, ms)) : Promise.resolve());

interface Answer {
  model: string;
  reply: ScriptReply;
  calls: { id: string; name: string; args: string }[];
  usage: { input: number; output: number };
}

function answer(model: string, inputBytes: string, conv: { messages: ScriptMessage[]; tools: string[] }): Answer {
  if (!MODELS.some((m) => m.id === model)) {
    throw new ModelError(404, 'invalid_request_error', 'model_not_found', `The model '${model}' does not exist`);
  }
  const reply = runScript(conv.messages, conv.tools);
  const calls = reply.calls.map((c) => ({ id: rid('call'), name: c.name, args: JSON.stringify(c.args) }));
  return { model, reply, calls, usage: { input: tokens(inputBytes), output: tokens(reply.text + calls.map((c) => c.args).join('')) } };
}

// Stream shapes of compatible servers that tests ask for with "/shape NAME" in the prompt:
// tool calls without an index (Ollama), all at index 0 with an id each (Gemini, GLM), all in
// one delta (SGLang), the name repeated in every fragment; a refusal instead of text (both
// APIs); an error chunk without "type" before "[DONE]" (OpenRouter); no "[DONE]" at the end.
export const STREAM_SHAPES = [
  'calls_without_index', 'calls_at_index_zero', 'calls_in_one_delta', 'name_in_every_fragment',
  'refusal', 'error_chunk', 'no_done',
] as const;

async function chatCompletions(state: State, req: FastifyRequest, reply: FastifyReply) {
  const body = isObj(req.body) ? req.body : {};
  const a = answer(str(body.model), JSON.stringify(body), fromChatCompletions(body));
  const id = rid('chatcmpl');
  const created = Math.floor(state.now() / 1000);
  const usage = { prompt_tokens: a.usage.input, completion_tokens: a.usage.output, total_tokens: a.usage.input + a.usage.output };
  const finish = a.calls.length ? 'tool_calls' : 'stop';
  if (body.stream !== true) {
    return {
      id, object: 'chat.completion', created, model: a.model,
      choices: [{
        index: 0, finish_reason: finish, logprobs: null,
        message: {
          role: 'assistant', content: a.reply.text || null, refusal: null,
          ...(a.calls.length && { tool_calls: a.calls.map((c) => ({ id: c.id, type: 'function', function: { name: c.name, arguments: c.args } })) }),
        },
      }],
      usage,
    };
  }
  const sse = SseStream.open(req, reply);
  const chunk = (delta: Json, finishReason: string | null = null) =>
    sse.send({ id, object: 'chat.completion.chunk', created, model: a.model, choices: [{ index: 0, delta, logprobs: null, finish_reason: finishReason }] });
  const shape = a.reply.shape;
  chunk({ role: 'assistant', content: '' });
  for (const p of pieces(a.reply.text)) {
    await pause(state.settings.tokenDelayMs);
    chunk(shape === 'refusal' ? { refusal: p } : { content: p });
  }
  if (shape === 'error_chunk') {
    sse.send({ error: { message: 'Provider returned error', code: 502, metadata: { provider_name: 'stand-in' } } });
    sse.send('[DONE]');
    sse.end();
    return;
  }
  if (shape === 'calls_in_one_delta' && a.calls.length) {
    chunk({ tool_calls: a.calls.map((c) => ({ id: c.id, type: 'function', function: { name: c.name, arguments: c.args } })) });
  } else {
    for (const [i, c] of a.calls.entries()) {
      const index = shape === 'calls_at_index_zero' ? 0 : i;
      const at = shape === 'calls_without_index' ? {} : { index };
      const name = shape === 'name_in_every_fragment' ? { name: c.name } : {};
      chunk({ tool_calls: [{ ...at, id: c.id, type: 'function', function: { name: c.name, arguments: '' } }] });
      for (const p of argPieces(c.args)) {
        await pause(state.settings.tokenDelayMs);
        const id = shape === 'name_in_every_fragment' ? { id: c.id } : {};
        chunk({ tool_calls: [{ ...at, ...id, function: { ...name, arguments: p } }] });
      }
    }
  }
  if (shape === 'no_done') {
    chunk({}, finish);
    sse.send({ id, object: 'chat.completion.chunk', created, model: a.model, choices: [], usage });
    sse.end();
    return;
  }
  chunk({}, finish);
  sse.send({ id, object: 'chat.completion.chunk', created, model: a.model, choices: [], usage });
  sse.send('[DONE]');
  sse.end();
}

async function responses(state: State, req: FastifyRequest, reply: FastifyReply) {
  const body = isObj(req.body) ? req.body : {};
  const a = answer(str(body.model), JSON.stringify(body), fromResponses(body));
  const id = rid('resp');
  const created_at = Math.floor(state.now() / 1000);
  const msgId = rid('msg');
  const textItem = { type: 'message', id: msgId, status: 'completed', role: 'assistant', content: [{ type: 'output_text', text: a.reply.text, annotations: [] }] };
  const callItems = a.calls.map((c) => ({ type: 'function_call', id: rid('fc'), call_id: c.id, name: c.name, arguments: c.args, status: 'completed' }));
  const output = [...(a.reply.text ? [textItem] : []), ...callItems];
  const usage = {
    input_tokens: a.usage.input, input_tokens_details: { cached_tokens: 0 },
    output_tokens: a.usage.output, output_tokens_details: { reasoning_tokens: 0 },
    total_tokens: a.usage.input + a.usage.output,
  };
  const response = (status: string, out: unknown[], u: unknown) => ({
    id, object: 'response', created_at, status, model: a.model, output: out, usage: u,
    parallel_tool_calls: true, tool_choice: 'auto', tools: body.tools ?? [], error: null, incomplete_details: null,
  });
  if (body.stream !== true) return response('completed', output, usage);

  const sse = SseStream.open(req, reply);
  let seq = 0;
  const send = (type: string, data: Json) => sse.send({ type, sequence_number: seq++, ...data }, { event: type });
  send('response.created', { response: response('in_progress', [], null) });
  send('response.in_progress', { response: response('in_progress', [], null) });
  let index = 0;
  if (a.reply.text && a.reply.shape === 'refusal') {
    const output_index = index++;
    const refusal = { type: 'message', id: msgId, status: 'completed', role: 'assistant', content: [{ type: 'refusal', refusal: a.reply.text }] };
    send('response.output_item.added', { output_index, item: { ...refusal, status: 'in_progress', content: [] } });
    for (const p of pieces(a.reply.text)) {
      send('response.refusal.delta', { item_id: msgId, output_index, content_index: 0, delta: p });
    }
    send('response.refusal.done', { item_id: msgId, output_index, content_index: 0, refusal: a.reply.text });
    send('response.output_item.done', { output_index, item: refusal });
  } else if (a.reply.text) {
    const output_index = index++;
    send('response.output_item.added', { output_index, item: { ...textItem, status: 'in_progress', content: [] } });
    const part = { type: 'output_text', text: '', annotations: [] };
    send('response.content_part.added', { item_id: msgId, output_index, content_index: 0, part });
    for (const p of pieces(a.reply.text)) {
      await pause(state.settings.tokenDelayMs);
      send('response.output_text.delta', { item_id: msgId, output_index, content_index: 0, delta: p, logprobs: [] });
    }
    send('response.output_text.done', { item_id: msgId, output_index, content_index: 0, text: a.reply.text, logprobs: [] });
    send('response.content_part.done', { item_id: msgId, output_index, content_index: 0, part: { ...part, text: a.reply.text } });
    send('response.output_item.done', { output_index, item: textItem });
  }
  for (const item of callItems) {
    const output_index = index++;
    send('response.output_item.added', { output_index, item: { ...item, arguments: '', status: 'in_progress' } });
    for (const p of argPieces(item.arguments)) {
      await pause(state.settings.tokenDelayMs);
      send('response.function_call_arguments.delta', { item_id: item.id, output_index, delta: p });
    }
    send('response.function_call_arguments.done', { item_id: item.id, output_index, name: item.name, arguments: item.arguments });
    send('response.output_item.done', { output_index, item });
  }
  send('response.completed', { response: response('completed', output, usage) });
  sse.end();
}

const modelList = (state: State) => ({
  object: 'list',
  data: MODELS.map((m) => ({ id: m.id, object: 'model', created: Math.floor(state.now() / 1000), owned_by: 'kelpwing' })),
});

export function registerModelApis(app: FastifyInstance, state: State) {
  const wrap = (f: (state: State, req: FastifyRequest, reply: FastifyReply) => unknown) =>
    async (req: FastifyRequest, reply: FastifyReply) => {
      try {
        return await f(state, req, reply);
      } catch (e) {
        if (!(e instanceof ModelError)) throw e;
        return reply.code(e.status).send({ error: { message: e.message, type: e.type, param: null, code: e.code } });
      }
    };
  // The provider wants the user's own key, in the provider's error form when it is wrong.
  const providerKey = async (req: FastifyRequest, reply: FastifyReply) => {
    if (req.headers.authorization !== `Bearer ${state.settings.providerKey}`) {
      return reply.code(401).send({
        error: { message: 'Incorrect API key provided.', type: 'invalid_request_error', param: null, code: 'invalid_api_key' },
      });
    }
  };
  for (const base of ['/llm/v1', '/provider/v1']) {
    const opts = base === '/provider/v1' ? { config: { auth: 'provider' as const }, preHandler: providerKey } : {};
    app.post(`${base}/chat/completions`, opts, wrap(chatCompletions));
    app.post(`${base}/responses`, opts, wrap(responses));
    app.get(`${base}/models`, opts, async () => modelList(state));
  }
}
