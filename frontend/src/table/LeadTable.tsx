// The lead table of one board: its rows and columns (the server's and this machine's private
// ones), followed live, filtered, sorted and paged through TanStack Table, with saved views,
// column and row actions, CSV exports and the companion tool's files.
import { getCoreRowModel, getFilteredRowModel, getPaginationRowModel, getSortedRowModel, useReactTable } from '@tanstack/react-table';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { UserError } from '../api/errors';
import { hasDesktop } from '../bridge';
import { saveFile } from '../downloads';
import { useI18n } from '../i18n/I18n';
import type { MessageKey } from '../i18n/messages';
import { useSession } from '../session/SessionProvider';
import { Badge, Button, EmptyState, IconButton, Menu, MenuItem, MenuLabel, MenuSeparator, Select, Skeleton, useFeedback, type RowMenuItem } from '../ui';
import { refreshHeat, useHeatDetails } from '../icp/api';
import { retryApi, retryFailed } from '../workspace/retryFailed';
import { boardRows, importSummaryText } from './companion';
import { buildCsv, exportFileName } from './csv';
import { LocalData } from './desktop';
import { FilterEditor, filterLabel } from './FilterEditor';
import { Grid } from './Grid';
import { gridColumns, gridState, type RowRef } from './grid';
import { isHeat, mergeLocalColumns, type Column } from './model';
import { clickSort, toggleHeatSort } from './sort';
import { failedCells } from './stream';
import { useLiveBoard } from './useLiveBoard';
import { useView } from './useView';
import { chunks, isEmptySpec, specText, viewTitle } from './views';
import './table.css';

const HeatPanel = lazy(() => import('../icp/HeatPanel').then((m) => ({ default: m.HeatPanel })));

export const PAGE_SIZE = 25;
const ALL = '__all';
const HEAT_POLL_MS = 60_000;
const HEAT_AFTER_CHANGE_MS = 1500;

export interface LeadTableProps {
  workspaceId: string;
  datasetId: string;
  chatId?: string;
  canEdit: boolean;
  /** Raised by the chat panel after every finished turn: the board loads again. */
  refreshKey?: number;
  /** Opens the warmth dialog of the board ("Теплота лидов") from the table's toolbar. */
  onLeadHeat?: () => void;
}

