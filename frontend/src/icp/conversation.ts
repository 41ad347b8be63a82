// The profile assistant's conversation: the system text, the model request over either API,
// reading the answer's text, and one send with its refusals and failures. Nothing here renders;
// the screen hands in the form, the lines and what the send needs.
import type { AccessRecord } from '../assistant/access';
import { AssistantError } from '../assistant/byok';
import type { T } from '../i18n/I18n';
import { AnswerFormatError, makeDraft, parseAnswer, type Draft } from './answer';
import { AssistantFormatError } from './modelProxy';
import type { ProfileForm } from './sites';

export interface Line {
  role: 'user' | 'assistant';
  text: string;
  draft?: Draft;
  applied?: boolean;
}

export const OUTPUT_TOKENS_MAX = 1500;

export const SYSTEM_TEXT = [
  'Ты помогаешь пользователю Kelpwing составить профиль его клиента. По этому профилю Kelpwing оценивает, насколько компании подходят продавцу и есть ли у них повод купить сейчас.',
  'В профиле два поля.',
  '1. Описание: связный текст не длиннее 4000 символов — что продаёт пользователь, в какой отрасли и какого размера его клиенты, какие признаки показывают, что потребность есть сейчас, и кому продавать не нужно.',
  '2. Сайты клиентов: не больше 20 доменов компаний, которые уже покупали у пользователя; сайт самого пользователя сюда не входит.',
  'Задавай за раз один-два конкретных вопроса. Как только сведений хватит, сам составь описание и дальше уточняй его. Ничего не придумывай о бизнесе пользователя: пиши только то, что он сказал.',
  'Отвечай только JSON-объектом без Markdown с полями: "reply" — текст для пользователя; "description" — новое полное описание или null, если оно не меняется; "client_sites" — список доменов или null, если он не меняется.',
].join('\n');

export function formMessage(form: ProfileForm): string {
  return `Текущие поля формы: ${JSON.stringify({ description: form.description, client_sites: form.sites })}`;
}

export function requestBody(api: 'responses' | 'chat_completions', model: string, form: ProfileForm, lines: readonly Line[]) {
  const messages = [
    { role: 'user' as const, content: formMessage(form) },
    ...lines.map((l) => ({ role: l.role, content: l.text })),
  ];
  if (api === 'responses') {
    return { model, instructions: SYSTEM_TEXT, input: messages, max_output_tokens: OUTPUT_TOKENS_MAX, store: false, stream: false };
  }
  return {
    model,
    messages: [{ role: 'system' as const, content: SYSTEM_TEXT }, ...messages],
    max_tokens: OUTPUT_TOKENS_MAX,
    store: false,
    stream: false,
  };
}

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

/** The answer's text from a Responses or Chat Completions answer; null when it has none. */
export function answerText(api: 'responses' | 'chat_completions', body: unknown): string | null {
  if (!isObj(body)) return null;
  if (api === 'responses') {
    if (typeof body.output_text === 'string') return body.output_text;
    if (!Array.isArray(body.output)) return null;
    const parts: string[] = [];
    for (const item of body.output) {
      if (!isObj(item) || item.type !== 'message' || !Array.isArray(item.content)) continue;
      for (const c of item.content) if (isObj(c) && c.type === 'output_text' && typeof c.text === 'string') parts.push(c.text);
    }
    return parts.length ? parts.join('') : null;
  }
  const choice = Array.isArray(body.choices) ? body.choices[0] : undefined;
  const content = isObj(choice) && isObj(choice.message) ? choice.message.content : undefined;
  return typeof content === 'string' ? content : null;
}

export interface SendDeps {
  t: T;
  /** The access record, fetched afresh for this send. */
  access: () => Promise<AccessRecord>;
  /** The model chosen in the settings (empty: the record's default) and the model mode. */
  model: string;
  mode: 'server' | 'byok';
  /** Sends the body to the proxy's address for the API and resolves with the parsed answer. */
  post: (api: 'responses' | 'chat_completions', body: unknown) => Promise<unknown>;
}

export type SendResult = { ok: true; line: Line } | { ok: false; error: string };

/** One exchange: the lines already include the user's new line. */
export async function exchange(deps: SendDeps, form: ProfileForm, lines: readonly Line[]): Promise<SendResult> {
  const { t } = deps;
  const unavailable = { ok: false as const, error: t('icp.assistant.unavailable') };
  let access: AccessRecord;
  try {
    access = await deps.access();
  } catch {
    return unavailable;
  }
  const mode = access.modes.find((m) => m.id === deps.mode);
  const model = access.models.find((m) => m.id === (deps.model || access.default_model));
  if (!mode?.available || !model) return unavailable;
  try {
    const answer = await deps.post(model.api, requestBody(model.api, model.id, form, lines));
    const text = answerText(model.api, answer);
    if (text === null) throw new AnswerFormatError('no text');
    const parsed = parseAnswer(text);
    const draft = makeDraft(parsed, form);
    return { ok: true, line: { role: 'assistant', text: parsed.reply, ...(draft && { draft }) } };
  } catch (e) {
    if (e instanceof AnswerFormatError || e instanceof AssistantFormatError) return { ok: false, error: t('icp.assistant.format') };
    if (e instanceof AssistantError) return { ok: false, error: e.message };
    return { ok: false, error: e instanceof Error && e.message ? e.message : t('icp.assistant.format') };
  }
}
