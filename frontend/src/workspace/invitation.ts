// A team invitation: kept from the address's fragment ("#invite=…") until the user is signed in,
// then offered once the accounts are known.
import { useEffect, useRef } from 'react';
import { useI18n } from '../i18n/I18n';
import { useFeedback } from '../ui/Feedback';
import type { Account } from './accounts';
import type { workspaceApi } from './api';
import type { useAction } from './useAction';

export const INVITATION_KEY = 'kelpwing.pending_invitation';
const TOKEN = /^[A-Za-z0-9_-]{32,128}$/;

/** The fragment without a valid `invite` parameter, and that token; a fragment without one stays. */
export function takeInvitation(hash: string): { token: string | null; rest: string } {
  const params = new URLSearchParams(hash.replace(/^#/, ''));
  const token = params.get('invite');
  if (!token || !TOKEN.test(token)) return { token: null, rest: hash };
  params.delete('invite');
  const rest = params.toString();
  return { token, rest: rest ? `#${rest}` : '' };
}

/** Moves an invitation in the address into session storage; runs at start and on hash changes. */
export function keepInvitationFromAddress() {
  const { token, rest } = takeInvitation(location.hash);
  if (!token) return;
  try {
    sessionStorage.setItem(INVITATION_KEY, token);
  } catch {
    // without storage the invitation is lost; the link can be opened again
  }
  history.replaceState(history.state, '', location.pathname + location.search + rest);
}

export const pendingInvitation = () => {
  try {
    return sessionStorage.getItem(INVITATION_KEY);
  } catch {
    return null;
  }
};

export function usePendingInvitation(
  accounts: Account[] | undefined,
  api: ReturnType<typeof workspaceApi>,
  action: ReturnType<typeof useAction>,
  open: (workspace: string) => void,
) {
  const { t } = useI18n();
  const { confirm } = useFeedback();
  const started = useRef(false);
  useEffect(() => {
    const token = pendingInvitation();
    if (!accounts || !token || started.current) return;
    started.current = true;
    const clear = () => sessionStorage.removeItem(INVITATION_KEY);
    action.run(async () => {
      const preview = await api.previewInvitation(token).catch((e) => {
        clear();
        throw e;
      });
      confirm(t('team.invitation', { name: preview.organization_name ?? preview.organization_id }), () =>
        action.guarded(async () => {
          const { organization_id } = await api.acceptInvitation(token);
          clear();
          const fresh = await api.accounts();
          const ws = fresh.find((a) => a.id === organization_id)?.workspaces[0];
          if (ws) open(ws.id);
        }),
      );
    });
  }, [accounts, api, action, confirm, open, t]);
}
