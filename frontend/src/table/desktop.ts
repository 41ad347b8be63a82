// The desktop's local data for the table: private columns and cells of this machine, and the
// files exchanged with the companion tool (the desktop asks where to save or what to open).
import { hasDesktop, service } from '../bridge';
import type { BoardRow, ImportSummary } from './companion';
import type { LocalCell, LocalColumn } from './model';

export const LocalData = service<{
  LocalColumns(boardId: string): LocalColumn[] | null;
  LocalCells(boardId: string): LocalCell[] | null;
  DeleteLocalColumn(boardId: string, columnKey: string): void;
  ExportSocialInput(boardName: string, rows: BoardRow[]): string;
  ImportSocialResults(boardId: string, rows: BoardRow[]): ImportSummary | null;
}>('ChatService');

const MAX_LOCAL = 500_000;

/** The board's local columns and cells; none outside the desktop window. */
export async function loadLocal(boardId: string): Promise<{ columns: LocalColumn[]; cells: LocalCell[] }> {
  if (!hasDesktop()) return { columns: [], cells: [] };
  const [columns, cells] = await Promise.all([LocalData.LocalColumns(boardId), LocalData.LocalCells(boardId)]);
  return {
    columns: Array.isArray(columns) ? columns.slice(0, 1000) : [],
    cells: Array.isArray(cells) ? cells.slice(0, MAX_LOCAL) : [],
  };
}
