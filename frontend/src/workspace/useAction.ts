// One workspace action at a time: `run` refuses while another runs, shows a failure as an error
// toast (failures inside a dialog show in the dialog instead, see Feedback) and refreshes the
// lists afterwards.
import { useQueryClient } from '@tanstack/react-query';
import { useCallback, useRef, useState } from 'react';
import { errorText } from '../api/errors';
import { useI18n } from '../i18n/I18n';
import { useFeedback } from '../ui/Feedback';

export function useAction() {
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
  const { t } = useI18n();
  const { toast } = useFeedback();
  const queries = useQueryClient();

  // Wraps a step that a dialog's submit runs: marks the action busy and refreshes afterwards;
  // errors go back to the dialog.
  const guarded = useCallback(
    async (step: () => Promise<void>) => {
      if (running.current) throw new Error(t('errors.unknown'));
      running.current = true;
      setBusy(true);
      try {
        await step();
      } finally {
        running.current = false;
        setBusy(false);
        void queries.invalidateQueries();
      }
    },
    [queries, t],
  );

  // Runs a step outside a dialog; its failure becomes an error toast.
  const run = useCallback(
    (step: () => Promise<void>) => {
      guarded(step).catch((e) => toast(errorText(e, t), 'error'));
    },
    [guarded, toast, t],
  );

  // Reloads every list now (awaitable, so a step can open what it just made).
  const refresh = useCallback(() => queries.invalidateQueries(), [queries]);

  return { busy, run, guarded, refresh };
}
