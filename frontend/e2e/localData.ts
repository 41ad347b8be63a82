// A stand-in of the desktop's local data calls (ChatService) for the lead table: private columns
// and cells of boards kept in memory, and the companion tool's files with the answers the
// program gives (the refusal of a board without links, a cancelled dialog, an import summary).

export interface LocalStore {
  columns: Map<string, { key: string; label: string; value_type: string }[]>;
  cells: Map<string, { row_key: string; column_key: string; value: unknown; status: string; source: string }[]>;
  calls: string[];
  /** What the save dialog answers (a path, or "" for a cancelled dialog). */
  savePath: string;
  /** Rows handed to the last export or import. */
  handed?: { row_key: string; cells: Record<string, unknown> }[];
  /** What the import files bring: cells written to social_lpr by row key, and the summary. */
  importing?: { cells: Record<string, unknown>; summary: Record<string, unknown> };
}

export const newLocalStore = (): LocalStore => ({ columns: new Map(), cells: new Map(), calls: [], savePath: '/home/user/leads - grelkin.csv' });

export function localDataService(store: LocalStore): Record<string, (...args: unknown[]) => unknown> {
  return {
    LocalColumns: (board) => {
      store.calls.push(`LocalColumns ${board}`);
      return store.columns.get(String(board)) ?? [];
    },
    LocalCells: (board) => {
      store.calls.push(`LocalCells ${board}`);
      return store.cells.get(String(board)) ?? [];
    },
    DeleteLocalColumn: (board, key) => {
      store.calls.push(`DeleteLocalColumn ${board} ${key}`);
      store.columns.set(String(board), (store.columns.get(String(board)) ?? []).filter((c) => c.key !== key));
      store.cells.set(String(board), (store.cells.get(String(board)) ?? []).filter((c) => c.column_key !== key));
    },
    ExportSocialInput: (name, rows) => {
      store.calls.push(`ExportSocialInput ${name}`);
      store.handed = rows as LocalStore['handed'];
      const linked = (rows as { cells: Record<string, unknown> }[]).filter((r) => r.cells.telegram || r.cells.instagram || r.cells.vk);
      if (!linked.length) throw new Error('ни у одной строки нет ссылки на Telegram, Instagram или VK');
      return store.savePath;
    },
    ImportSocialResults: (board, rows) => {
      store.calls.push(`ImportSocialResults ${board}`);
      store.handed = rows as LocalStore['handed'];
      if (!store.importing) return null;
      const id = String(board);
      const cols = store.columns.get(id) ?? [];
      if (!cols.some((c) => c.key === 'social_lpr')) store.columns.set(id, [...cols, { key: 'social_lpr', label: 'ЛПР в соцсетях', value_type: 'json' }]);
      const cells = (store.cells.get(id) ?? []).filter((c) => c.column_key !== 'social_lpr');
      for (const [row_key, value] of Object.entries(store.importing.cells)) cells.push({ row_key, column_key: 'social_lpr', value, status: 'done', source: 'grelkin' });
      store.cells.set(id, cells);
      return store.importing.summary;
    },
  };
}
