// Typed handles of the desktop services the frame uses.
import { service } from './bridge';
import type { AgentLinkStatus, GrelkinState } from './settings/logic';
import type { UpdateState } from './update/notice';

export const Shell = service<{
  StartOAuth(): number;
  CancelOAuth(): void;
  OpenURL(url: string): void;
  RevealFile(path: string): void;
  SaveCompanyImportExample(language: string): boolean;
  LoginVK(clientId: string): { access_token: string; expires_in: string; user_id: string };
  CloseVKLogin(): void;
}>('ShellService');

// Entries that hold credentials, kept in the operating system's credential store.
export const Credentials = service<{
  Get(name: string): string;
  Set(name: string, value: string): void;
  Delete(name: string): void;
}>('CredentialService');

// The desktop's updater (state record, install, restart).
export const Update = service<{
  State(): UpdateState;
  Install(): void;
  Restart(): void;
}>('UpdateService');

// Claude Code and Codex connected to the Kelpwing server, and the companion tool grelkin; the
// window event "agentlink" says that the grelkin state changed.
export const AgentLink = service<{
  AgentStatuses(): AgentLinkStatus[];
  ConnectAgent(kind: string, apiBase: string, token: string, workspace: string): string[];
  Grelkin(): GrelkinState;
  RetryGrelkin(): void;
}>('AgentLinkService');
