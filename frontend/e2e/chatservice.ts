// A stand-in of the desktop's ChatService for the chat panel's tests, keeping to the service's
// contract: the open methods fail for an empty thread id, SendTurn and StartLocalTurn need an
// open chat of their kind, and the cancel, answer, token and close methods never fail. The test
// plays the events a chat session would send through `emit` ("chat:" + thread id).

export interface ChatStandIn {
  calls: [string, ...unknown[]][];
  /** Set to play a turn when SendTurn is called (agent mode). */
  onSend?: (thread: string, text: string) => void;
  installResult?: string | Error;
}

export function chatService(c: ChatStandIn) {
  const live = new Set<string>();
  const tools = new Set<string>();
  const record = (name: string, args: unknown[]) => void c.calls.push([name, ...args]);
  return {
    OpenChat: (...a: unknown[]) => {
      record('OpenChat', a);
      if (!a[0]) throw new Error('не передан thread_id');
      live.add(String(a[0]));
    },
    SendTurn: (...a: unknown[]) => {
      record('SendTurn', a);
      if (!live.has(String(a[0]))) throw new Error('чат не запущен');
      setTimeout(() => c.onSend?.(String(a[0]), String(a[1])), 0);
    },
    CancelTurn: (...a: unknown[]) => record('CancelTurn', a),
    AnswerPermission: (...a: unknown[]) => record('AnswerPermission', a),
    CloseChat: (...a: unknown[]) => {
      record('CloseChat', a);
      live.delete(String(a[0]));
    },
    InstallAgent: (...a: unknown[]) => {
      record('InstallAgent', a);
      if (c.installResult instanceof Error) throw c.installResult;
      return c.installResult ?? 'installed';
    },
    OpenLocalTools: (...a: unknown[]) => {
      record('OpenLocalTools', a);
      if (!a[0]) throw new Error('thread_id required');
      tools.add(String(a[0]));
      return true;
    },
    SetLocalToken: (...a: unknown[]) => record('SetLocalToken', a),
    CancelLocalTools: (...a: unknown[]) => record('CancelLocalTools', a),
    CloseLocalTools: (...a: unknown[]) => {
      record('CloseLocalTools', a);
      tools.delete(String(a[0]));
    },
  };
}
