import { describe, expect, it } from 'vitest';
import { readCsvFile, type ChosenFile } from './file';

const file = (name: string, bytes: Uint8Array, size = bytes.byteLength): ChosenFile => ({
  name,
  size,
  arrayBuffer: async () => bytes.slice().buffer,
});
const utf8 = (s: string) => new TextEncoder().encode(s);

describe('readCsvFile', () => {
  it.each([
    ['a .csv file of UTF-8 text', file('ИНН.csv', utf8('inn\n7707083893\n')), { ok: true, content: 'inn\n7707083893\n' }],
    ['an upper-case extension, with a byte order mark', file('LIST.CSV', utf8('\uFEFFinn\n')), { ok: true, content: 'inn\n' }],
    ['another extension', file('list.xlsx', utf8('inn\n')), { ok: false, reason: 'wrong_file' }],
    ['a name that only contains .csv', file('list.csv.txt', utf8('inn\n')), { ok: false, reason: 'wrong_file' }],
    ['a file over 1,000,000 bytes', file('big.csv', new Uint8Array(1), 1_000_001), { ok: false, reason: 'wrong_file' }],
    ['exactly 1,000,000 bytes', file('edge.csv', new Uint8Array(1_000_000).fill(0x37)), { ok: true, content: '7'.repeat(1_000_000) }],
    ['Windows-1251 bytes', file('cp1251.csv', new Uint8Array([0x69, 0x6e, 0x6e, 0x0a, 0xc8, 0xcd, 0xcd])), { ok: false, reason: 'not_utf8' }],
  ])('%s', async (_name, f, want) => {
    expect(await readCsvFile(f)).toEqual(want);
  });
});
