import { describe, expect, it } from 'vitest';
import { AnswerFormatError, applyDraft, makeDraft, parseAnswer } from './answer';

const json = JSON.stringify({ reply: 'Кому продаёте?', description: '  Продаём станки  ', client_sites: ['a.ru', ' ', 'b.ru'] });

describe('reading the assistant answer', () => {
  it.each([
    ['a bare JSON object', json],
    ['a json code fence', '```json\n' + json + '\n```'],
    ['a plain fence with blanks around', '  ```\n' + json + '\n```  \n'],
  ])('accepts %s', (_name, text) => {
    expect(parseAnswer(text)).toEqual({ reply: 'Кому продаёте?', description: 'Продаём станки', client_sites: ['a.ru', 'b.ru'] });
  });

  it('reads null and blank members as unchanged', () => {
    expect(parseAnswer('{"reply":"Готово","description":"  ","client_sites":null}')).toEqual({
      reply: 'Готово', description: null, client_sites: null,
    });
  });

  it.each([
    ['plain prose', 'Конечно! Расскажите, что вы продаёте.'],
    ['a JSON list', '["a.ru"]'],
    ['a nested object in client_sites', '{"reply":"x","client_sites":[{"site":{"a":1}}]}'],
    ['client_sites that is not a list', '{"reply":"x","client_sites":"a.ru"}'],
    ['an object with nothing to read', '{"answer":"x"}'],
    ['a text of a megabyte', JSON.stringify({ reply: 'x'.repeat(1 << 20) })],
  ])('refuses %s', (_name, text) => {
    expect(() => parseAnswer(text)).toThrow(AnswerFormatError);
  });
});

describe('drafts', () => {
  const form = { description: 'Продаём станки', sites: ['a.ru', 'b.ru'] };
  const answer = (description: string | null, client_sites: string[] | null) => ({ reply: 'r', description, client_sites });
  const many = Array.from({ length: 30 }, (_, i) => `s${i}.ru`);

  it.each([
    ['nothing when both equal the form', answer('Продаём станки', ['a.ru', 'b.ru']), null],
    ['nothing when both are unchanged', answer(null, null), null],
    ['only the description that differs', answer('Продаём прессы', ['a.ru', 'b.ru']), { description: 'Продаём прессы' }],
    ['only the sites that differ', answer('Продаём станки', ['b.ru', 'a.ru']), { sites: ['b.ru', 'a.ru'] }],
    ['the description cut to 4000 characters', answer('я'.repeat(5000), null), { description: 'я'.repeat(4000) }],
    ['the sites cut to 20', answer(null, many), { sites: many.slice(0, 20) }],
  ])('holds %s', (_name, a, want) => {
    expect(makeDraft(a, form)).toEqual(want);
  });

  it('applies the sites through the site list rules', () => {
    expect(applyDraft(form, { sites: ['x.ru', 'X.RU', 'y.ru, z.ru'] })).toEqual({ description: form.description, sites: ['x.ru', 'y.ru', 'z.ru'] });
  });
});
