// Loading a board and following it live: the board (of a chat, or by id), its local columns and
// cells with its saved views, then the live stream (the warmth details are the table's). Stream events are
// applied in batches, at most once per animation frame; when the stream ends the table empties
// and the whole board loads again 3 seconds later.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { apiBase } from '../config';
import { useSession } from '../session/SessionProvider';
import { tableApi } from './api';
import { loadLocal } from './desktop';
import { localValues, type Board, type Column, type LocalColumn, type LocalValues, type Row, type SavedView } from './model';
import { applyEvents, EventReader, parseEvents, type Effects, type LiveBoard } from './stream';

export type Phase = 'loading' | 'ready' | 'failed' | 'none' | 'reconnecting';

export interface BoardState {
  phase: Phase;
  boardId: string | null;
  board: LiveBoard;
  /** Raised by every load of the board: its rows are other objects, perhaps in another order. */
  loads: number;
  localColumns: LocalColumn[];
  local: LocalValues;
  views: SavedView[];
  discovery: { status: string; done: number; total: number } | null;
  stale: boolean;
}

export interface LiveHooks {
  /** The board was loaded; `changed` when it is another board than before. */
  onLoaded(changed: boolean): void;
  /** What a batch of stream events asks of the view (a view to apply, columns and rows gone, warmth due). */
  onEffects(e: Effects): void;
}

const RELOAD_AFTER_END_MS = 3000;
const DISCOVERY_LINGER_MS = 1500;
// Unapplied stream data beyond this is dropped and the board marked stale.
const MAX_QUEUED = 500_000;

const emptyBoard = (name = 'leads'): LiveBoard => ({ name, columns: [], rows: [] });
// One empty list and map for every board without local data, so nothing that depends on them
// is built again when a load finds none.
const NO_LOCAL_COLUMNS: LocalColumn[] = [];
const NO_LOCAL: LocalValues = new Map();
const initial: BoardState = {
  phase: 'loading', boardId: null, board: emptyBoard(), loads: 0, localColumns: NO_LOCAL_COLUMNS, local: NO_LOCAL, views: [], discovery: null, stale: false,
};

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

/** The board answer with anything it cannot hold dropped (rows without an id, columns without a key). */
export function cleanBoard(raw: unknown): LiveBoard {
  const b = isObject(raw) ? raw : {};
  const columns: Column[] = [];
  for (const c of Array.isArray(b.columns) ? b.columns : []) {
    if (!isObject(c) || typeof c.key !== 'string' || (typeof c.id !== 'string' && typeof c.id !== 'number')) continue;
    columns.push({ ...c, id: String(c.id), label: typeof c.label === 'string' ? c.label : c.key, value_type: typeof c.value_type === 'string' ? c.value_type : 'string' } as Column);
  }
  // Rows are taken as they came (the answer is ours alone), only mended where they need it: a
  // large board must not be copied row by row.
  const rows: Row[] = [];
  for (const r of Array.isArray(b.rows) ? b.rows : []) {
    if (!isObject(r)) continue;
    if (typeof r.id !== 'string') {
      if (typeof r.id !== 'number') continue;
      r.id = String(r.id);
    }
    if (!isObject(r.cells)) r.cells = {};
    rows.push(r as unknown as Row);
  }
  return { name: typeof b.name === 'string' && b.name ? b.name : 'leads', columns, rows };
}

