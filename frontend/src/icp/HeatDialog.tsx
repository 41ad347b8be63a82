// Starting or refreshing a board's lead warmth. Without a profile description it sends the user
// to the profile screen, which brings them back to this board and this dialog after saving (a
// board that shows this dialog calls useReopenHeatDialog for that, as HeatAction does).
import { useQueryClient } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { ApiError } from '../api/request';
import { useI18n } from '../i18n/I18n';
import { useRoute } from '../routing/useRoute';
import { useSession } from '../session/SessionProvider';
import { Button } from '../ui/Button';
import { Dialog, DialogError } from '../ui/Dialog';
import { Badge } from '../ui/Surface';
import { HEAT_COLUMN, icpApi, refillCount, refreshHeat, useHeatDetails, useProfile } from './api';
import { setHeatFlow } from './heatFlow';
import { startError, startText } from './heatRules';
import './icp.css';

export interface HeatDialogProps {
  workspaceId: string;
  datasetId: string;
  onClose: () => void;
}

export function HeatDialog({ workspaceId, datasetId, onClose }: HeatDialogProps) {
  const { t } = useI18n();
  const { request } = useSession();
  const [, navigate] = useRoute();
  const queries = useQueryClient();
  const profile = useProfile(workspaceId);
  const heat = useHeatDetails(datasetId);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState<string | null>(null);

  const toProfile = () => {
    setHeatFlow({ fillFor: { workspace: workspaceId, board: datasetId } });
    onClose();
    navigate({ kind: 'workspace', workspace: workspaceId, tab: 'client' });
  };

  const noProfile = profile.data !== undefined && profile.data.description.trim() === '';
  useEffect(() => {
    if (noProfile) toProfile();
    // toProfile only reads the props this effect runs for
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [noProfile]);

  const start = async () => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      const r = await icpApi(request).startHeat(datasetId);
      setDone(startText(r, t));
      void refreshHeat(queries, datasetId);
      void queries.invalidateQueries({ queryKey: ['board', datasetId] });
    } catch (e) {
      const text = startError(e, t);
      if (text === null) return toProfile();
      setError(text);
    } finally {
      setBusy(false);
    }
  };

  const failed = profile.error ?? heat.error;
  const loading = !failed && (!profile.data || !heat.data || noProfile);
  const column = heat.data?.columns[HEAT_COLUMN];
  const refill = heat.data ? refillCount(heat.data) : 0;
  const upToDate = column !== undefined && refill === 0;

  return (
    <Dialog
      open
      onOpenChange={(open) => !open && onClose()}
      title={t('heatDialog.title')}
      locked={busy}
      testId="heat-dialog"
      footer={
        <>
          <Button onClick={onClose} disabled={busy}>
            {t('common.close')}
          </Button>
          {!done && !loading && !failed && (
            <Button kind="primary" onClick={start} busy={busy} disabled={upToDate} data-testid="heat-start">
              {busy ? t('heatDialog.starting') : t('heatDialog.start')}
            </Button>
          )}
        </>
      }
    >
      {failed ? (
        <DialogError>{failed instanceof ApiError && failed.kind === 'unreachable' ? t('errors.unreachable') : t('heatDialog.loadFailed')}</DialogError>
      ) : loading ? (
        <p className="icp-note">{t('heatDialog.loading')}</p>
      ) : (
        <div className="heat-dialog">
          <section className="heat-dialog__profile">
            <div className="heat-dialog__row">
              <h3>{t('heatDialog.profile')}</h3>
              <Button kind="ghost" size="sm" onClick={toProfile} disabled={busy}>
                {profile.data!.can_edit ? t('heatDialog.editProfile') : t('heatDialog.openProfile')}
              </Button>
            </div>
            <p className="heat-dialog__description">{profile.data!.description}</p>
            {profile.data!.client_sites.length > 0 && (
              <ul className="icp-view__sites">
                {profile.data!.client_sites.map((s) => (
                  <li key={s}>
                    <Badge>{s}</Badge>
                  </li>
                ))}
              </ul>
            )}
          </section>
          {done ? (
            <p className="icp-saved" role="status" data-testid="heat-started">
              {done}
            </p>
          ) : (
            <p className="icp-note" data-testid="heat-plan">
              {column === undefined ? t('heatDialog.newColumn') : upToDate ? t('heatDialog.upToDate') : t('heatDialog.refill', { n: refill })}
            </p>
          )}
          {heat.data!.pending + heat.data!.indexing > 0 && (
            <p className="icp-note">{t('heatDialog.preparing', { n: heat.data!.pending + heat.data!.indexing })}</p>
          )}
          {error && <DialogError>{error}</DialogError>}
        </div>
      )}
    </Dialog>
  );
}
