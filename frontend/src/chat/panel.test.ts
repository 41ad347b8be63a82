import { describe, expect, it } from 'vitest';
import type { T } from '../i18n/I18n';
import { translate } from '../i18n/messages';
import { applyEvent, initialState, MAX_OPTIONS, message, type PanelState } from './panel';
import { t } from './testing';
import { estimateText, parseEstimate, progressText } from './texts';

const run = (events: Record<string, unknown>[], from: Partial<PanelState> = {}, serverMode = true) => {
  let state: PanelState = { ...initialState, ...from };
  const effects: string[] = [];
  for (const ev of events) {
    const r = applyEvent(state, ev, { serverMode, t });
    state = r.state;
    effects.push(...r.effects);
  }
  return { state, effects, shown: state.messages.map((m) => `${m.role}:${m.content}${m.streaming ? '…' : ''}`) };
};

describe('the event table', () => {
  it('streams an answer from turn_start through tokens to turn_done', () => {
    const r = run([{ status: 'chat_ready' }, { status: 'turn_start' }, { token: 'При' }, { token: 'вет' }, { status: 'turn_done', answer: 'другое' }], {
      messages: [message('user', 'привет')],
    });
    expect(r.shown).toEqual(['user:привет', 'assistant:Привет']);
    expect(r.state.streaming).toBe(false);
    expect(r.effects).toEqual(['refreshAccess', 'reloadChats', 'boardChanged', 'turnEnded']);
  });

  it.each([
    ['turn_done with nothing streamed shows its answer', [{ status: 'turn_start' }, { status: 'turn_done', answer: 'Готово' }], ['assistant:Готово']],
    ['turn_done with neither leaves no empty bubble', [{ status: 'turn_start' }, { status: 'turn_done' }], []],
    ['turn_cancelled keeps the answer and says it stopped', [{ token: 'Част' }, { status: 'turn_cancelled' }],
      ['assistant:Част', 'system:Ответ остановлен. Напишите «продолжай», чтобы ассистент продолжил.']],
    ['a token without turn_start starts an answer', [{ token: 'a' }, { token: 'b' }], ['assistant:ab…']],
    ['a second turn_start does not add a second answer', [{ status: 'turn_start' }, { token: 'x' }, { status: 'turn_start' }], ['assistant:x…']],
    ['error: message, else error, else "error"', [{ status: 'error', message: 'Квота ИИ исчерпана.' }, { status: 'error', error: 'boom' }, { status: 'error' }],
      ['system:Квота ИИ исчерпана.', 'system:boom', 'system:error']],
    ['any other event with error is a system message', [{ token: 'a' }, { status: 'rolled_back', error: 'не удалось' }], ['assistant:a', 'system:не удалось']],
    ['summarized context adds the note', [{ status: 'context', message_count: 80, summarized: true }],
      ['system:Диалог стал слишком длинным, поэтому начало сокращено до краткого содержания.']],
    ['unknown statuses change nothing', [{ status: 'something_new', value: 1 }, 'not an object' as never], []],
  ])('%s', (_name, events, shown) => {
    expect(run(events as Record<string, unknown>[]).shown).toEqual(shown);
  });

  it('sets the lines: progress, tool calls, warnings, estimates, context, access banner', () => {
    const at = (events: Record<string, unknown>[], serverMode = true) => run(events, {}, serverMode).state;
    expect(at([{ status: 'tool_call', title: 'Ищу компании', tool: 'search' }]).status).toBe('Ищу компании');
    expect(at([{ status: 'tool_call', tool: 'search' }]).status).toBe('search');
    expect(at([{ status: 'companies', count: 12 }]).status).toBe('Найдено компаний: 12');
    expect(at([{ status: 'warning', message: 'осторожно' }]).warning).toBe('осторожно');
    expect(at([{ status: 'context', message_count: 7 }]).messageCount).toBe(7);
    expect(at([{ status: 'quota_estimate', platform_upper_bound: 5, can_reserve: true }]).estimateText).toBe('Потребуется обогащений: до 5.');
    expect(at([{ status: 'quota_estimate', platform_upper_bound: -1 }]).estimateText).toBe('Серверу требуется обновление расчёта квот.');
    expect(at([{ status: 'quota_estimate', platform_upper_bound: 5 }, { status: 'turn_start' }]).estimate).toBeNull();
    expect(at([{ status: 'error', code: 'quota_exhausted', message: 'Лимит' }]).accessBanner).toBe('Лимит');
    expect(at([{ status: 'error', code: 'quota_exhausted', message: 'Лимит' }], false).accessBanner).toBe('');
  });

  it('permission requests: one button per option (bounded), a default text, opened panel, resolved by id', () => {
    const options = Array.from({ length: 600 }, (_, i) => ({ id: `o${i}`, label: `Вариант ${i}`, kind: i ? 'allow_once' : 'reject_once' }));
    const r = run([{ status: 'permission_request', request_id: 'r1', options: [...options, { label: 'без id' }, null] }]);
    expect(r.effects).toEqual(['openPanel']);
    expect(r.state.permission).toMatchObject({ requestId: 'r1', text: 'Разрешить это действие?' });
    expect(r.state.permission!.options).toHaveLength(MAX_OPTIONS);
    expect(r.state.permission!.options[0]).toEqual({ id: 'o0', label: 'Вариант 0', kind: 'reject_once' });
    const none = run([{ status: 'permission_request', request_id: 'r2', text: 'Удалить файл?' }]).state.permission;
    expect(none).toEqual({ requestId: 'r2', text: 'Удалить файл?', options: [] });
    expect(run([{ status: 'permission_request', request_id: 'r1' }, { status: 'permission_resolved', request_id: 'other' }]).state.permission).not.toBeNull();
    expect(run([{ status: 'permission_request', request_id: 'r1' }, { status: 'permission_resolved', request_id: 'r1' }]).state.permission).toBeNull();
  });

  it('agent_missing makes the offer and ends streaming', () => {
    const r = run([{ status: 'turn_start' }, { status: 'agent_missing', agent: 'codex', label: 'Codex', message: 'нет npm', installable: true }]);
    expect(r.state.agentMissing).toEqual({ agent: 'codex', label: 'Codex', message: 'нет npm', installable: true });
    expect(r.state.streaming).toBe(false);
    expect(r.shown).toEqual([]);
  });
});

