// What the update notice shows for the desktop's update state: nothing unless updates are
// supported and a version is offered; then the offer, the download's progress, one text while
// it is verified and installed, the restart offer, or the failure with a retry.

export interface UpdateState {
  supported: boolean;
  currentVersion: string;
  availableVersion: string;
  notes: string;
  status: string;
  sizeBytes: number;
  downloaded: number;
  error: string;
}

export type Notice =
  | { kind: 'available'; version: string }
  | { kind: 'downloading'; percent: number }
  | { kind: 'preparing' }
  | { kind: 'ready' }
  | { kind: 'error'; error: string };

export function noticeOf(s: Partial<UpdateState> | null | undefined): Notice | null {
  if (!s || !s.supported || !s.availableVersion) return null;
  if (s.error) return { kind: 'error', error: s.error };
  switch (s.status) {
    case 'downloading': {
      const size = Number(s.sizeBytes) || 0;
      const done = Number(s.downloaded) || 0;
      return { kind: 'downloading', percent: size > 0 ? Math.min(100, Math.max(0, Math.round((done / size) * 100))) : 0 };
    }
    case 'verifying':
    case 'installing':
      return { kind: 'preparing' };
    case 'ready':
      return { kind: 'ready' };
    case 'error':
      return { kind: 'error', error: s.error ?? '' };
    default:
      return { kind: 'available', version: s.availableVersion };
  }
}
