// Toasts and the app's modal dialogs (confirm, prompt, choose), raised from any screen through
// useFeedback(). A dialog's submit runs while the dialog stays open; its failure text shows inside
// the dialog, and the dialog cannot be closed while the submit runs. What draws them (the
// accessible primitives) loads on the first toast or dialog, outside the start-up bundle.
import { createContext, Suspense, useCallback, useContext, useMemo, useRef, useState, type ReactNode } from 'react';
import { lazyWithReload } from '../staleChunk';
import { followFocus } from './focusReturn';
import type { ToastItem, ToastKind } from './Toast';

export type { ToastKind };

export interface PromptOptions {
  title: string;
  initial?: string;
  /** Options to choose from instead of free text (value, label). */
  choices?: { value: string; label: string }[];
  /** A text when the value cannot be sent; nothing is sent then. */
  validate?: (value: string) => string | null;
  /** Runs with the value; a thrown error's text shows in the dialog, which stays open. */
  submit: (value: string) => Promise<void>;
  /** The submitting button's text; "Сохранить" unless given. */
  action?: string;
}

export interface ConfirmOptions {
  /** The confirming button's text: what happens ("Удалить", "Перезапустить"). */
  action?: string;
  /** A destructive action: a red button, and focus starts on Cancel. */
  danger?: boolean;
  /** A second line under the question. */
  text?: string;
}

export interface DialogState extends PromptOptions, ConfirmOptions {
  kind: 'confirm' | 'prompt';
  id: number;
}

export interface Feedback {
  toast(text: string, kind?: ToastKind): void;
  confirm(text: string, submit: () => Promise<void>, options?: ConfirmOptions): void;
  prompt(options: PromptOptions): void;
  dialogOpen: boolean;
}

const Ctx = createContext<Feedback | null>(null);
const FeedbackLayer = lazyWithReload(() => import('./FeedbackLayer'));
const MAX_TOASTS = 5;
followFocus();

export function FeedbackProvider({ children, errorText }: { children: ReactNode; errorText: (e: unknown) => string }) {
  const [toasts, setToasts] = useState<ToastItem[]>([]);
  const [dialog, setDialog] = useState<DialogState | null>(null);
  const [wanted, setWanted] = useState(false);
  const next = useRef(1);

  const toast = useCallback((text: string, kind: ToastKind = 'info') => {
    const id = next.current++;
    setWanted(true);
    setToasts((ts) => [...ts.slice(-(MAX_TOASTS - 1)), { id, text, kind }]);
  }, []);
  const dismiss = useCallback((id: number) => setToasts((ts) => ts.filter((x) => x.id !== id)), []);
  const confirm = useCallback((text: string, submit: () => Promise<void>, options?: ConfirmOptions) => {
    setWanted(true);
    setDialog({ kind: 'confirm', id: next.current++, title: text, submit: () => submit(), ...options });
  }, []);
  const prompt = useCallback((options: PromptOptions) => {
    setWanted(true);
    setDialog({ kind: 'prompt', id: next.current++, ...options });
  }, []);
  const close = useCallback(() => setDialog(null), []);

  const value = useMemo(() => ({ toast, confirm, prompt, dialogOpen: dialog !== null }), [toast, confirm, prompt, dialog]);
  return (
    <Ctx.Provider value={value}>
      {children}
      {wanted && (
        <Suspense fallback={null}>
          <FeedbackLayer toasts={toasts} dismiss={dismiss} dialog={dialog} close={close} errorText={errorText} />
        </Suspense>
      )}
    </Ctx.Provider>
  );
}

export function useFeedback(): Feedback {
  const v = useContext(Ctx);
  if (!v) throw new Error('useFeedback outside FeedbackProvider');
  return v;
}