describe('progress texts', () => {
  it.each([
    [{ status: 'searching_2gis', query: 'пекарни', region_name: 'Казань' }, 'Ищу в 2ГИС: пекарни (Казань)'],
    [{ status: 'searching_2gis', query: 'пекарни', region_id: 43 }, 'Ищу в 2ГИС: пекарни (43)'],
    [{ status: 'searching_2gis', query: 'пекарни' }, 'Ищу в 2ГИС: пекарни (регион по умолчанию)'],
    [{ status: 'searching_2gis', query: 'хлеб', region_name: 'Казань', okved: ['10.71', '10.72'], fns_region: '16' },
      'Ищу в 2ГИС: хлеб (Казань) и в ФНС: ОКВЭД 10.71, 10.72 (регион 16)'],
    [{ status: 'searching_2gis', query: '', region_name: 'Казань', okved: ['10.71'] }, 'Ищу в ФНС: ОКВЭД 10.71 (регион Казань)'],
    [{ status: 'searching_2gis', query: 'хлеб', okved: [] }, 'Ищу в 2ГИС: хлеб (регион по умолчанию)'],
    [{ status: 'loaded_file', count: 3 }, 'Загружено лидов из файла: 3'],
    [{ status: 'enriching', index: 2, total: 9, site: 'a.example' }, '[2/9] a.example'],
    [{ status: 'enriching', index: 2, total: 9, company: 'ООО Хлеб', site: 'a.example' }, '[2/9] ООО Хлеб'],
    [{ status: 'social_start' }, 'Собираю подписчиков (TG/IG)…'],
    [{ status: 'browser_approval' }, 'Нажмите «Разрешить» в окне Chrome: Kelpwing подключается к браузеру'],
    [{ status: 'tg_collecting', channel: '@bread' }, '  TG: @bread'],
    [{ status: 'tg_done', channel: '@bread', members: 120 }, '  TG: @bread — участников 120'],
    [{ status: 'tg_flood_wait', channel: '@bread', seconds: 30 }, '  TG: @bread — Telegram просит подождать 30с (лимит запросов)'],
    [{ status: 'ig_searching', profile: 'bread' }, '  IG: bread'],
    [{ status: 'saved', out_file: 'C:\\out.csv', rows: 4 }, 'Сохранено в C:\\out.csv (строк: 4)'],
    [{ status: 'turn_start' }, null],
  ])('%j', (ev, want) => {
    expect(progressText(ev, t)).toBe(want);
  });
});

describe('estimate texts', () => {
  it.each([
    [{ platform_upper_bound: 0, companies: 0, operations: 2 }, 'Обогащения не нужны: на доске нет компаний. Сначала добавьте их.'],
    [{ platform_upper_bound: 0, companies: 5, operations: 0 }, 'Обогащения не нужны: эти колонки не расходуют лимит.'],
    [{ platform_upper_bound: 0 }, 'Обогащения не нужны.'],
    [{ platform_upper_bound: 7 }, 'Потребуется обогащений: до 7.'],
    [{ platform_upper_bound: 1, companies: 1, operations: 1 }, 'Потребуется обогащений: до 1 (1 компания, 1 платная колонка).'],
    [{ platform_upper_bound: 6, companies: 3, operations: 2 }, 'Потребуется обогащений: до 6 (3 компании, 2 платные колонки).'],
    [{ platform_upper_bound: 55, companies: 11, operations: 5 }, 'Потребуется обогащений: до 55 (11 компаний, 5 платных колонок).'],
    [{ platform_upper_bound: 42, companies: 21, operations: 2 }, 'Потребуется обогащений: до 42 (21 компания, 2 платные колонки).'],
    [{ platform_upper_bound: 224, companies: 112, operations: 2 }, 'Потребуется обогащений: до 224 (112 компаний, 2 платные колонки).'],
  ])('%j', (ev, want) => {
    expect(estimateText(parseEstimate(ev)!, t)).toBe(want);
  });

  it('English takes one form for 1 and another for the rest', () => {
    const en: T = (key, vars) => translate('en', key, vars);
    expect(estimateText({ platform_upper_bound: 42, can_reserve: null, companies: 21, operations: 1 }, en, 'en')).toBe(
      'Enrichments needed: up to 42 (21 companies, 1 paid column).',
    );
  });

  it.each([
    [{ platform_upper_bound: 1.5 }], [{ platform_upper_bound: '3' }], [{ platform_upper_bound: 3, can_reserve: 'yes' }],
    [{ platform_upper_bound: 3, companies: -1 }], [{}],
  ])('refuses %j', (ev) => {
    expect(parseEstimate(ev)).toBeNull();
  });
});
