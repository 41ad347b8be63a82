// The scripted model: a deterministic stand-in for a language model. It reads the conversation
// (the user's last message and the tool results seen since) and answers from a small rule table,
// so tests and the demo can make it call any tool:
//
//   /call name {"arg": 1}      one tool call (several lines: several calls in one step)
//   /then                      separates steps: the next calls come after the results
//   /shape NAME                the stream takes a shape that some compatible servers send
//                              (see STREAM_SHAPES in openai.ts)
//
// Plain Russian requests ("найди пекарни в Казани", "добавь колонку сайт", "покажи доску") call
// the matching board tool when it is offered; anything else gets a short text answer. Once the
// step's results are in, it answers with a summary of them.

import { isProfileConversation, profileReply } from './profile.ts';

export interface ScriptMessage {
  role: 'system' | 'user' | 'assistant' | 'tool';
  text: string;
  calls?: { id: string; name: string; args: string }[];
  results?: { callId: string; output: string }[];
}

export interface ScriptReply {
  text: string;
  calls: { name: string; args: Record<string, unknown> }[];
  shape?: string; // the stream shape asked for with "/shape NAME", if any
}

interface Rule {
  when: RegExp;
  tool: string;
  args: (text: string) => Record<string, unknown>;
}

const operationWords: [RegExp, string][] = [
  [/сайт/i, 'site'], [/телефон/i, 'phone'], [/e-?mail|почт/i, 'email'], [/выручк/i, 'revenue'],
  [/сотрудник|штат/i, 'headcount'], [/telegram|телеграм/i, 'telegram'], [/instagram|инстаграм/i, 'instagram'],
  [/\bvk\b|вконтакт/i, 'vk'], [/лпр|руководител/i, 'decision_makers'],
];

const rules: Rule[] = [
  { when: /найд|найти|поиск|ищи|подбер/i, tool: 'search_companies', args: (t) => ({ query: t.replace(/^.*?(найди|найти|поищи|ищи|подбери)\s*/i, '').slice(0, 200) }) },
  {
    when: /колонк|добавь|заполни/i, tool: 'add_column',
    args: (t) => ({ operation_key: operationWords.find(([re]) => re.test(t))?.[1] ?? 'site' }),
  },
  { when: /задач|прогресс|jobs/i, tool: 'list_jobs', args: () => ({}) },
  { when: /доск|таблиц|покажи/i, tool: 'read_board', args: () => ({}) },
];

// Lines "/call name {json}" grouped into steps by "/then".
function plannedSteps(text: string): { name: string; args: Record<string, unknown> }[][] {
  const steps: { name: string; args: Record<string, unknown> }[][] = [[]];
  for (const line of text.split('\n').map((l) => l.trim())) {
    if (line === '/then') {
      steps.push([]);
      continue;
    }
    const m = /^\/call\s+([A-Za-z0-9_.-]+)\s*(.*)$/.exec(line);
    if (!m) continue;
    let args: Record<string, unknown> = {};
    try {
      const parsed = m[2] ? JSON.parse(m[2]) : {};
      if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) args = parsed;
    } catch {
      // A malformed argument object is sent as no arguments; the tool then says what is missing.
    }
    steps[steps.length - 1].push({ name: m[1], args });
  }
  return steps.filter((s) => s.length > 0);
}

export function runScript(messages: ScriptMessage[], tools: string[]): ScriptReply {
  if (isProfileConversation(messages)) return profileReply(messages);
  const lastUser = messages.map((m) => m.role).lastIndexOf('user');
  const userText = lastUser >= 0 ? messages[lastUser].text : '';
  const since = messages.slice(lastUser + 1);
  const stepsDone = since.filter((m) => m.role === 'assistant' && m.calls?.length).length;
  const results = since.filter((m) => m.role === 'tool').flatMap((m) => m.results ?? []);

  const shape = /^\/shape\s+([a-z_]+)\s*$/m.exec(userText)?.[1];
  const reply = answerTo(userText, since, stepsDone, results, tools);
  return shape ? { ...reply, shape } : reply;
}

function answerTo(
  userText: string,
  since: ScriptMessage[],
  stepsDone: number,
  results: { callId: string; output: string }[],
  tools: string[],
): ScriptReply {
  const planned = plannedSteps(userText);
  if (planned.length > 0 && stepsDone < planned.length) {
    return { text: '', calls: planned[stepsDone] };
  }
  if (results.length > 0) {
    const names = new Map(since.flatMap((m) => m.calls ?? []).map((c) => [c.id, c.name]));
    const lines = results.map((r) => `• ${names.get(r.callId) ?? 'инструмент'}: ${cut(r.output, 300)}`);
    return { text: `Готово. Результаты:\n${lines.join('\n')}`, calls: [] };
  }
  if (planned.length === 0) {
    const rule = rules.find((r) => r.when.test(userText) && tools.includes(r.tool));
    if (rule) return { text: '', calls: [{ name: rule.tool, args: rule.args(userText) }] };
  }
  const quoted = cut(userText.trim(), 200) || '…';
  return {
    text: `Здравствуйте! Я тестовый ассистент Kelpwing. Вы написали: «${quoted}». ` +
      'Чтобы я вызвал инструмент, напишите «/call имя {аргументы}».',
    calls: [],
  };
}

const cut = (s: string, n: number) => (s.length > n ? `${s.slice(0, n)}…` : s);

// Rough token counts for the usage figures: about four bytes a token.
export const tokens = (text: string) => Math.max(1, Math.ceil(Buffer.byteLength(text) / 4));
