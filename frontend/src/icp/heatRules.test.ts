import { describe, expect, it } from 'vitest';
import { ApiError } from '../api/request';
import type { T } from '../i18n/I18n';
import { translate } from '../i18n/messages';
import { readHeat } from './api';
import { answerError, canAnswer, startError, startText } from './heatRules';

const t: T = (key, vars) => translate('ru', key, vars);
const http = (status: number, code?: string) => new ApiError(`X → ${status}`, 'http', status, code);
const later = ' Оценки появятся в таблице сами. На большой доске это занимает до часа.';

describe('starting the warmth', () => {
  it.each([
    [{ created: 12, queued: 12 }, `Колонка «Теплота лида» добавлена, считается компаний: 12.${later}`],
    [{ created: 0, queued: 3 }, `Пересчитывается компаний: 3.${later}`],
    [{ created: 0, queued: 0 }, `Пересчитывать нечего: оценки актуальны.${later}`],
  ])('%j says what runs', (r, want) => {
    expect(startText(r, t)).toBe(want);
  });

  it.each([
    [http(409, 'icp_missing'), null],
    [http(429, 'quota_exhausted'), 'Не хватает обогащений или попыток для этого запуска. Проверьте лимиты тарифа.'],
    [http(403, 'forbidden'), 'Считать теплоту могут участники, которым можно менять доску.'],
    [http(409, 'dataset_version_conflict'), 'Доску успели изменить. Обновите список и повторите.'],
    [new ApiError('x unreachable', 'unreachable'), 'Сервер недоступен. Проверьте соединение.'],
    [http(500), 'Не удалось запустить расчёт теплоты. Попробуйте ещё раз.'],
    [new Error('boom'), 'Не удалось запустить расчёт теплоты. Попробуйте ещё раз.'],
  ])('a failure %s reads %j', (e, want) => {
    expect(startError(e, t)).toBe(want);
  });
});

describe('answering on a row', () => {
  it.each([
    [http(409, 'icp_missing'), 'В пространстве нет профиля клиента: сначала заполните его.'],
    [http(422, 'row_without_company'), 'Строка не связана с компанией: ответ сохранить нельзя.'],
    [http(409, 'heat_column_missing'), 'На доске больше нет колонки теплоты.'],
    [http(403, 'forbidden'), 'Отвечать могут участники, которым можно менять доску.'],
    [http(500), 'Не удалось сохранить ответ.'],
  ])('a failure %s reads %j', (e, want) => {
    expect(answerError(e, t)).toBe(want);
  });

  it('is possible only with a profile, a score and a feedback member in the details', () => {
    const heat = readHeat({
      icp_set: true,
      columns: { kelpwing: { refill: 2, rows: { a: { label: 'Тёплый', feedback: null }, b: { label: 'Тёплый' }, c: { feedback: 'maybe' } } } },
    });
    const rows = heat.columns.kelpwing.rows;
    expect(canAnswer(true, 55, rows.a)).toBe(true);
    expect(rows.c.feedback).toBeNull();
    expect(canAnswer(true, 55, rows.b)).toBe(false);
    expect(canAnswer(false, 55, rows.a)).toBe(false);
    expect(canAnswer(true, null, rows.a)).toBe(false);
    expect(canAnswer(true, 55, undefined)).toBe(false);
  });
});
