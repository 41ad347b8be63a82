// A list to choose one value from (Radix select): keyboard type-ahead, arrow keys, Escape closes.
// Values must be non-empty strings.
import * as RadixSelect from '@radix-ui/react-select';
import { cx } from './Button';

export interface SelectOption {
  value: string;
  label: string;
  disabled?: boolean;
}

export interface SelectGroup {
  label: string;
  options: SelectOption[];
}

export interface SelectProps {
  value: string;
  onValueChange: (value: string) => void;
  /** Plain options, or groups of them with a heading. */
  options: SelectOption[] | SelectGroup[];
  /** Accessible name of the control (use a visible <label htmlFor={id}> too where there is room). */
  label: string;
  id?: string;
  placeholder?: string;
  disabled?: boolean;
  className?: string;
  testId?: string;
}

const isGroups = (o: SelectOption[] | SelectGroup[]): o is SelectGroup[] => o.length > 0 && 'options' in o[0];

export function Select({ value, onValueChange, options, label, id, placeholder, disabled, className, testId }: SelectProps) {
  return (
    <RadixSelect.Root value={value} onValueChange={onValueChange} disabled={disabled}>
      <RadixSelect.Trigger id={id} className={cx('kw-select', className)} aria-label={label} data-testid={testId}>
        <span className="kw-select__value">
          <RadixSelect.Value placeholder={placeholder} />
        </span>
        <RadixSelect.Icon className="kw-select__icon">▾</RadixSelect.Icon>
      </RadixSelect.Trigger>
      <RadixSelect.Portal>
        <RadixSelect.Content className="kw-select__content" position="popper" sideOffset={4} collisionPadding={8}>
          <RadixSelect.Viewport className="kw-select__viewport">
            {isGroups(options)
              ? options.map((g, i) => (
                  <RadixSelect.Group key={i}>
                    <RadixSelect.Label className="kw-menu__label">{g.label}</RadixSelect.Label>
                    {g.options.map(item)}
                  </RadixSelect.Group>
                ))
              : options.map(item)}
          </RadixSelect.Viewport>
        </RadixSelect.Content>
      </RadixSelect.Portal>
    </RadixSelect.Root>
  );
}

function item(o: SelectOption) {
  return (
    <RadixSelect.Item key={o.value} value={o.value} disabled={o.disabled} className="kw-menu__item kw-select__item" data-value={o.value}>
      <RadixSelect.ItemText>{o.label}</RadixSelect.ItemText>
      <RadixSelect.ItemIndicator className="kw-select__check">✓</RadixSelect.ItemIndicator>
    </RadixSelect.Item>
  );
}
