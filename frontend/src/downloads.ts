// Files the page saves with <a download> (a blob or data address): in the desktop window the
// program asks where to save, writes the file and reports the outcome as the window event
// "download"; the page answers with a toast. A cancelled dialog is the user's own choice and
// needs no word.
import { hasDesktop, onEvent } from './bridge';
import type { T } from './i18n/I18n';

export interface DownloadOutcome {
  status: 'saved' | 'cancelled' | 'failed';
  file_name?: string;
  path?: string;
  url?: string;
  error?: string;
}

/** The toast for an outcome (text and kind), or null for none. */
export function downloadToast(d: DownloadOutcome | null | undefined, t: T): { text: string; kind: 'info' | 'error' } | null {
  if (!d || typeof d !== 'object') return null;
  const name = typeof d.file_name === 'string' ? d.file_name : '';
  if (d.status === 'saved') return { text: t('download.saved', { name }), kind: 'info' };
  if (d.status === 'failed') return { text: t('download.failed', { name, error: String(d.error ?? '') }), kind: 'error' };
  return null;
}

export interface SaveDeps {
  /** Listens to a window event; returns the function that stops listening. */
  on(name: string, listener: (d: DownloadOutcome) => void): () => void;
  /** Whether the desktop reports the outcome (inside the desktop window). */
  desktop: boolean;
  /** Makes and clicks the link. */
  click(href: string, fileName: string): void;
  createURL(blob: Blob): string;
  revokeURL(url: string): void;
}

const windowDeps = (): SaveDeps => {
  return {
    on: (name, listener) => onEvent<DownloadOutcome>(name, listener),
    desktop: hasDesktop(),
    click: (href, fileName) => {
      const a = document.createElement('a');
      a.href = href;
      a.download = fileName;
      a.style.display = 'none';
      document.body.appendChild(a);
      a.click();
      a.remove();
    },
    createURL: (blob) => URL.createObjectURL(blob),
    revokeURL: (url) => URL.revokeObjectURL(url),
  };
};

/**
 * Saves a file the page made (a CSV export) through <a download>. In the desktop window the
 * promise settles with the program's outcome for this file, and the blob's address lives until
 * then (the program reads it after the user has chosen where to save); in a browser it settles
 * at once as "saved", since the browser reports nothing.
 */
export async function saveFile(blob: Blob, fileName: string, deps?: SaveDeps): Promise<DownloadOutcome> {
  const d = deps ?? windowDeps();
  const url = d.createURL(blob);
  if (!d.desktop) {
    d.click(url, fileName);
    setTimeout(() => d.revokeURL(url), 60_000);
    return { status: 'saved', file_name: fileName, url };
  }
  return new Promise((resolve) => {
    const off = d.on('download', (outcome) => {
      if (outcome?.url !== url) return;
      off();
      d.revokeURL(url);
      resolve(outcome);
    });
    d.click(url, fileName);
  });
}
