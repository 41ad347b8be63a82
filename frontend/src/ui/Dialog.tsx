// Modal dialogs on Radix primitives: focus moves into the dialog and stays there (Tab cycles),
// Escape and the close button close it, the page behind is inert, and focus returns to where it
// was. `locked` keeps a dialog open while its action runs.
import * as RadixAlert from '@radix-ui/react-alert-dialog';
import * as RadixDialog from '@radix-ui/react-dialog';
import { useLayoutEffect, type ReactNode } from 'react';
import { useI18n } from '../i18n/I18n';
import { Button, IconButton, cx } from './Button';
import { focusOrigin, followFocus } from './focusReturn';

/** Gives the focus back when a dialog closes or goes away with its screen (see focusReturn.ts). */
function useFocusReturn(open: boolean) {
  useLayoutEffect(() => {
    if (!open) return;
    followFocus();
    const origin = focusOrigin();
    return () => {
      setTimeout(() => {
        const lost = !document.activeElement || document.activeElement === document.body;
        if (lost && origin?.isConnected) origin.focus();
      }, 0);
    };
  }, [open]);
  // Radix would move the focus to a trigger these dialogs do not have, or to the page.
  return { onCloseAutoFocus: (e: Event) => e.preventDefault() };
}

export interface DialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: ReactNode;
  /** A line under the title; read out with it. */
  description?: ReactNode;
  children?: ReactNode;
  /** Buttons at the bottom, right-aligned (use <DialogFooter> inside a form instead). */
  footer?: ReactNode;
  size?: 'sm' | 'md' | 'lg';
  /** While true, Escape, outside clicks and the close button do nothing. */
  locked?: boolean;
  testId?: string;
  /** An accessible name when the title is not plain text. */
  label?: string;
  /** Leaves out the ✕ button, for a dialog whose footer has its own close button. */
  hideClose?: boolean;
}

export function Dialog({ open, onOpenChange, title, description, children, footer, size = 'md', locked, testId, label, hideClose }: DialogProps) {
  const { t } = useI18n();
  const focusReturn = useFocusReturn(open);
  const change = (next: boolean) => {
    if (!next && locked) return;
    onOpenChange(next);
  };
  return (
    <RadixDialog.Root open={open} onOpenChange={change}>
      <RadixDialog.Portal>
        <RadixDialog.Overlay className="kw-overlay" />
        <RadixDialog.Content
          className={cx('kw-dialog', `kw-dialog--${size}`)}
          data-testid={testId}
          aria-label={label}
          {...(description ? {} : { 'aria-describedby': undefined })}
          {...focusReturn}
          onEscapeKeyDown={(e) => locked && e.preventDefault()}
          onPointerDownOutside={(e) => locked && e.preventDefault()}
          onInteractOutside={(e) => locked && e.preventDefault()}
        >
          <div className="kw-dialog__head">
            <RadixDialog.Title className="kw-dialog__title">{title}</RadixDialog.Title>
            {!hideClose && (
              <RadixDialog.Close asChild>
                <IconButton label={t('common.close')} icon="✕" size="sm" disabled={locked} className="kw-dialog__close" />
              </RadixDialog.Close>
            )}
          </div>
          {description && <RadixDialog.Description className="kw-dialog__description">{description}</RadixDialog.Description>}
          {children}
          {footer && <DialogFooter>{footer}</DialogFooter>}
        </RadixDialog.Content>
      </RadixDialog.Portal>
    </RadixDialog.Root>
  );
}

export function DialogFooter({ children }: { children: ReactNode }) {
  return <div className="kw-dialog__footer">{children}</div>;
}

/** The error line of a dialog, read out when it appears. */
export function DialogError({ children }: { children: ReactNode }) {
  return (
    <p className="kw-dialog__error" role="alert">
      {children}
    </p>
  );
}

export interface ConfirmDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: ReactNode;
  text?: ReactNode;
  /** The confirming button's text: say what happens ("Удалить"), not "OK". */
  confirmLabel: string;
  cancelLabel?: string;
  /** Marks a destructive action: red confirming button, focus starts on Cancel. */
  danger?: boolean;
  busy?: boolean;
  error?: string | null;
  onConfirm: () => void;
  testId?: string;
}

/**
 * A question that needs an answer (Radix alert dialog): no close on outside clicks, Escape
 * cancels, Enter does not confirm a destructive action by accident because focus starts on Cancel.
 */
export function ConfirmDialog({ open, onOpenChange, title, text, confirmLabel, cancelLabel, danger, busy, error, onConfirm, testId }: ConfirmDialogProps) {
  const { t } = useI18n();
  const focusReturn = useFocusReturn(open);
  const change = (next: boolean) => {
    if (!next && busy) return;
    onOpenChange(next);
  };
  return (
    <RadixAlert.Root open={open} onOpenChange={change}>
      <RadixAlert.Portal>
        <RadixAlert.Overlay className="kw-overlay" />
        <RadixAlert.Content
          className="kw-dialog kw-dialog--sm"
          data-testid={testId}
          {...(text ? {} : { 'aria-describedby': undefined })}
          {...focusReturn}
          onEscapeKeyDown={(e) => busy && e.preventDefault()}
        >
          <RadixAlert.Title className="kw-dialog__title">{title}</RadixAlert.Title>
          {text && <RadixAlert.Description className="kw-dialog__description">{text}</RadixAlert.Description>}
          {error && <DialogError>{error}</DialogError>}
          <DialogFooter>
            <RadixAlert.Cancel asChild>
              <Button kind="secondary" disabled={busy}>
                {cancelLabel ?? t('common.cancel')}
              </Button>
            </RadixAlert.Cancel>
            {/* Not RadixAlert.Action: that closes at once, and the action may fail and stay open. */}
            <Button kind={danger ? 'danger' : 'primary'} busy={busy} onClick={onConfirm} autoFocus={!danger}>
              {confirmLabel}
            </Button>
          </DialogFooter>
        </RadixAlert.Content>
      </RadixAlert.Portal>
    </RadixAlert.Root>
  );
}

/** Alias under the primitive's name. */
export const AlertDialog = ConfirmDialog;
