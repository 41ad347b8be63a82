import { describe, expect, it } from 'vitest';
import { noticeOf, type UpdateState } from './notice';

const base: UpdateState = {
  supported: true, currentVersion: '0.1.4', availableVersion: '0.1.5', notes: '', status: 'available', sizeBytes: 0, downloaded: 0, error: '',
};

describe('noticeOf', () => {
  it.each([
    ['updates off', { ...base, supported: false }, null],
    ['no version offered', { ...base, availableVersion: '' }, null],
    ['no state at all', null, null],
    ['an offer', base, { kind: 'available', version: '0.1.5' }],
    ['a download under way', { ...base, status: 'downloading', sizeBytes: 3000, downloaded: 1001 }, { kind: 'downloading', percent: 33 }],
    ['a download past its announced size', { ...base, status: 'downloading', sizeBytes: 100, downloaded: 150 }, { kind: 'downloading', percent: 100 }],
    ['a download of unknown size', { ...base, status: 'downloading', sizeBytes: 0, downloaded: 10 }, { kind: 'downloading', percent: 0 }],
    ['verifying', { ...base, status: 'verifying' }, { kind: 'preparing' }],
    ['installing', { ...base, status: 'installing' }, { kind: 'preparing' }],
    ['ready', { ...base, status: 'ready' }, { kind: 'ready' }],
    ['a failure', { ...base, status: 'downloading', error: 'подпись не сошлась' }, { kind: 'error', error: 'подпись не сошлась' }],
  ])('%s', (_name, state, want) => {
    expect(noticeOf(state)).toEqual(want);
  });
});