export function LeadTable({ workspaceId, datasetId, chatId, canEdit, refreshKey = 0, onLeadHeat }: LeadTableProps) {
  const { t } = useI18n();
  const { request } = useSession();
  const { toast, confirm, prompt } = useFeedback();
  const queries = useQueryClient();
  const view = useView();
  const heatTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const [heatRow, setHeatRow] = useState<string | null>(null);
  const live = useLiveBoard(datasetId || undefined, chatId, refreshKey, {
    onLoaded: () => view.setPage(0),
    onEffects: (e) => {
      if (e.view) view.setSpec(e.view);
      if (e.removedColumns.length) view.dropColumns(e.removedColumns);
      if (e.removedRows.length) view.dropRows(e.removedRows);
      // A finished warmth cell: the details are due shortly.
      const id = live.state.boardId;
      if (e.heat && id && !heatTimer.current) {
        heatTimer.current = setTimeout(() => {
          heatTimer.current = null;
          void refreshHeat(queries, id);
        }, HEAT_AFTER_CHANGE_MS);
      }
    },
  });
  const { state, api } = live;
  const boardId = state.boardId;
  useEffect(() => () => {
    if (heatTimer.current) clearTimeout(heatTimer.current);
  }, []);

  // Others ask the board to load again through its query key (the warmth dialog after a start).
  const reloads = useRef(0);
  useQuery({
    queryKey: ['board', boardId],
    queryFn: () => {
      if (reloads.current++ > 0) void live.reload();
      return reloads.current;
    },
    enabled: boardId !== null,
    staleTime: Infinity,
  });

  // A board of its own opens with its own remembered view.
  const [openedBoard, setOpenedBoard] = useState<string | null>(null);
  if (boardId && boardId !== openedBoard) {
    setOpenedBoard(boardId);
    view.openBoard(boardId);
  }

  const columns = useMemo(() => mergeLocalColumns(state.board.columns, state.localColumns), [state.board.columns, state.localColumns]);
  const rows = state.board.rows;
  const byId = useMemo(() => new Map(rows.map((r) => [r.id, r])), [rows]);
  // The grid holds one reference per row, made again only when rows come or go (or the board
  // loads again); a changed cell only empties the grid's cached values below.
  const structure = `${state.loads}:${rows.length}`;
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const refs = useMemo<RowRef[]>(() => rows.map((r) => ({ id: r.id })), [structure]);
  const rowOf = useCallback((ref: RowRef) => byId.get(ref.id) ?? { id: ref.id, cells: {} }, [byId]);
  const defs = useMemo(() => gridColumns(columns, state.local, view.spec, rowOf), [columns, state.local, view.spec, rowOf]);
  // New filter and sort lists when rows changed make the table filter and sort them again.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const grid = useMemo(() => gridState(view.spec, columns), [view.spec, columns, rows]);
  const heatColumn = columns.find(isHeat);
  // While any warmth cell is being computed, the warmth details reload every minute.
  const heatBusy = useMemo(
    () => !!heatColumn && state.board.rows.some((r) => ['pending', 'running'].includes(String(r.cells[heatColumn.key]?.status))),
    [heatColumn, state.board.rows],
  );
  const heat = useHeatDetails(boardId ?? '', { enabled: boardId !== null && !!heatColumn, refetchInterval: heatBusy ? HEAT_POLL_MS : false });
  const saved = state.views.find((v) => v.id === view.viewId) ?? null;

  // The table instance is read in this render only; nothing memoized holds on to it.
  // eslint-disable-next-line react-hooks/incompatible-library
  const table = useReactTable<RowRef>({
    data: refs,
    columns: defs,
    getRowId: (r) => r.id,
    state: { ...grid, pagination: { pageIndex: view.page, pageSize: PAGE_SIZE }, rowSelection: view.selection },
    onPaginationChange: (u) => {
      const next = typeof u === 'function' ? u({ pageIndex: view.page, pageSize: PAGE_SIZE }) : u;
      view.setPage(next.pageIndex);
    },
    onRowSelectionChange: (u) => view.setSelection((s) => (typeof u === 'function' ? u(s) : u)),
    enableRowSelection: canEdit,
    autoResetPageIndex: false,
    getCoreRowModel: getCoreRowModel(),
    getFilteredRowModel: getFilteredRowModel(),
    getSortedRowModel: getSortedRowModel(),
    getPaginationRowModel: getPaginationRowModel(),
  });
  // The values the table cached may be those of rows before a change: it reads them afresh
  // whenever it filters or sorts again (a loop over the rows, far cheaper than building them).
  for (const r of table.getCoreRowModel().flatRows) r._valuesCache = {};

  const shownRows = () => table.getPrePaginationRowModel().rows.map((r) => rowOf(r.original));
  const selectedIds = Object.keys(view.selection).filter((id) => view.selection[id]);
  const failed = useMemo(() => failedCells(columns, state.board.rows), [columns, state.board.rows]);
  const total = state.board.rows.length;
  const matching = table.getPrePaginationRowModel().rows.length;
  const pages = Math.max(1, Math.ceil(matching / PAGE_SIZE));
  const visibleColumns = useMemo(() => columns.filter((c) => !view.spec.hidden_columns.includes(c.key)), [columns, view.spec.hidden_columns]);
  const change = useCallback(() => toast(t('table.changeFailed'), 'error'), [toast, t]);

  // Views.
  const viewFailed = () => toast(t('table.views.failed'), 'error');
  const chooseView = (id: string) => {
    if (id === ALL) return view.setSpec({ filters: [], sort: [], hidden_columns: [] }, null);
    const v = state.views.find((x) => x.id === id);
    if (v) view.setSpec(v.spec, v.id);
  };
  const nameOk = (v: string) => (v.trim() ? null : t('table.views.nameRequired'));
  const saveAs = () =>
    prompt({
      title: t('table.views.namePrompt'),
      validate: nameOk,
      submit: async (name) => {
        if (!boardId) return;
        const made = await api.createView(boardId, name.trim(), view.spec).catch(() => {
          throw new UserError(t('table.views.failed'));
        });
        live.update((s) => ({ ...s, views: [...s.views, made] }));
        view.setSpec(made.spec ?? view.spec, made.id);
      },
    });
  const updateView = async () => {
    if (!boardId || !saved) return;
    try {
      const next = await api.updateView(boardId, saved.id, { spec: view.spec });
      live.update((s) => ({ ...s, views: s.views.map((v) => (v.id === saved.id ? { ...v, ...next, spec: next?.spec ?? view.spec } : v)) }));
    } catch {
      viewFailed();
    }
  };
  const renameView = () =>
    saved &&
    prompt({
      title: t('table.views.rename'),
      initial: saved.name,
      validate: nameOk,
      submit: async (name) => {
        if (!boardId) return;
        await api.updateView(boardId, saved.id, { name: name.trim() }).catch(() => {
          throw new UserError(t('table.views.failed'));
        });
        live.update((s) => ({ ...s, views: s.views.map((v) => (v.id === saved.id ? { ...v, name: name.trim() } : v)) }));
      },
    });
  const deleteView = () =>
    saved &&
    confirm(
      t('table.views.deleteConfirm', { name: saved.name }),
      async () => {
        if (!boardId) return;
        await api.deleteView(boardId, saved.id).catch(() => {
          throw new UserError(t('table.views.failed'));
        });
        live.update((s) => ({ ...s, views: s.views.filter((v) => v.id !== saved.id) }));
        view.setSpec(view.spec, null);
      },
      { action: t('table.column.delete'), danger: true },
    );

  // Columns.
  const columnMenu = (col: Column): RowMenuItem[] => {
    const items: RowMenuItem[] = [{ label: t('table.column.hide'), onSelect: () => view.setHidden(col.key, true) }];
    if (!canEdit || !boardId) return items;
    if (!col.local_only) {
      items.push({
        label: t('table.column.rename'),
        onSelect: () =>
          prompt({
            title: t('table.column.renamePrompt'),
            initial: col.label,
            validate: (v) => (v.trim() ? null : t('table.views.nameRequired')),
            submit: async (label) => {
              const next = await api.renameColumn(boardId, col.id, label.trim()).catch(() => {
                throw new UserError(t('table.changeFailed'));
              });
              live.update((s) => ({ ...s, board: { ...s.board, columns: s.board.columns.map((c) => (c.id === col.id ? { ...c, ...next, label: next?.label ?? label.trim() } : c)) } }));
            },
          }),
      });
    }
    items.push({
      label: t('table.column.delete'),
      danger: true,
      separated: true,
      onSelect: () =>
        confirm(
          t('table.column.deleteConfirm', { name: col.label || col.key }),
          async () => {
            try {
              if (col.local_only) {
                await LocalData.DeleteLocalColumn(boardId, col.key);
                await live.reloadLocal();
              } else {
                await api.deleteColumn(boardId, col.id);
                live.update((s) => ({ ...s, board: { ...s.board, columns: s.board.columns.filter((c) => c.id !== col.id) } }));
              }
              view.dropColumns([col.key]);
            } catch {
              throw new UserError(t('table.changeFailed'));
            }
          },
          { action: t('table.column.delete'), danger: true },
        ),
    });
    return items;
  };

  // Rows.
  const deleteRows = () =>
    confirm(
      t('table.deleteRowsConfirm', { count: selectedIds.length }),
      async () => {
        if (!boardId) return;
        const ids = [...selectedIds];
        for (const part of chunks(ids)) {
          await api.deleteRows(boardId, part).catch(() => {
            throw new UserError(t('table.changeFailed'));
          });
          const gone = new Set(part);
          live.update((s) => ({ ...s, board: { ...s.board, rows: s.board.rows.filter((r) => !gone.has(r.id)) } }));
          view.dropRows(part);
        }
      },
      { action: t('table.deleteRows'), danger: true },
    );

  const retry = () => {
    if (!boardId) return;
    retryFailed(
      { api: retryApi(request), t, toast, confirm: (text, run) => confirm(text, run) },
      boardId,
      workspaceId,
    ).catch(change);
  };

  // Files.
  const exportCsv = async (amocrm: boolean) => {
    const csv = buildCsv(visibleColumns, shownRows(), state.local, amocrm);
    // The window's own toasts say how the download went (DownloadToasts in App.tsx).
    await saveFile(new Blob([csv], { type: 'text/csv;charset=utf-8' }), exportFileName(state.board.name, amocrm));
  };
  const exportSocial = async () => {
    try {
      const path = await LocalData.ExportSocialInput(state.board.name, boardRows(shownRows()));
      if (path) toast(t('table.companion.saved', { path }));
    } catch (e) {
      toast((e as Error).message, 'error');
    }
  };
  const importSocial = async () => {
    if (!boardId) return;
    try {
      const summary = await LocalData.ImportSocialResults(boardId, boardRows(state.board.rows));
      if (!summary) return;
      toast(importSummaryText(summary, t));
      await live.reloadLocal();
    } catch (e) {
      toast((e as Error).message, 'error');
    }
  };

  const heatRows = heatColumn ? heat.data?.columns?.[heatColumn.key]?.rows : undefined;
  const title = viewTitle(view.spec, saved, t);
  const changed = saved ? specText(saved.spec) !== specText(view.spec) : !isEmptySpec(view.spec);

  return (
    <section className="lt" data-testid="lead-table" aria-busy={state.phase === 'loading'}>
      <div className="lt-bar">
        <Select
          label={t('table.views.label')}
          value={saved ? saved.id : ALL}
          onValueChange={chooseView}
          options={[{ value: ALL, label: saved || isEmptySpec(view.spec) ? t('table.views.all') : title }, ...state.views.map((v) => ({ value: v.id, label: v.id === saved?.id ? title : v.name }))]}
          testId="view-select"
        />
        <Menu trigger={<IconButton label={t('table.views.label')} icon="⋯" data-testid="view-menu" />} align="start">
          <MenuItem onSelect={saveAs} disabled={!canEdit} testId="view-save-as">
            {t('table.views.saveAs')}
          </MenuItem>
          {saved && (
            <>
              <MenuItem onSelect={updateView} disabled={!canEdit || !changed} testId="view-update">
                {t('table.views.update')}
              </MenuItem>
              <MenuItem onSelect={renameView} disabled={!canEdit}>
                {t('table.views.rename')}
              </MenuItem>
              <MenuSeparator />
              <MenuItem onSelect={deleteView} danger disabled={!canEdit}>
                {t('table.views.delete')}
              </MenuItem>
            </>
          )}
        </Menu>
        <FilterEditor columns={columns} onAdd={view.addFilter} />
        {heatColumn && (
          <Button
            kind={view.spec.sort.length === 1 && view.spec.sort[0].column_key === heatColumn.key ? 'primary' : 'ghost'}
            aria-pressed={view.spec.sort.length === 1 && view.spec.sort[0].column_key === heatColumn.key}
            onClick={() => view.setSort(toggleHeatSort(view.spec.sort, heatColumn.key))}
          >
            {t('table.heatSort')}
          </Button>
        )}
        <span className="lt-bar__spacer" />
        {canEdit && failed > 0 && (
          <Button onClick={retry} data-testid="retry-failed-cells">
            {t('table.retryFailed', { n: failed })}
          </Button>
        )}
        {canEdit && onLeadHeat && <Button onClick={onLeadHeat}>{t('table.heatAction')}</Button>}
        {canEdit && selectedIds.length > 0 && (
          <Button kind="danger" onClick={deleteRows} data-testid="delete-rows">
            {t('table.deleteRows')} ({selectedIds.length})
          </Button>
        )}
        <Menu trigger={<Button kind="ghost" data-testid="table-export">{t('table.exportCsv')} ▾</Button>}>
          <MenuItem onSelect={() => void exportCsv(false)} testId="export-csv">
            {t('table.exportCsv')}
          </MenuItem>
          <MenuItem onSelect={() => void exportCsv(true)} testId="export-amocrm">
            {t('table.exportAmo')}
          </MenuItem>
          <MenuSeparator />
          <MenuLabel>grelkin</MenuLabel>
          <MenuItem onSelect={() => void exportSocial()} disabled={!hasDesktop()}>
            {t('table.companion.export')}
          </MenuItem>
          <MenuItem onSelect={() => void importSocial()} disabled={!hasDesktop() || !canEdit}>
            {t('table.companion.import')}
          </MenuItem>
        </Menu>
        <Menu trigger={<Button kind="ghost">{t('table.columns')} ▾</Button>}>
          {columns.map((c) => {
            const hidden = view.spec.hidden_columns.includes(c.key);
            return (
              <MenuItem key={c.key} onSelect={() => view.setHidden(c.key, !hidden)}>
                {hidden ? '☐' : '☑'} {c.label || c.key}
              </MenuItem>
            );
          })}
        </Menu>
        <Button kind="ghost" onClick={() => void live.reload()} data-testid="table-refresh">
          {t('table.refresh')}
        </Button>
      </div>

      {view.spec.filters.length > 0 && (
        <div className="lt-chips" data-testid="filter-chips">
          {view.spec.filters.map((f, i) => (
            <Badge key={i} tone="accent" className="lt-chip">
              {filterLabel(f, columns, (k: MessageKey) => t(k))}
              <button type="button" className="lt-chip__x" aria-label={t('table.filter.remove')} onClick={() => view.removeFilter(i)}>
                ×
              </button>
            </Badge>
          ))}
        </div>
      )}

      {state.discovery && (
        <p className="lt-note" role="status" data-testid="discovery">
          {t('table.discovery', { done: state.discovery.done, total: state.discovery.total })}
        </p>
      )}
      {state.stale && (
        <p className="lt-note lt-note--warn" role="status" data-testid="table-stale">
          {t('table.stale')}
        </p>
      )}

      {state.phase === 'failed' ? (
        <EmptyState
          icon="⚠"
          title={t('table.loadFailed')}
          actions={<Button onClick={() => void live.reload()}>{t('table.refresh')}</Button>}
          testId="table-failed"
        />
      ) : state.phase === 'none' ? (
        <EmptyState icon="📋" title={t('table.noBoard')} testId="table-none" />
      ) : state.phase === 'reconnecting' ? (
        <p className="lt-note" role="status" data-testid="table-reconnecting">
          {t('table.reconnecting')}
        </p>
      ) : state.phase === 'loading' && !boardId ? (
        <Skeleton lines={6} label={t('common.loading')} />
      ) : total === 0 ? (
        <EmptyState icon="📋" title={t('table.empty')} testId="table-empty" />
      ) : (
        <>
          <Grid
            table={table}
            rowOf={rowOf}
            columns={columns}
            visible={visibleColumns}
            local={state.local}
            sort={view.spec.sort}
            heatRows={heatRows}
            canEdit={canEdit}
            onHeaderClick={(c) => view.setSort(clickSort(view.spec.sort, c))}
            columnMenu={columnMenu}
            onHeatCell={(r) => setHeatRow(r.id)}
          />
          {matching === 0 && <p className="lt-note">{t('table.nothingFound')}</p>}
          <footer className="lt-foot">
            <span data-testid="table-count">{t('table.rows', { shown: matching, total })}</span>
            {selectedIds.length > 0 && <span>{t('table.selected', { count: selectedIds.length })}</span>}
            {canEdit && selectedIds.length > 0 && selectedIds.length < matching && (
              <Button
                size="sm"
                kind="ghost"
                data-testid="select-all-rows"
                onClick={() => view.setSelection(Object.fromEntries(table.getPrePaginationRowModel().rows.map((r) => [r.id, true])))}
              >
                {t('table.selectAllRows', { count: matching })}
              </Button>
            )}
            <span className="lt-bar__spacer" />
            <Button size="sm" kind="ghost" onClick={() => table.previousPage()} disabled={!table.getCanPreviousPage()}>
              ← {t('table.prev')}
            </Button>
            <span data-testid="table-page">{t('table.page', { page: Math.min(view.page + 1, pages), pages })}</span>
            <Button size="sm" kind="ghost" onClick={() => table.nextPage()} disabled={!table.getCanNextPage()}>
              {t('table.next')} →
            </Button>
          </footer>
        </>
      )}
      {heatRow && boardId && (
        <Suspense fallback={null}>
          <HeatPanel workspaceId={workspaceId} datasetId={boardId} rowId={heatRow} onClose={() => setHeatRow(null)} />
        </Suspense>
      )}
    </section>
  );
}

export default LeadTable;
