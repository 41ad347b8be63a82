// Files the page saves with <a download> (a blob or data address): in the desktop window the
// program asks where to save, writes the file and reports the outcome as the window event
// "download"; the page answers with a toast. A cancelled dialog is the user's own choice and
// needs no word.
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
