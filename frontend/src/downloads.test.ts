import { describe, expect, it } from 'vitest';
import { downloadToast, saveFile, type DownloadOutcome, type SaveDeps } from './downloads';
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

describe('saveFile', () => {
  function fakeDesktop() {
    const listeners = new Set<(d: DownloadOutcome) => void>();
    const revoked: string[] = [];
    const clicked: [string, string][] = [];
    const deps: SaveDeps = {
      on: (_name, l) => {
        listeners.add(l);
        return () => listeners.delete(l);
      },
      desktop: true,
      click: (href, name) => void clicked.push([href, name]),
      createURL: () => `blob:kelpwing://app/${clicked.length + 1}`,
      revokeURL: (u) => void revoked.push(u),
    };
    const emit = (d: DownloadOutcome) => [...listeners].forEach((l) => l(d));
    return { deps, emit, revoked, clicked, listeners };
  }

  it('settles with the outcome of its own file and keeps the blob until then', async () => {
    const f = fakeDesktop();
    const saving = saveFile(new Blob(['inn\n']), 'лиды.csv', f.deps);
    await Promise.resolve();
    expect(f.clicked).toEqual([['blob:kelpwing://app/1', 'лиды.csv']]);
    f.emit({ status: 'saved', file_name: 'other.csv', url: 'blob:kelpwing://app/other' });
    expect(f.revoked).toEqual([]);
    f.emit({ status: 'cancelled', file_name: 'лиды.csv', url: 'blob:kelpwing://app/1' });
    expect(await saving).toEqual({ status: 'cancelled', file_name: 'лиды.csv', url: 'blob:kelpwing://app/1' });
    expect(f.revoked).toEqual(['blob:kelpwing://app/1']);
    expect(f.listeners.size).toBe(0);
  });
});
