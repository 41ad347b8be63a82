// The user's text for a failed action: the server's own code when the catalogue has a text for
// it, else by kind and status.
import type { T } from '../i18n/I18n';
import type { MessageKey } from '../i18n/messages';
import { SessionError } from '../session/session';
import { ApiError } from './request';

// Server codes with a text of their own.
const CODES = new Set([
  'invitation_mail_not_configured', 'invitation_already_pending', 'invitation_rate_limited', 'dataset_version_conflict',
  'dataset_has_active_form', 'dataset_has_form', 'dataset_same_workspace', 'organization_has_members',
  'organization_has_boards', 'organization_has_forms', 'organization_has_chats', 'workspace_last', 'workspace_has_boards',
  'workspace_has_forms', 'workspace_has_chats', 'workspace_has_profile', 'icp_missing',
]);

const BY_STATUS: Record<number, MessageKey> = {
  422: 'errors.unprocessable',
  403: 'errors.forbidden',
  429: 'errors.quota',
  409: 'errors.conflict',
  410: 'errors.gone',
  404: 'errors.notFound',
};

/** A failure whose message is already the user's text (a screen's own wording of what failed). */
export class UserError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'UserError';
  }
}

export function errorText(e: unknown, t: T): string {
  if (e instanceof SessionError || e instanceof UserError) return e.message;
  if (e instanceof ApiError) {
    if (e.kind === 'unreachable') return t('errors.unreachable');
    if (e.kind === 'invalid') return t('errors.invalid');
    if (e.code && CODES.has(e.code)) return t(`errors.${e.code}` as MessageKey);
    const key = BY_STATUS[e.status];
    if (key) return t(key);
  }
  return t('errors.unknown');
}
