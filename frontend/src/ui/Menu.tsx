// Menus on Radix's dropdown menu: arrow keys move, Enter chooses, Escape and an outside click
// close, and a choice closes the menu. `RowMenu` is the "⋯" menu of a list row.
import * as RadixMenu from '@radix-ui/react-dropdown-menu';
import type { ReactElement, ReactNode } from 'react';
import { IconButton, cx } from './Button';

export interface MenuProps {
  /** The element that opens the menu (a <Button> or <IconButton>); it gets the menu's aria props. */
  trigger: ReactElement;
  children: ReactNode;
  align?: 'start' | 'center' | 'end';
  /** Test id of the menu's list. */
  testId?: string;
}

export function Menu({ trigger, children, align = 'end', testId }: MenuProps) {
  return (
    // Not modal: a dialog opened from an item then takes the focus without a fight.
    <RadixMenu.Root modal={false}>
      <RadixMenu.Trigger asChild>{trigger}</RadixMenu.Trigger>
      <RadixMenu.Portal>
        <RadixMenu.Content className="kw-menu" align={align} sideOffset={4} collisionPadding={8} data-testid={testId}>
          {children}
        </RadixMenu.Content>
      </RadixMenu.Portal>
    </RadixMenu.Root>
  );
}

export function MenuItem({
  children,
  onSelect,
  danger,
  disabled,
  testId,
}: {
  children: ReactNode;
  onSelect: () => void;
  danger?: boolean;
  disabled?: boolean;
  testId?: string;
}) {
  return (
    <RadixMenu.Item className={cx('kw-menu__item', danger && 'kw-menu__item--danger')} onSelect={onSelect} disabled={disabled} data-testid={testId}>
      {children}
    </RadixMenu.Item>
  );
}

export function MenuSeparator() {
  return <RadixMenu.Separator className="kw-menu__separator" />;
}

export function MenuLabel({ children }: { children: ReactNode }) {
  return <RadixMenu.Label className="kw-menu__label">{children}</RadixMenu.Label>;
}

export interface RowMenuItem {
  label: string;
  onSelect: () => void;
  danger?: boolean;
  disabled?: boolean;
  /** Shows a separator above this item. */
  separated?: boolean;
  testId?: string;
}

/** The "⋯" button of a row with the row's secondary actions. `label` names the row's actions. */
export function RowMenu({ label, items, disabled, testId }: { label: string; items: RowMenuItem[]; disabled?: boolean; testId?: string }) {
  if (items.length === 0) return null;
  return (
    <Menu trigger={<IconButton label={label} icon="⋯" size="sm" disabled={disabled} className="kw-row-menu" data-testid={testId} />}>
      {items.map((item, i) => (
        <RowMenuEntry key={i} item={item} first={i === 0} />
      ))}
    </Menu>
  );
}

function RowMenuEntry({ item, first }: { item: RowMenuItem; first: boolean }) {
  return (
    <>
      {item.separated && !first && <MenuSeparator />}
      <MenuItem onSelect={item.onSelect} danger={item.danger} disabled={item.disabled} testId={item.testId}>
        {item.label}
      </MenuItem>
    </>
  );
}
