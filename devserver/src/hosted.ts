// Turns hosted by the server: the scripted model runs here, calls the board tools itself and the
// desktop's local tools through the local channel, checkpoints every step and streams its
// progress as events ("turn_start", tokens, "tool_call", progress statuses, and one of
// "turn_done", "turn_cancelled" or "error") that the page follows.
import { checkpoint, finish, SERVER_OWNER } from './chats.ts';
import { callLocal, tellTurnCancelled } from './localchan.ts';
import { runScript, type ScriptMessage } from './model/script.ts';
import type { State, Turn } from './state.ts';
import { boardTools, callBoardTool } from './tools.ts';
import { estimateWork } from './datasets.ts';
import { operations } from './operations.ts';

const STEP_LIMIT = 40;
const SERVER_LEASE_MS = 10 * 60 * 1000;
// A conversation longer than this many messages reaches the model summarised.
const SUMMARY_AFTER = 60;

interface Call { id: string; name: string; args: unknown }
interface Result { call_id: string; name: string; output: string; is_error?: boolean }

// The chat's stored messages as the model sees them.
function conversation(state: State, chatId: string): ScriptMessage[] {
  return state.messages.filter((m) => m.chat_id === chatId).map((m): ScriptMessage => {
    const parts = (m.parts ?? {}) as { tool_calls?: Call[]; tool_results?: Result[] };
    if (m.role === 'tool') {
      return { role: 'tool', text: '', results: (parts.tool_results ?? []).map((r) => ({ callId: r.call_id, output: r.output })) };
    }
    if (m.role === 'assistant') {
      return { role: 'assistant', text: m.content, calls: (parts.tool_calls ?? []).map((c) => ({ id: c.id, name: c.name, args: JSON.stringify(c.args) })) };
    }
    return { role: 'user', text: m.content };
  });
}

const pause = (ms: number) => new Promise((r) => setTimeout(r, ms));

export async function runHostedTurn(state: State, turn: Turn) {
  // The server holds the lease while it runs the turn, renewed at every step.
  const renew = () => {
    turn.lease_owner = SERVER_OWNER;
    turn.lease_until = state.now() + SERVER_LEASE_MS;
  };
  renew();
  const stop = new AbortController();
  const onCancel = () => stop.abort();
  turn.bus.on('cancel', onCancel);
  let answer = '';
  let steps = 0;
  try {
    state.emit(turn, { status: 'turn_start', turn_id: turn.id });
    // What the model sees of the chat; a long one is summarised.
    const count = conversation(state, turn.chat_id).length;
    state.emit(turn, { status: 'context', message_count: count, summarized: count > SUMMARY_AFTER });
    await pause(0); // let the page's follow request in before the first step
    while (!stop.signal.aborted && steps < STEP_LIMIT) {
      renew();
      const local = state.attachments.get(turn.chat_id)?.tools.map((t) => t.name) ?? [];
      const reply = runScript(conversation(state, turn.chat_id), [...boardTools.keys(), ...local]);
      steps++;
      for (const piece of reply.text.match(/[\s\S]{1,12}/g) ?? []) {
        if (stop.signal.aborted) break;
        state.emit(turn, { token: piece });
        answer += piece;
        if (state.settings.tokenDelayMs) await pause(state.settings.tokenDelayMs);
      }
      const calls: Call[] = reply.calls.map((c) => ({ id: state.ids.next('tc'), name: c.name, args: c.args }));
      checkpoint(state, turn, turn.step + 1, [{ role: 'assistant', content: reply.text, parts: calls.length ? { tool_calls: calls } : null }]);
      if (calls.length === 0 || stop.signal.aborted) break;
      answer = '';
      const results: Result[] = [];
      for (const c of calls) {
        const board = boardTools.get(c.name);
        state.emit(turn, { status: 'tool_call', tool: c.name, title: board?.title ?? c.name, turn_id: turn.id });
        if (c.name === 'add_column') estimateColumn(state, turn, c.args);
        if (c.name === 'search_companies') {
          const a = c.args as { query?: string; region?: string };
          state.emit(turn, { status: 'searching_2gis', query: a.query ?? '', region_name: a.region ?? '' });
        }
        let r: { output: string; is_error: boolean };
        if (board) {
          const out = callBoardTool({ state, chatId: turn.chat_id }, c.name, c.args);
          r = { output: out.text, is_error: out.isError ?? false };
        } else {
          r = await callLocal(state, turn.chat_id, turn.id, c.name, c.args, stop.signal);
        }
        results.push({ call_id: c.id, name: c.name, output: r.output, ...(r.is_error && { is_error: true }) });
        if (stop.signal.aborted) break;
      }
      // Every call gets a result, also the ones a stop left unstarted.
      for (const c of calls.slice(results.length)) results.push({ call_id: c.id, name: c.name, output: 'Остановлено.', is_error: true });
      checkpoint(state, turn, turn.step + 1, [{ role: 'tool', content: '', parts: { tool_results: results } }]);
    }
    if (stop.signal.aborted) {
      finish(turn, 'cancelled', null);
      tellTurnCancelled(state, turn.chat_id, turn.id);
      state.emit(turn, { status: 'turn_cancelled', turn_id: turn.id, answer, steps });
    } else if (steps >= STEP_LIMIT && answer === '') {
      finish(turn, 'error', 'step_limit');
      state.emit(turn, { status: 'error', code: 'step_limit', message: 'Ход прервался из-за ошибки. Попробуйте ещё раз.', answer, steps });
    } else {
      finish(turn, 'done', null);
      state.emit(turn, { status: 'turn_done', turn_id: turn.id, answer, steps });
    }
  } catch (e) {
    console.error('devserver: hosted turn failed:', e);
    finish(turn, 'error', 'agent_failed');
    state.emit(turn, { status: 'error', code: 'agent_failed', message: 'Ход прервался из-за ошибки. Попробуйте ещё раз.', answer, steps });
  } finally {
    turn.bus.off('cancel', onCancel);
  }
}

// Before a column is filled the page is told how many enrichments it may take.
function estimateColumn(state: State, turn: Turn, args: unknown) {
  const key = (args as { operation_key?: unknown } | null)?.operation_key;
  if (typeof key !== 'string' || !operations.has(key)) return;
  const chat = state.chats.get(turn.chat_id);
  const ds = chat?.dataset_id ? state.datasets.get(chat.dataset_id) : [...state.datasets.values()].filter((d) => d.session_id === turn.chat_id).at(-1);
  state.emit(turn, { status: 'quota_estimate', ...estimateWork(state, [key], ds?.rows.length ?? 0) });
}
