// A lazily loaded piece of the app that fails to load after an update (its file is gone) reloads
// the page once per build; a second failure for the same build is an error the user sees.
import { lazy, type ComponentType } from 'react';

export const STALE_KEY = 'kelpwing.stale_chunk_reload';
export const BUILD_ID: string = import.meta.env.VITE_BUILD_ID || 'dev';
const CHUNK_ERROR =
  /Failed to fetch dynamically imported module|error loading dynamically imported module|Importing a module script failed|Unable to preload CSS/i;

export const isChunkError = (e: unknown) => CHUNK_ERROR.test(e instanceof Error ? e.message : String(e));

export interface ReloadDeps {
  storage: Pick<Storage, 'getItem' | 'setItem'>;
  reload: () => void;
  build: string;
}

/** Reloads for the first chunk failure of a build (answering a promise that never settles),
 * else rethrows: the same build failing twice raises the update message. */
export function onChunkFailure(e: unknown, deps: ReloadDeps): Promise<never> {
  if (!isChunkError(e)) return Promise.reject(e);
  let seen: string | null = null;
  try {
    seen = deps.storage.getItem(STALE_KEY);
  } catch {
    // no storage: reload anyway, once per page
  }
  if (seen === deps.build) return Promise.reject(new Error('Вышло обновление приложения, обновите страницу'));
  try {
    deps.storage.setItem(STALE_KEY, deps.build);
  } catch {
    // ignored
  }
  deps.reload();
  return new Promise<never>(() => {});
}

// What must be kept before the page reloads for a new build (the chat's unsent text).
const beforeReload = new Set<() => void>();

/** Runs `f` right before a reload for a new build; returns the function that stops it. */
export function onNewBuildReload(f: () => void): () => void {
  beforeReload.add(f);
  return () => beforeReload.delete(f);
}

/** Reloads the page for a new build, after the hooks that keep what is unsaved. */
export function reloadForNewBuild() {
  for (const f of beforeReload) {
    try {
      f();
    } catch {
      // a hook that fails must not stop the reload
    }
  }
  location.reload();
}

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export function lazyWithReload<T extends ComponentType<any>>(load: () => Promise<{ default: T }>) {
  return lazy(() =>
    load().catch((e) => onChunkFailure(e, { storage: sessionStorage, reload: reloadForNewBuild, build: BUILD_ID })),
  );
}
