// The rows of one page: a header that sorts on click and holds each column's menu, one cell per
// visible column with its text, tooltip and links, and a selection box per row.
import type { Table } from '@tanstack/react-table';
import { memo } from 'react';
import { useI18n } from '../i18n/I18n';
import { Badge, RowMenu, type RowMenuItem } from '../ui';
import { wantsAnswer, type HeatRow } from '../icp/api';
import { cellView } from './cellText';
import { heatScore, heatTooltip, warmthOf } from './heat';
import type { RowRef } from './grid';
import { linkParts } from './links';
import { isHeat, isLocal, rowKey, type Column, type LocalValues, type Row, type Sort } from './model';

export interface GridProps {
  table: Table<RowRef>;
  rowOf(ref: RowRef): Row;
  columns: Column[];
  /** The visible columns in order (one array while they do not change, so rows need not redraw). */
  visible: Column[];
  local: LocalValues;
  sort: Sort[];
  heatRows: Record<string, HeatRow> | undefined;
  canEdit: boolean;
  onHeaderClick(column: Column): void;
  columnMenu(column: Column): RowMenuItem[];
  onHeatCell(row: Row): void;
}

export function Grid({ table, rowOf, columns, visible, local, sort, heatRows, canEdit, onHeaderClick, columnMenu, onHeatCell }: GridProps) {
  const { t } = useI18n();
  const byKey = new Map(columns.map((c) => [c.key, c]));
  const pageRows = table.getRowModel().rows;
  const allOnPage = pageRows.length > 0 && pageRows.every((r) => r.getIsSelected());
  return (
    <div className="lt-scroll">
      <table className="lt-grid" data-testid="lead-grid">
        <thead>
          {table.getHeaderGroups().map((g) => (
            <tr key={g.id}>
              {canEdit && (
                <th className="lt-check">
                  <input
                    type="checkbox"
                    aria-label={t('table.selectAll')}
                    checked={allOnPage}
                    onChange={(e) => pageRows.forEach((r) => r.toggleSelected(e.target.checked))}
                  />
                </th>
              )}
              {g.headers.map((h) => {
                const col = byKey.get(h.column.id)!;
                const s = sort.find((x) => x.column_key === col.key);
                return (
                  <th key={h.id} aria-sort={s ? (s.dir === 'asc' ? 'ascending' : 'descending') : 'none'} data-key={col.key}>
                    <div className="lt-head">
                      <button type="button" className="lt-head__sort" onClick={() => onHeaderClick(col)} title={col.label}>
                        <span className="lt-head__label">{col.label || col.key}</span>
                        {s && <span aria-label={t(s.dir === 'asc' ? 'table.sortAsc' : 'table.sortDesc')}>{s.dir === 'asc' ? ' ▲' : ' ▼'}</span>}
                      </button>
                      {isLocal(col) && (
                        <Badge tone="info" title={t('table.column.local')}>
                          ⌂
                        </Badge>
                      )}
                      <RowMenu label={t('table.column.menu', { name: col.label || col.key })} items={columnMenu(col)} />
                    </div>
                  </th>
                );
              })}
            </tr>
          ))}
        </thead>
        <tbody>
          {pageRows.map((r) => (
            <GridRow
              key={r.id}
              row={rowOf(r.original)}
              columns={visible}
              local={local}
              selected={r.getIsSelected()}
              toggle={canEdit ? (on: boolean) => r.toggleSelected(on) : null}
              heat={heatRows?.[r.id]}
              onHeatCell={onHeatCell}
            />
          ))}
        </tbody>
      </table>
    </div>
  );
}

interface RowProps {
  row: Row;
  columns: Column[];
  local: LocalValues;
  selected: boolean;
  toggle: ((on: boolean) => void) | null;
  heat: HeatRow | undefined;
  onHeatCell(row: Row): void;
}

// A row draws again only when its row, its columns, the local values or its warmth change.
const GridRow = memo(function GridRow({ row, columns, local, selected, toggle, heat, onHeatCell }: RowProps) {
  const { t, locale } = useI18n();
  const key = rowKey(row);
  return (
    <tr className={selected ? 'lt-row lt-row--selected' : 'lt-row'} data-row={row.id}>
      {toggle && (
        <td className="lt-check">
          <input type="checkbox" aria-label={t('table.selectRow')} checked={selected} onChange={(e) => toggle(e.target.checked)} />
        </td>
      )}
      {columns.map((col) => {
        const v = cellView(col, row, local, t, locale);
        if (isHeat(col) && v.kind === 'text') {
          const score = heatScore(row.cells[col.key]?.value);
          if (score !== null) {
            const ask = wantsAnswer(heat);
            return (
              <td key={col.key} className={`lt-cell lt-heat lt-heat--${warmthOf(score)}`} title={heatTooltip(score, heat, t)} data-key={col.key}>
                <button type="button" className="lt-heat__score" onClick={() => onHeatCell(row)}>
                  {v.text}
                </button>
                {ask && <span className="lt-heat__ask">{t('table.cell.askFeedback')}</span>}
              </td>
            );
          }
        }
        return (
          <td key={col.key} className={`lt-cell lt-cell--${v.kind}`} title={v.tooltip} data-key={col.key} data-rowkey={key}>
            {v.kind === 'text' ? <Linked text={v.text} columnKey={col.key} /> : v.text}
          </td>
        );
      })}
    </tr>
  );
});

function Linked({ text, columnKey }: { text: string; columnKey: string }) {
  const parts = linkParts(text, columnKey);
  if (parts.length === 1 && !parts[0].href) return <>{text}</>;
  return (
    <>
      {parts.map((p, i) =>
        p.href ? (
          <a key={i} href={p.href} target="_blank" rel="noreferrer noopener" className="lt-link">
            {p.text}
          </a>
        ) : (
          <span key={i}>{p.text}</span>
        ),
      )}
    </>
  );
}
