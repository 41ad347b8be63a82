// The server calls of the CSV import.
import type { Request } from '../api/request';

export interface ImportPreview {
  total: number;
  to_add: number;
  duplicates: number;
  errors: { line: number; message: string }[];
  preview: { inn: string }[];
}

export const importApi = (request: Request) => ({
  preview: (board: string, content: string) =>
    request<ImportPreview>('POST', `/datasets/${encodeURIComponent(board)}/imports/preview`, { body: { source: 'csv', content } }),
  importCompanies: (board: string, content: string) =>
    request<{ added: number }>('POST', `/datasets/${encodeURIComponent(board)}/imports`, { body: { source: 'csv', content } }),
});
