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

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export function lazyWithReload<T extends ComponentType<any>>(load: () => Promise<{ default: T }>) {
  return lazy(() =>
    load().catch((e) => onChunkFailure(e, { storage: sessionStorage, reload: () => location.reload(), build: BUILD_ID })),
  );
}
