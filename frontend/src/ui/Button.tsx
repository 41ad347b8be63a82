// Buttons: one look per kind. `primary` is the one main action of a screen or row, `secondary`
// the usual one, `ghost` a quiet one (toolbars, headers), `danger` a destructive one.
import type { ButtonHTMLAttributes, ReactNode, Ref } from 'react';

export type ButtonKind = 'primary' | 'secondary' | 'ghost' | 'danger';
export type ButtonSize = 'sm' | 'md';

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  kind?: ButtonKind;
  size?: ButtonSize;
  /** Shows a spinner and disables the button while an action runs. */
  busy?: boolean;
  icon?: ReactNode;
  ref?: Ref<HTMLButtonElement>;
}

const cx = (...parts: (string | false | undefined | null)[]) => parts.filter(Boolean).join(' ');

export function Button({ kind = 'secondary', size = 'md', busy, icon, className, children, disabled, type, ...rest }: ButtonProps) {
  return (
    <button
      type={type ?? 'button'}
      className={cx('kw-btn', `kw-btn--${kind}`, size === 'sm' && 'kw-btn--sm', className)}
      disabled={disabled || busy}
      aria-busy={busy || undefined}
      {...rest}
    >
      {busy ? <span className="kw-spinner" aria-hidden="true" /> : icon && <span className="kw-btn__icon" aria-hidden="true">{icon}</span>}
      {children}
    </button>
  );
}

export interface IconButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, 'children'> {
  /** What the button does, for screen readers (and the tooltip when one wraps it). */
  label: string;
  icon: ReactNode;
  kind?: 'ghost' | 'secondary' | 'danger';
  size?: ButtonSize;
  ref?: Ref<HTMLButtonElement>;
}

export function IconButton({ label, icon, kind = 'ghost', size = 'md', className, type, ...rest }: IconButtonProps) {
  return (
    <button
      type={type ?? 'button'}
      aria-label={label}
      className={cx('kw-icon-btn', `kw-btn--${kind}`, size === 'sm' && 'kw-icon-btn--sm', className)}
      {...rest}
    >
      <span aria-hidden="true">{icon}</span>
    </button>
  );
}

export { cx };
