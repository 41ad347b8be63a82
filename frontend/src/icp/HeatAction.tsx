// The board's "Теплота лидов" action: a button that opens the warmth dialog, and the dialog's
// return after the profile was filled for this board (it opens again by itself).
import { useState } from 'react';
import { useI18n } from '../i18n/I18n';
import { Button } from '../ui/Button';
import { HeatDialog } from './HeatDialog';
import { useReopenHeatDialog } from './heatFlow';

export function HeatAction({ workspaceId, datasetId, disabled }: { workspaceId: string; datasetId: string; disabled?: boolean }) {
  const { t } = useI18n();
  const [open, setOpen] = useState(false);
  useReopenHeatDialog(datasetId, () => setOpen(true));
  return (
    <>
      <Button onClick={() => setOpen(true)} disabled={disabled} data-testid="heat-open">
        {t('heatDialog.title')}
      </Button>
      {open && <HeatDialog workspaceId={workspaceId} datasetId={datasetId} onClose={() => setOpen(false)} />}
    </>
  );
}
