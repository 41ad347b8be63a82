// The toast region (Radix toast): each toast closes by itself after a while (the timer waits while
// the pointer or focus is on it), with its close button, by a swipe, or with Escape when focused;
// F8 moves focus to the region. Screens raise toasts through useFeedback().toast.
import * as RadixToast from '@radix-ui/react-toast';
import { useI18n } from '../i18n/I18n';

export type ToastKind = 'info' | 'error';

export interface ToastItem {
  id: number;
  text: string;
  kind: ToastKind;
}

export const TOAST_MS = 6000;

export function ToastRegion({ toasts, dismiss }: { toasts: ToastItem[]; dismiss: (id: number) => void }) {
  const { t } = useI18n();
  return (
    <RadixToast.Provider duration={TOAST_MS} label={t('toast.region')} swipeDirection="right">
      {toasts.map((x) => (
        <RadixToast.Root
          key={x.id}
          className={`kw-toast kw-toast--${x.kind}`}
          type={x.kind === 'error' ? 'foreground' : 'background'}
          duration={x.kind === 'error' ? TOAST_MS * 2 : TOAST_MS}
          onOpenChange={(open) => !open && dismiss(x.id)}
        >
          <RadixToast.Description className="kw-toast__text" data-testid={`toast-${x.kind}`}>
            {x.text}
          </RadixToast.Description>
          <RadixToast.Close className="kw-toast__close" aria-label={t('common.close')}>
            <span aria-hidden="true">✕</span>
          </RadixToast.Close>
        </RadixToast.Root>
      ))}
      <RadixToast.Viewport className="kw-toasts" />
    </RadixToast.Provider>
  );
}
