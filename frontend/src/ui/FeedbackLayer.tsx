// What useFeedback() raises, drawn with the shared dialogs and the toast region: the confirm
// dialog (an alert dialog), the prompt dialog (a text field or a list to choose from) and toasts.
import { useState, type FormEvent } from 'react';
import { useI18n } from '../i18n/I18n';
import { Button } from './Button';
import { ConfirmDialog, Dialog, DialogError, DialogFooter } from './Dialog';
import type { DialogState } from './Feedback';
import { Input } from './Field';
import { Select } from './Select';
import { ToastRegion, type ToastItem } from './Toast';

interface Props {
  toasts: ToastItem[];
  dismiss: (id: number) => void;
  dialog: DialogState | null;
  close: () => void;
  errorText: (e: unknown) => string;
}

export default function FeedbackLayer({ toasts, dismiss, dialog, close, errorText }: Props) {
  return (
    <>
      {dialog && <AppDialog key={dialog.id} state={dialog} close={close} errorText={errorText} />}
      <ToastRegion toasts={toasts} dismiss={dismiss} />
    </>
  );
}

function AppDialog({ state, close, errorText }: { state: DialogState; close: () => void; errorText: (e: unknown) => string }) {
  const { t } = useI18n();
  const [value, setValue] = useState(state.initial ?? state.choices?.[0]?.value ?? '');
  const [error, setError] = useState<string | null>(null);
  const [running, setRunning] = useState(false);

  const run = async () => {
    if (running) return;
    const invalid = state.validate?.(value) ?? null;
    if (invalid) return setError(invalid);
    setRunning(true);
    setError(null);
    try {
      await state.submit(value);
      close();
    } catch (err) {
      setError(errorText(err));
      setRunning(false);
    }
  };
  const onOpenChange = (open: boolean) => !open && !running && close();

  if (state.kind === 'confirm') {
    return (
      <ConfirmDialog
        open
        onOpenChange={onOpenChange}
        title={state.title}
        text={state.text}
        confirmLabel={state.action ?? t('dialog.confirm')}
        danger={state.danger}
        busy={running}
        error={error}
        onConfirm={() => void run()}
        testId="confirm-dialog"
      />
    );
  }

  const onSubmit = (e: FormEvent) => {
    e.preventDefault();
    void run();
  };
  return (
    <Dialog open onOpenChange={onOpenChange} title={state.title} locked={running} size="sm" testId="prompt-dialog">
      <form className="kw-dialog__form" onSubmit={onSubmit}>
        {state.choices ? (
          <Select label={state.title} value={value} onValueChange={setValue} options={state.choices} disabled={running} testId="prompt-choice" />
        ) : (
          <Input aria-label={state.title} autoFocus value={value} onChange={(e) => setValue(e.target.value)} disabled={running} invalid={!!error} />
        )}
        {error && <DialogError>{error}</DialogError>}
        <DialogFooter>
          <Button onClick={close} disabled={running}>
            {t('common.cancel')}
          </Button>
          <Button type="submit" kind="primary" busy={running}>
            {state.action ?? t('common.save')}
          </Button>
        </DialogFooter>
      </form>
    </Dialog>
  );
}
