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

/** Own-key settings of one turn, as the desktop takes them. */
export interface LocalChoice {
  model: string;
  reasoning_effort: string;
  instructions: string;
  key: string;
  gateway: string;
  proxy: string;
  proxy_user: string;
  proxy_password: string;
}

/** Readiness of an external agent on this machine. */
export interface AgentStatus {
  kind: string;
  label?: string;
  installed?: boolean;
  installable?: boolean;
  [field: string]: unknown;
}

// The desktop's chats in the three turn modes, and the local store of private columns.
export const Chat = service<{
  OpenChat(threadId: string, boardId: string, agent: string, token: string, apiBase: string, instructions: string, vkToken: string): void;
  SendTurn(threadId: string, text: string, token: string): void;
  CancelTurn(threadId: string): void;
  AnswerPermission(threadId: string, requestId: string, optionId: string): void;
  CloseChat(threadId: string): void;
  ListAgents(): AgentStatus[];
  InstallAgent(agent: string): string;
  LocalCells(boardId: string): unknown[];
  LocalColumns(boardId: string): unknown[];
  DeleteLocalColumn(boardId: string, columnKey: string): void;
  OpenLocalTools(threadId: string, boardId: string, apiBase: string, agentBase: string, token: string, vkToken: string): boolean;
  SetLocalToken(threadId: string, token: string): void;
  CancelLocalTools(threadId: string): void;
  CloseLocalTools(threadId: string): void;
  OpenLocalAgent(threadId: string, boardId: string, apiBase: string, token: string, vkToken: string): void;
  StartLocalTurn(threadId: string, text: string, token: string, choice: LocalChoice): void;
  FollowLocalTurn(threadId: string, turnId: string, token: string, choice: LocalChoice): string;
  CancelLocalTurn(threadId: string): void;
  CloseLocalAgent(threadId: string): void;
  ExportSocialInput(boardName: string, rows: unknown[]): string;
  ImportSocialResults(boardId: string, rows: unknown[]): unknown;
}>('ChatService');
