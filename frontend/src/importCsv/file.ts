// What the import accepts from the user's disk: a ".csv" file of at most 1,000,000 bytes whose
// bytes are strict UTF-8 (a byte order mark is dropped by the decoder).

export const MAX_FILE_BYTES = 1_000_000;

export interface ChosenFile {
  name: string;
  size: number;
  arrayBuffer(): Promise<ArrayBuffer>;
}

export type ReadResult = { ok: true; content: string } | { ok: false; reason: 'wrong_file' | 'not_utf8' };

export async function readCsvFile(file: ChosenFile): Promise<ReadResult> {
  if (!file.name.toLowerCase().endsWith('.csv') || file.size > MAX_FILE_BYTES) return { ok: false, reason: 'wrong_file' };
  const bytes = await file.arrayBuffer();
  if (bytes.byteLength > MAX_FILE_BYTES) return { ok: false, reason: 'wrong_file' };
  try {
    return { ok: true, content: new TextDecoder('utf-8', { fatal: true }).decode(bytes) };
  } catch {
    return { ok: false, reason: 'not_utf8' };
  }
}
