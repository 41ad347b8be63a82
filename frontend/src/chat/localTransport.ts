// The local transport: the turn runs on this machine with the user's own model key (the desktop's
// local agent). The desktop reports the turn's events on the chat's window event and its end as
// "local_turn_end", which is not shown.
import { localChoice } from './byok';
import {
  errorCode,
  errorMessage,
  eventObject,
  TransportError,
  type Transport,
  type TransportCallbacks,
  type TransportConfig,
  type TransportDeps,
} from './transport';

export function localTransport(config: TransportConfig, cb: TransportCallbacks, deps: TransportDeps): Transport {
  const { t } = deps;
  const thread = config.threadId;
  let unsubscribe: (() => void) | null = null;
  let closed = false;
  let pending: { done: Promise<void>; release: () => void } | null = null;

  const startPending = () => {
    let release = () => {};
    const done = new Promise<void>((ok) => (release = ok));
    const p = { done, release: () => release() };
    pending = p;
    if (closed) p.release(); // nothing waits past the close
    void done.then(() => {
      if (pending === p) pending = null;
    });
    return p;
  };
  const choice = () =>
    localChoice(deps.byok(), { model: config.model, reasoningEffort: config.reasoningEffort, instructions: config.userInstructions }, t);
  const fail = (e: unknown) => cb.onEvent({ status: 'error', code: errorCode(e), message: errorMessage(e) });

  return {
    async open() {
      if (!config.model) throw new TransportError(t('chat.t.noModel'));
      const token = await config.authToken();
      unsubscribe = deps.on(`chat:${thread}`, (payload) => {
        const ev = eventObject(payload);
        if (!ev) return;
        if (ev.status === 'local_turn_end') return pending?.release();
        cb.onEvent(ev);
      });
      try {
        await deps.chat.OpenLocalAgent(thread, config.datasetId, deps.apiBase, token, config.vkAccessToken);
      } catch (e) {
        unsubscribe();
        unsubscribe = null;
        throw e;
      }
    },

    async sendTurn(prompt, token) {
      if (pending) throw new TransportError(t('chat.t.localBusy'));
      const p = startPending();
      try {
        await deps.chat.StartLocalTurn(thread, prompt, token, choice());
      } catch (e) {
        p.release();
        fail(e);
      }
    },

    async follow(turnId) {
      if (pending) return;
      let answer: string;
      try {
        const token = await config.authToken();
        if (closed) return;
        answer = await deps.chat.FollowLocalTurn(thread, turnId, token, choice());
      } catch (e) {
        return fail(e);
      }
      if (answer === 'server') return cb.onEvent({ status: 'warning', message: t('chat.t.serverTurn') });
      if (answer === 'local') await startPending().done;
    },

    async cancel() {
      await deps.chat.CancelLocalTurn(thread);
    },

    close() {
      closed = true;
      unsubscribe?.();
      unsubscribe = null;
      pending?.release();
      void deps.chat.CloseLocalAgent(thread).catch(() => undefined);
    },
  };
}
