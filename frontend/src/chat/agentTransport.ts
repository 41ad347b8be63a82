// The agent transport: the turn runs in an external coding agent on this machine (Claude Code or
// Codex over ACP), driven by the desktop; its events arrive on the chat's window event.
import { eventObject, type Transport, type TransportCallbacks, type TransportConfig, type TransportDeps } from './transport';

export function agentTransport(config: TransportConfig, cb: TransportCallbacks, deps: TransportDeps): Transport {
  const thread = config.threadId;
  let unsubscribe: (() => void) | null = null;
  return {
    async open() {
      const token = await config.authToken();
      unsubscribe = deps.on(`chat:${thread}`, (payload) => {
        const ev = eventObject(payload);
        if (ev) cb.onEvent(ev);
      });
      try {
        await deps.chat.OpenChat(
          thread, config.datasetId, config.acpAgent || 'claude', token, deps.apiBase, config.userInstructions, config.vkAccessToken,
        );
      } catch (e) {
        unsubscribe();
        unsubscribe = null;
        throw e;
      }
    },
    async sendTurn(prompt, token) {
      await deps.chat.SendTurn(thread, prompt, token);
    },
    async follow() {
      // An agent's turn lives in this window's desktop session only; there is nothing to rejoin.
    },
    async cancel() {
      await deps.chat.CancelTurn(thread);
    },
    async answer(requestId, optionId) {
      await deps.chat.AnswerPermission(thread, requestId, optionId);
    },
    close() {
      unsubscribe?.();
      unsubscribe = null;
      void deps.chat.CloseChat(thread).catch(() => undefined);
    },
  };
}
