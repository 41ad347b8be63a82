// The external programs a chat in "acp" mode drives (Claude Code and Codex through their ACP
// adapters): their readiness on this machine and their installation.
import { service } from '../bridge';

/** An agent's readiness as the chat service reports it. */
export interface AcpStatus {
  kind: string;
  label: string;
  path: string;
  ready: boolean;
  installable: boolean;
  detail: string;
}

export const ChatAgents = service<{
  ListAgents(): unknown;
  InstallAgent(kind: string): string;
}>('ChatService');

const str = (v: unknown, max: number) => (typeof v === 'string' ? v.slice(0, max) : '');

export function parseAcpStatuses(value: unknown): AcpStatus[] {
  if (!Array.isArray(value)) return [];
  return value
    .slice(0, 16)
    .filter((s): s is Record<string, unknown> => typeof s === 'object' && s !== null && !Array.isArray(s))
    .map((s) => ({
      kind: str(s.kind, 64),
      label: str(s.label, 200) || str(s.kind, 64),
      path: str(s.path, 4096),
      ready: s.ready === true,
      installable: s.installable === true,
      detail: str(s.detail, 2000),
    }))
    .filter((s) => s.kind !== '');
}

/** Whether the row offers an install button: installable and not found on the machine. */
export const canInstall = (s: AcpStatus) => s.installable && s.path === '';
