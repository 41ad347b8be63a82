// The session-only secrets of the own-key route: the model key, the proxy user and the proxy
// password. They live in this window's memory only (never storage, never a log) and are gone
// after logout or a restart.
import { useSyncExternalStore } from 'react';

export interface SessionSecrets {
  byokKey: string;
  proxyUser: string;
  proxyPassword: string;
}

const EMPTY: SessionSecrets = { byokKey: '', proxyUser: '', proxyPassword: '' };
let current: SessionSecrets = EMPTY;
const listeners = new Set<() => void>();

export function sessionSecrets(): SessionSecrets {
  return current;
}

export function setSessionSecrets(change: Partial<SessionSecrets>) {
  current = { ...current, ...change };
  listeners.forEach((l) => l());
}

/** Forgets the key and the proxy credentials (logout, "forget"). */
export function clearSessionSecrets() {
  if (current === EMPTY) return;
  current = EMPTY;
  listeners.forEach((l) => l());
}

function subscribe(l: () => void) {
  listeners.add(l);
  return () => listeners.delete(l);
}

export function useSessionSecrets(): SessionSecrets {
  return useSyncExternalStore(subscribe, sessionSecrets, sessionSecrets);
}
