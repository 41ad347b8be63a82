// Adding a filter: a column, the condition its kind offers, and a value where one is needed.
import { useState } from 'react';
import { useI18n } from '../i18n/I18n';
import type { MessageKey } from '../i18n/messages';
import { Button, Input, Popover, PopoverClose, Select } from '../ui';
import { numberOf } from './cellText';
import { editorOps } from './filter';
import { isNumeric, type Column, type Filter } from './model';

const NO_VALUE = new Set(['is_true', 'is_false', 'empty', 'not_empty']);

export function FilterEditor({ columns, onAdd }: { columns: Column[]; onAdd(f: Filter): void }) {
  const { t } = useI18n();
  const [open, setOpen] = useState(false);
  const [key, setKey] = useState('');
  const [op, setOp] = useState('');
  const [value, setValue] = useState('');
  const col = columns.find((c) => c.key === key) ?? columns[0];
  const ops = col ? editorOps(col) : [];
  const chosenOp = ops.includes(op) ? op : ops[0];
  const needsValue = !NO_VALUE.has(chosenOp);
  const numeric = col ? isNumeric(col) : false;
  const valid = !needsValue || (value.trim() !== '' && (!numeric || numberOf(value) !== null));

  const add = () => {
    if (!col || !valid) return;
    const v = numeric ? numberOf(value) : value.trim();
    onAdd({ column_key: col.key, op: chosenOp, ...(needsValue ? { value: v } : {}) });
    setValue('');
    setOpen(false);
  };

  return (
    <Popover
      open={open}
      onOpenChange={setOpen}
      label={t('table.filter.add')}
      align="start"
      testId="filter-editor"
      trigger={
        <Button kind="ghost" disabled={!columns.length} data-testid="filter-add">
          + {t('table.filter.add')}
        </Button>
      }
    >
      <form
        className="lt-filter-form"
        onSubmit={(e) => {
          e.preventDefault();
          add();
        }}
      >
        <Select
          label={t('table.filter.column')}
          value={col?.key ?? ''}
          onValueChange={setKey}
          options={columns.map((c) => ({ value: c.key, label: c.label || c.key }))}
          testId="filter-column"
        />
        <Select
          label={t('table.filter.op')}
          value={chosenOp ?? ''}
          onValueChange={setOp}
          options={ops.map((o) => ({ value: o, label: t(`table.filter.${o}` as MessageKey) }))}
          testId="filter-op"
        />
        {needsValue && (
          <Input
            aria-label={t('table.filter.value')}
            value={value}
            inputMode={numeric ? 'decimal' : undefined}
            invalid={value.trim() !== '' && !valid}
            onChange={(e) => setValue(e.target.value)}
            data-testid="filter-value"
          />
        )}
        <div className="lt-filter-form__buttons">
          <PopoverClose asChild>
            <Button type="button">{t('common.cancel')}</Button>
          </PopoverClose>
          <Button kind="primary" type="submit" disabled={!valid}>
            {t('table.filter.apply')}
          </Button>
        </div>
      </form>
    </Popover>
  );
}

/** "Город содержит Каз", "Сотрудники ≥ 10". */
export function filterLabel(f: Filter, columns: Column[], t: (k: MessageKey) => string): string {
  const col = columns.find((c) => c.key === f.column_key);
  const name = col?.label || f.column_key;
  const opText = t(`table.filter.${f.op}` as MessageKey);
  const op = opText.startsWith('table.') ? f.op : opText;
  if (f.value === undefined || f.value === null) return `${name}: ${op}`;
  const v = typeof f.value === 'object' ? JSON.stringify(f.value) : String(f.value);
  return `${name} ${op} ${v.length > 60 ? v.slice(0, 60) + '…' : v}`;
}
