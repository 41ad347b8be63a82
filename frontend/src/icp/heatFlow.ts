// The way from a board's warmth dialog to the customer profile and back: the dialog asks for the
// profile to be filled for a board, the profile screen shows its form for that and, once saved,
// asks the board to open the dialog again. Window memory only; a reload forgets it.
import { useSyncExternalStore } from 'react';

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
