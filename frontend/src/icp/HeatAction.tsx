// The board's "Теплота лидов" action: a button that opens the warmth dialog, and the dialog's
// return after the profile was filled for this board (it opens again by itself).
import { useEffect, useState } from 'react';
import { useI18n } from '../i18n/I18n';
import { Button } from '../ui/Button';
import { HeatDialog } from './HeatDialog';
import { setHeatFlow, useHeatFlow } from './heatFlow';

export function HeatAction({ workspaceId, datasetId, disabled }: { workspaceId: string; datasetId: string; disabled?: boolean }) {
  const { t } = useI18n();
  const [open, setOpen] = useState(false);
  const flow = useHeatFlow();
  useEffect(() => {
    if (flow.reopen !== datasetId) return;
    setHeatFlow({ reopen: null });
    setOpen(true);
  }, [flow.reopen, datasetId]);
  return (
    <>
      <Button onClick={() => setOpen(true)} disabled={disabled} data-testid="heat-open">
        {t('heatDialog.title')}
      </Button>
      {open && <HeatDialog workspaceId={workspaceId} datasetId={datasetId} onClose={() => setOpen(false)} />}
    </>
  );
}
