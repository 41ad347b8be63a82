// A bar that offers, follows and finishes the desktop's update. It reads the update state at
// mount and again on every "update" window event; outside the desktop it shows nothing.
import { useCallback, useEffect, useState } from 'react';
import { onEvent } from '../bridge';
import { useI18n } from '../i18n/I18n';
import { Update } from '../services';
import { useFeedback } from '../ui/Feedback';
import { noticeOf, type UpdateState } from './notice';

export function UpdateNotice() {
  const { t } = useI18n();
  const { toast } = useFeedback();
  const [state, setState] = useState<UpdateState | null>(null);

  const read = useCallback(() => {
    Update.State()
      .then(setState)
      .catch(() => setState(null)); // no update service: no notice
  }, []);
  useEffect(() => {
    read();
    return onEvent('update', read);
  }, [read]);

  const notice = noticeOf(state);
  if (!notice) return null;
  const install = () => void Update.Install().catch(read);
  const restart = () => void Update.Restart().catch((e: Error) => toast(t('update.restartFailed', { error: e.message }), 'error'));

  return (
    <div className="update-notice" role="status" data-testid="update-notice">
      {notice.kind === 'available' && (
        <>
          <span>{t('update.available', { version: notice.version })}</span>
          <button onClick={install}>{t('update.install')}</button>
        </>
      )}
      {notice.kind === 'downloading' && (
        <>
          <span>{t('update.downloading', { percent: notice.percent })}</span>
          <progress max={100} value={notice.percent} />
        </>
      )}
      {notice.kind === 'preparing' && <span>{t('update.preparing')}</span>}
      {notice.kind === 'ready' && (
        <>
          <span>{t('update.ready')}</span>
          <button onClick={restart}>{t('update.restart')}</button>
        </>
      )}
      {notice.kind === 'error' && (
        <>
          <span>{t('update.failed', { error: notice.error })}</span>
          <button onClick={install}>{t('update.retry')}</button>
        </>
      )}
    </div>
  );
}