export function useLiveBoard(datasetId: string | undefined, chatId: string | undefined, refreshKey: number, hooks: LiveHooks) {
  const { request, session } = useSession();
  const api = useMemo(() => tableApi(request), [request]);
  const [state, setState] = useState<BoardState>(initial);
  const current = useRef(state);
  current.current = state;
  const hooksRef = useRef(hooks);
  hooksRef.current = hooks;
  const gen = useRef(0);
  const stream = useRef<AbortController | null>(null);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const queue = useRef<string[]>([]);
  const frame = useRef<number | null>(null);

  const later = (f: () => void, ms: number) => {
    const id = setTimeout(() => {
      timers.current.delete(id);
      f();
    }, ms);
    timers.current.add(id);
    return id;
  };
  const update = useCallback((f: (s: BoardState) => BoardState) => {
    current.current = f(current.current);
    setState(current.current);
  }, []);

  const flush = useCallback((g: number) => {
    frame.current = null;
    if (g !== gen.current) return;
    const datas = queue.current;
    queue.current = [];
    const { events, bad } = parseEvents(datas);
    const { board, effects } = applyEvents(current.current.board, events);
    if (bad) effects.stale = true;
    update((s) => ({
      ...s,
      board,
      stale: s.stale || effects.stale,
      discovery: effects.discovery ?? s.discovery,
    }));
    if (effects.discovery && effects.discovery.status !== 'running') {
      later(() => g === gen.current && update((s) => (s.discovery?.status === 'running' ? s : { ...s, discovery: null })), DISCOVERY_LINGER_MS);
    }
    hooksRef.current.onEffects(effects);
  }, [update]);

  const follow = useCallback(async (id: string, g: number, load: () => void) => {
    const ctl = new AbortController();
    stream.current = ctl;
    const open = () =>
      fetch(`${apiBase()}/datasets/${encodeURIComponent(id)}/events`, {
        headers: session.accessToken ? { Authorization: `Bearer ${session.accessToken}` } : {},
        signal: ctl.signal,
      }).catch(() => null);
    try {
      let res = await open();
      if (res?.status === 401 && !ctl.signal.aborted) {
        await session.refresh().catch(() => undefined);
        res = await open();
      }
      if (res && res.ok && res.body) {
        const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
        const events = new EventReader();
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          const datas = events.push(value);
          if (events.overflow) {
            events.overflow = false;
            update((s) => ({ ...s, stale: true }));
          }
          if (!datas.length) continue;
          if (queue.current.length + datas.length > MAX_QUEUED) {
            queue.current = [];
            update((s) => ({ ...s, stale: true }));
            continue;
          }
          queue.current.push(...datas);
          if (frame.current === null) frame.current = requestAnimationFrame(() => flush(g));
        }
      }
    } catch {
      // a torn connection ends the stream like its end does
    }
    if (ctl.signal.aborted || g !== gen.current) return;
    // The stream ended: the table empties and the whole board loads again shortly.
    update((s) => ({ ...s, phase: 'reconnecting', board: emptyBoard(s.board.name), stale: false }));
    later(() => g === gen.current && load(), RELOAD_AFTER_END_MS);
  }, [session, update, flush]);

  const load = useCallback(async () => {
    const g = ++gen.current;
    stream.current?.abort();
    stream.current = null;
    queue.current = [];
    if (frame.current !== null) cancelAnimationFrame(frame.current);
    frame.current = null;
    for (const t of timers.current) clearTimeout(t);
    timers.current.clear();
    update((s) => ({ ...s, phase: s.phase === 'ready' ? 'ready' : 'loading' }));
    let id: string | null = datasetId ?? null;
    let raw: Board;
    try {
      if (!id && chatId) {
        const boards = await api.boardsOfChat(chatId);
        id = Array.isArray(boards) && boards[0] && typeof boards[0].id === 'string' ? boards[0].id : null;
      }
      if (!id) {
        if (g === gen.current) update(() => ({ ...initial, phase: 'none' }));
        return;
      }
      raw = await api.board(id);
    } catch {
      if (g === gen.current) update(() => ({ ...initial, phase: 'failed', boardId: id }));
      return;
    }
    if (g !== gen.current) return;
    const changed = current.current.boardId !== id;
    const board = cleanBoard(raw);
    update((s) => ({
      ...s, phase: 'ready', boardId: id, board, loads: s.loads + 1, stale: false, discovery: null,
      ...(changed ? { localColumns: NO_LOCAL_COLUMNS, local: NO_LOCAL, views: [] } : {}),
    }));
    hooksRef.current.onLoaded(changed);
    const [local, views] = await Promise.all([
      loadLocal(id).catch(() => ({ columns: [], cells: [] })),
      api.views(id).catch(() => [] as SavedView[]),
    ]);
    if (g !== gen.current) return;
    update((s) => ({
      ...s,
      localColumns: local.columns.length || s.localColumns.length ? local.columns : s.localColumns,
      local: local.cells.length || s.local.size ? localValues(local.cells) : s.local,
      views: Array.isArray(views) ? views.filter((v) => isObject(v) && typeof v.id === 'string') : [],
    }));
    void follow(id, g, () => void load());
  }, [api, datasetId, chatId, update, follow]);

  useEffect(() => {
    void load();
  }, [load, refreshKey]);

  // Stop everything when the table goes.
  useEffect(() => () => {
    gen.current++;
    stream.current?.abort();
    if (frame.current !== null) cancelAnimationFrame(frame.current);
    for (const t of timers.current) clearTimeout(t);
  }, []);

  const reloadLocal = useCallback(async () => {
    const id = current.current.boardId;
    if (!id) return;
    const local = await loadLocal(id);
    update((s) => (s.boardId === id ? { ...s, localColumns: local.columns, local: localValues(local.cells) } : s));
  }, [update]);

  return { state, api, reload: load, reloadLocal, update };
}
