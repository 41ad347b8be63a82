// Text inputs and the labelled field around any control: label, hint and error text, tied to the
// control for screen readers.
import { useId, type InputHTMLAttributes, type ReactNode, type Ref, type TextareaHTMLAttributes } from 'react';
import { cx } from './Button';

export interface InputProps extends InputHTMLAttributes<HTMLInputElement> {
  invalid?: boolean;
  ref?: Ref<HTMLInputElement>;
}

export function Input({ invalid, className, ...rest }: InputProps) {
  return <input className={cx('kw-input', className)} aria-invalid={invalid || undefined} {...rest} />;
}

export interface TextAreaProps extends TextareaHTMLAttributes<HTMLTextAreaElement> {
  invalid?: boolean;
  ref?: Ref<HTMLTextAreaElement>;
}

export function TextArea({ invalid, className, ...rest }: TextAreaProps) {
  return <textarea className={cx('kw-input', 'kw-textarea', className)} aria-invalid={invalid || undefined} {...rest} />;
}

/**
 * A label above a control. `children` gets the id, description and invalid flag to spread on the
 * control: <Field label="Имя">{(p) => <Input {...p} />}</Field>.
 */
export function Field({
  label,
  hint,
  error,
  children,
}: {
  label: ReactNode;
  hint?: ReactNode;
  error?: string | null;
  children: (control: { id: string; 'aria-describedby'?: string; invalid: boolean }) => ReactNode;
}) {
  const id = useId();
  const hintId = hint ? `${id}-hint` : undefined;
  const errorId = error ? `${id}-error` : undefined;
  const describedBy = [hintId, errorId].filter(Boolean).join(' ') || undefined;
  return (
    <div className="kw-field">
      <label className="kw-field__label" htmlFor={id}>
        {label}
      </label>
      {children({ id, 'aria-describedby': describedBy, invalid: !!error })}
      {hint && (
        <p className="kw-field__hint" id={hintId}>
          {hint}
        </p>
      )}
      {error && (
        <p className="kw-field__error" id={errorId} role="alert">
          {error}
        </p>
      )}
    </div>
  );
}
