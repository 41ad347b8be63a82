// The way from a board's warmth dialog to the customer profile and back: the dialog asks for the
// profile to be filled for a board, the profile screen shows its form for that and, once saved,
// asks the board to open the dialog again. Window memory only; a reload forgets it.
import { useEffect, useSyncExternalStore } from 'react';

export interface HeatFlow {
  /** The profile screen was opened to fill the profile before computing this board's warmth. */
  fillFor: { workspace: string; board: string } | null;
  /** The board whose warmth dialog opens by itself once the board is shown. */
  reopen: string | null;
}

let state: HeatFlow = { fillFor: null, reopen: null };
const listeners = new Set<() => void>();

export const heatFlow = () => state;

export function setHeatFlow(change: Partial<HeatFlow>) {
  state = { ...state, ...change };
  listeners.forEach((l) => l());
}

function subscribe(l: () => void) {
  listeners.add(l);
  return () => listeners.delete(l);
}

export const useHeatFlow = () => useSyncExternalStore(subscribe, heatFlow, heatFlow);

/**
 * Opens a board's warmth dialog once when the profile screen sent the user back to this board
 * after filling the profile. Every place that shows the dialog for a board calls it.
 */
export function useReopenHeatDialog(board: string, open: () => void) {
  const flow = useHeatFlow();
  const reopen = flow.reopen === board;
  useEffect(() => {
    if (!reopen) return;
    setHeatFlow({ reopen: null });
    open();
    // `open` is a fresh closure on every render; the flag alone decides
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [reopen]);
}
