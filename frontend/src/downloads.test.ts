import { describe, expect, it } from 'vitest';
import { downloadToast } from './downloads';
import { translate } from './i18n/messages';

const t = (key: Parameters<typeof translate>[1], vars?: Record<string, string | number>) => translate('ru', key, vars);

describe('downloadToast', () => {
  it.each([
    [{ status: 'saved', file_name: 'лиды.csv', path: '/home/u/лиды.csv' }, { text: 'Файл «лиды.csv» сохранён.', kind: 'info' }],
    [{ status: 'failed', file_name: 'лиды.csv', error: 'не удалось сохранить файл: нет места' }, { text: 'Файл «лиды.csv» не сохранён: не удалось сохранить файл: нет места', kind: 'error' }],
    [{ status: 'cancelled', file_name: 'лиды.csv' }, null],
    [null, null],
    ['saved', null],
  ] as const)('%j', (payload, want) => {
    expect(downloadToast(payload as never, t)).toEqual(want);
  });
});
