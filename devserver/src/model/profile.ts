// The scripted model's answers to the customer-profile assistant: a conversation whose first user
// message carries the form ("Текущие поля формы: {json}") gets a JSON draft built only from what
// the user wrote (the text as the description, domains found in it as the customer sites). Words
// in the user's last message ask for the odd answers tests need: "/fence" a draft in a json code
// fence, "/prose" plain prose, "/huge" an answer of a megabyte, "/nested" customer sites with a
// nested object.
import type { ScriptMessage, ScriptReply } from './script.ts';

export const FORM_PREFIX = 'Текущие поля формы: ';
const DOMAIN = /(?:[a-z0-9а-яё-]+\.)+(?:[a-z]{2,}|рф)\b/gi;

export function isProfileConversation(messages: ScriptMessage[]): boolean {
  return messages.find((m) => m.role === 'user')?.text.startsWith(FORM_PREFIX) ?? false;
}

function formOf(messages: ScriptMessage[]): { description: string; client_sites: string[] } {
  try {
    const f = JSON.parse(messages.find((m) => m.role === 'user')!.text.slice(FORM_PREFIX.length));
    return {
      description: typeof f.description === 'string' ? f.description : '',
      client_sites: Array.isArray(f.client_sites) ? f.client_sites.filter((s: unknown) => typeof s === 'string') : [],
    };
  } catch {
    return { description: '', client_sites: [] };
  }
}

export function profileReply(messages: ScriptMessage[]): ScriptReply {
  const form = formOf(messages);
  const said = messages.filter((m) => m.role === 'user').slice(1).map((m) => m.text.trim());
  const last = said.at(-1) ?? '';
  if (/\/prose/.test(last)) return { text: 'Конечно! Расскажите, что вы продаёте и кому.', calls: [] };
  if (/\/huge/.test(last)) return { text: JSON.stringify({ reply: 'x'.repeat(1 << 20), description: null, client_sites: null }), calls: [] };
  if (/\/nested/.test(last)) {
    return { text: JSON.stringify({ reply: 'Сайты', description: null, client_sites: [{ site: { name: 'a.ru' } }] }), calls: [] };
  }
  const clean = said.map((s) => s.replace(/\/fence/g, '').replace(DOMAIN, '').replace(/\s+([,.;])/g, '$1').replace(/[\s,;]+$/, '').trim());
  const text = clean.filter((s) => s.replace(/[\s,;.]/g, '') !== '').join('. ');
  const found = said.flatMap((s) => s.match(DOMAIN) ?? []);
  const description = text ? `${text}.`.replace(/\.\.$/, '.').slice(0, 4000) : null;
  const sites = found.length ? [...new Set([...form.client_sites, ...found])] : null;
  const reply = !sites && form.client_sites.length === 0
    ? 'Записал в описание. Назовите сайты двух-трёх компаний, которые уже у вас покупали.'
    : 'Черновик готов: проверьте описание и сайты клиентов.';
  const json = JSON.stringify({ reply, description, client_sites: sites });
  return { text: /\/fence/.test(last) ? `\`\`\`json\n${json}\n\`\`\`` : json, calls: [] };
}
