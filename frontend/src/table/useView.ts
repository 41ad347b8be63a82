// The view the user looks through (filters, sorts, hidden columns), the saved view it started
// from, the page and the selection. The view of each board is remembered on this device, so a
// reload of the window shows the same rows.
import { useCallback, useRef, useState } from 'react';
import { cleanSpec, emptySpec, withoutColumn, type Filter, type Sort, type ViewSpec } from './model';

const STORE_PREFIX = 'kelpwing.table.view.';
const MAX_STORED = 100_000;

interface Stored {
  spec: ViewSpec;
  view: string | null;
}

function readStored(boardId: string): Stored {
  try {
    const text = localStorage.getItem(STORE_PREFIX + boardId);
    if (!text || text.length > MAX_STORED) return { spec: emptySpec(), view: null };
    const o = JSON.parse(text) as { spec?: unknown; view?: unknown };
    return { spec: cleanSpec(o.spec), view: typeof o.view === 'string' ? o.view : null };
  } catch {
    return { spec: emptySpec(), view: null };
  }
}

function writeStored(boardId: string, s: Stored) {
  try {
    const text = JSON.stringify(s);
    if (text.length <= MAX_STORED) localStorage.setItem(STORE_PREFIX + boardId, text);
  } catch {
    // not kept: the view lasts for this window
  }
}

export function useView() {
  const [spec, setSpecState] = useState<ViewSpec>(emptySpec);
  const [viewId, setViewId] = useState<string | null>(null);
  const [page, setPage] = useState(0);
  const [selection, setSelection] = useState<Record<string, boolean>>({});
  const board = useRef<string | null>(null);
  const state = useRef<Stored>({ spec: emptySpec(), view: null });

  const commit = useCallback((next: Stored) => {
    state.current = next;
    setSpecState(next.spec);
    setViewId(next.view);
    if (board.current) writeStored(board.current, next);
  }, []);

  /** Another board: its own remembered view, page 1, nothing selected. */
  const openBoard = useCallback((boardId: string) => {
    board.current = boardId;
    const stored = readStored(boardId);
    state.current = stored;
    setSpecState(stored.spec);
    setViewId(stored.view);
    setPage(0);
    setSelection({});
  }, []);

  /** A new view; the page resets when its filters or sorts change. */
  const setSpec = useCallback((next: ViewSpec, view: string | null = state.current.view) => {
    const prev = state.current.spec;
    if (JSON.stringify(prev.filters) !== JSON.stringify(next.filters) || JSON.stringify(prev.sort) !== JSON.stringify(next.sort)) setPage(0);
    commit({ spec: next, view });
  }, [commit]);

  const setSort = useCallback((sort: Sort[]) => setSpec({ ...state.current.spec, sort }), [setSpec]);
  const addFilter = useCallback((f: Filter) => setSpec({ ...state.current.spec, filters: [...state.current.spec.filters, f] }), [setSpec]);
  const removeFilter = useCallback((i: number) => setSpec({ ...state.current.spec, filters: state.current.spec.filters.filter((_, j) => j !== i) }), [setSpec]);
  const setHidden = useCallback((key: string, hidden: boolean) => {
    const rest = state.current.spec.hidden_columns.filter((k) => k !== key);
    setSpec({ ...state.current.spec, hidden_columns: hidden ? [...rest, key] : rest });
  }, [setSpec]);
  const dropColumns = useCallback((keys: string[]) => {
    let s = state.current.spec;
    for (const k of keys) s = withoutColumn(s, k);
    setSpec(s);
  }, [setSpec]);
  const dropRows = useCallback((ids: string[]) => {
    setSelection((sel) => {
      if (!ids.some((id) => sel[id])) return sel;
      const next = { ...sel };
      for (const id of ids) delete next[id];
      return next;
    });
  }, []);

  return { spec, viewId, page, setPage, selection, setSelection, openBoard, setSpec, setSort, addFilter, removeFilter, setHidden, dropColumns, dropRows };
}
