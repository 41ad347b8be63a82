// Companies imported into a board from a CSV file of INNs: a preview that checks the file and
// counts what would be added, and the import itself. The file is UTF-8 text with one column
// "inn" (a header line, then one INN of 10 or 12 digits a line); at most 1000 companies and
// 1 MB a file. INNs repeated in the file and companies already on the board are skipped.
import type { FastifyInstance } from 'fastify';
import { z } from 'zod/v4';
import { requireEditor } from './accounts.ts';
import { startFill } from './datasets.ts';
import { companyByInn } from './demo.ts';
import { ApiError, parseBody } from './http.ts';
import type { Dataset, State } from './state.ts';

export const MAX_IMPORT_BYTES = 1_000_000;
export const MAX_IMPORT_COMPANIES = 1000;
// Companies the preview names (the first ones to be added).
const PREVIEW_COMPANIES = 10;
// Line errors the preview lists; a file with more says how many were left out.
const MAX_LISTED_ERRORS = 50;

const importBody = z.object({
  source: z.literal('csv'),
  // Characters, not bytes; the byte limit is checked below.
  content: z.string().max(MAX_IMPORT_BYTES),
});

export interface ImportCheck {
  total: number;
  to_add: number;
  duplicates: number;
  errors: { line: number; message: string }[];
  preview: { inn: string }[];
  inns: string[]; // what an import adds, in file order
}

// Reads the file's lines against the board: every line is counted and checked, and only INNs
// neither repeated in the file nor already on the board are to be added.
export function checkImport(ds: Dataset, content: string): ImportCheck {
  const errors: ImportCheck['errors'] = [];
  let listedOut = 0;
  const fail = (line: number, message: string) => {
    if (errors.length < MAX_LISTED_ERRORS) errors.push({ line, message });
    else listedOut++;
  };
  if (Buffer.byteLength(content, 'utf8') > MAX_IMPORT_BYTES) {
    return { total: 0, to_add: 0, duplicates: 0, errors: [{ line: 0, message: 'Файл больше 1 МБ.' }], preview: [], inns: [] };
  }
  const lines = content.replace(/^\uFEFF/, '').split(/\r\n|\n|\r/);
  // The header is the first line that is not blank.
  const at = lines.findIndex((l) => l.trim() !== '');
  if (at < 0) {
    return { total: 0, to_add: 0, duplicates: 0, errors: [{ line: 1, message: 'Файл пуст: нужна строка заголовка «inn».' }], preview: [], inns: [] };
  }
  const header = lines[at].split(/[,;\t]/).map((h) => h.trim().replace(/^"(.*)"$/, '$1').toLowerCase());
  if (header.length !== 1 || header[0] !== 'inn') {
    fail(at + 1, 'Заголовок должен состоять из одной колонки «inn».');
  }
  const onBoard = new Set(ds.rows.map((r) => r.row_key));
  const seen = new Set<string>();
  const inns: string[] = [];
  let total = 0;
  let duplicates = 0;
  for (let i = at + 1; i < lines.length; i++) {
    const raw = lines[i].trim().replace(/^"(.*)"$/, '$1').trim();
    if (raw === '') continue;
    total++;
    if (!/^(\d{10}|\d{12})$/.test(raw)) {
      fail(i + 1, `«${raw.slice(0, 40)}» — не ИНН: нужно 10 или 12 цифр.`);
      continue;
    }
    if (seen.has(raw) || onBoard.has(raw)) {
      duplicates++;
      continue;
    }
    seen.add(raw);
    inns.push(raw);
  }
  if (inns.length > MAX_IMPORT_COMPANIES) {
    fail(0, `В файле ${inns.length} новых компаний, за один раз можно добавить не больше ${MAX_IMPORT_COMPANIES}.`);
  }
  if (listedOut > 0) errors.push({ line: 0, message: `И ещё строк с ошибками: ${listedOut}.` });
  return {
    total, to_add: inns.length, duplicates, errors,
    preview: inns.slice(0, PREVIEW_COMPANIES).map((inn) => ({ inn })), inns,
  };
}

export function registerImports(app: FastifyInstance, state: State) {
  app.post('/datasets/:id/imports/preview', async (req) => {
    const ds = state.dataset((req.params as { id: string }).id);
    requireEditor(state, ds.workspace_id);
    const { inns: _inns, ...check } = checkImport(ds, parseBody(importBody, req.body).content);
    return check;
  });

  app.post('/datasets/:id/imports', async (req, reply) => {
    const ds = state.dataset((req.params as { id: string }).id);
    requireEditor(state, ds.workspace_id);
    const check = checkImport(ds, parseBody(importBody, req.body).content);
    if (check.errors.length) {
      throw new ApiError(422, 'import_invalid', 'В файле есть ошибки: исправьте их и загрузите снова.', { errors: check.errors });
    }
    // The new rows get every column of the board, filled by jobs as a new column would be.
    const rows = check.inns.map((inn) => state.addRow(ds, companyByInn(inn), 'pending'));
    for (const col of ds.columns) startFill(state, ds, col, rows);
    if (rows.length) state.changes.emit('dataset', ds.id);
    reply.code(201);
    return { added: rows.length, duplicates: check.duplicates };
  });
}
