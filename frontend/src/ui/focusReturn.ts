// Where the focus goes back to when a dialog closes: the last element focused outside every
// dialog, or for an item of a menu (which closes), the button that opened the menu. Followed from
// the start of the page, since a dialog that focuses its own field on opening leaves no trace of
// where the focus came from.

const DIALOG = '[role="dialog"],[role="alertdialog"]';
let last: HTMLElement | null = null;
let following = false;

export function followFocus() {
  if (following || typeof document === 'undefined') return;
  following = true;
  document.addEventListener(
    'focusin',
    (e) => {
      const el = e.target instanceof HTMLElement ? e.target : null;
      if (!el || el.closest(DIALOG)) return;
      const opener = el.closest('[role="menu"]')?.getAttribute('aria-labelledby');
      last = (opener && document.getElementById(opener)) || el;
    },
    true,
  );
}

/** The element to give the focus back to, if it is still on the page. */
export function focusOrigin(): HTMLElement | null {
  return last && last.isConnected ? last : null;
}
