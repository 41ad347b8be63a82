// Toasts and the app's modal dialogs (confirm, prompt, choose). A dialog's submit runs while the
// dialog stays open; its failure text shows inside the dialog, and the dialog cannot be closed
// while the submit runs.
import { createContext, useCallback, useContext, useMemo, useRef, useState, type FormEvent, type ReactNode } from 'react';
import { useI18n } from '../i18n/I18n';

type ToastKind = 'info' | 'error';
interface Toast {
  id: number;
  text: string;
  kind: ToastKind;
}

export interface PromptOptions {
  title: string;
  initial?: string;
  /** Options to choose from instead of free text (value, label). */
  choices?: { value: string; label: string }[];
  /** A text when the value cannot be sent; nothing is sent then. */
  validate?: (value: string) => string | null;
  /** Runs with the value; a thrown error's text shows in the dialog, which stays open. */
  submit: (value: string) => Promise<void>;
}

interface DialogState extends PromptOptions {
  kind: 'confirm' | 'prompt';
}

interface Feedback {
  toast(text: string, kind?: ToastKind): void;
  confirm(text: string, submit: () => Promise<void>): void;
  prompt(options: PromptOptions): void;
  dialogOpen: boolean;
}

const Ctx = createContext<Feedback | null>(null);
const TOAST_MS = 6000;

export function FeedbackProvider({ children, errorText }: { children: ReactNode; errorText: (e: unknown) => string }) {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const [dialog, setDialog] = useState<DialogState | null>(null);
  const next = useRef(1);

  const toast = useCallback((text: string, kind: ToastKind = 'info') => {
    const id = next.current++;
    setToasts((ts) => [...ts.slice(-4), { id, text, kind }]);
    setTimeout(() => setToasts((ts) => ts.filter((x) => x.id !== id)), TOAST_MS);
  }, []);
  const confirm = useCallback(
    (text: string, submit: () => Promise<void>) => setDialog({ kind: 'confirm', title: text, submit: () => submit() }),
    [],
  );
  const prompt = useCallback((options: PromptOptions) => setDialog({ kind: 'prompt', ...options }), []);

  const value = useMemo(() => ({ toast, confirm, prompt, dialogOpen: dialog !== null }), [toast, confirm, prompt, dialog]);
  return (
    <Ctx.Provider value={value}>
      {children}
      {dialog && <AppDialog key={dialog.title} state={dialog} close={() => setDialog(null)} errorText={errorText} />}
      <div className="toasts" role="status" aria-live="polite">
        {toasts.map((t) => (
          <div key={t.id} className={`toast toast--${t.kind}`} data-testid={`toast-${t.kind}`}>
            {t.text}
          </div>
        ))}
      </div>
    </Ctx.Provider>
  );
}

function AppDialog({ state, close, errorText }: { state: DialogState; close: () => void; errorText: (e: unknown) => string }) {
  const { t } = useI18n();
  const [value, setValue] = useState(state.initial ?? state.choices?.[0]?.value ?? '');
  const [error, setError] = useState<string | null>(null);
  const [running, setRunning] = useState(false);

  const onSubmit = async (e: FormEvent) => {
    e.preventDefault();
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
  const cancel = () => !running && close();

  return (
    <div className="dialog-backdrop" onKeyDown={(e) => e.key === 'Escape' && cancel()}>
      <form className="dialog" role="dialog" aria-modal="true" aria-label={state.title} onSubmit={onSubmit}>
        <p className="dialog__title">{state.title}</p>
        {state.kind === 'prompt' &&
          (state.choices ? (
            <select aria-label={state.title} value={value} onChange={(e) => setValue(e.target.value)} disabled={running}>
              {state.choices.map((c) => (
                <option key={c.value} value={c.value}>
                  {c.label}
                </option>
              ))}
            </select>
          ) : (
            <input aria-label={state.title} autoFocus value={value} onChange={(e) => setValue(e.target.value)} disabled={running} />
          ))}
        {error && (
          <p className="dialog__error" role="alert">
            {error}
          </p>
        )}
        <div className="dialog__buttons">
          <button type="button" onClick={cancel} disabled={running}>
            {t('common.cancel')}
          </button>
          <button type="submit" className="primary" disabled={running}>
            {state.kind === 'confirm' ? t('dialog.confirm') : t('common.save')}
          </button>
        </div>
      </form>
    </div>
  );
}

export function useFeedback(): Feedback {
  const v = useContext(Ctx);
  if (!v) throw new Error('useFeedback outside FeedbackProvider');
  return v;
}
