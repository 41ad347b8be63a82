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

// The status of an external coding agent on this machine.
export interface AgentStatus {
  kind: string;
  label: string;
  package?: string;
  path?: string;
  ready: boolean;
  via_npx?: boolean;
  installable?: boolean;
  detail?: string;
}

// A private cell and a private column of the local store.
export interface LocalCell {
  row_key: string;
  column_key: string;
  value: unknown;
  status: string;
  source: string;
}
export interface LocalColumn {
  key: string;
  label: string;
  value_type: string;
  local_only: boolean;
}

// The own-key settings of one turn.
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

// A board row handed to the companion tool's export and import.
export interface BoardRowInput {
  row_key: string;
  cells: Record<string, unknown>;
}

export interface SocialNetworkSummary {
  people: number;
  checked: number;
  blocked: number;
}
export interface SocialImportSummary {
  lines: number;
  skipped: number;
  unmatched: number;
  rows: number;
  networks: Record<string, SocialNetworkSummary>;
}

// Chats in the three turn modes and the local data; a chat's events arrive as the window event
// chatEventName(threadId).
export const Chat = service<{
  OpenChat(
    threadId: string,
    datasetId: string,
    agent: string,
    authToken: string,
    apiBase: string,
    userInstructions: string,
    vkAccessToken: string,
  ): void;
  SendTurn(threadId: string, text: string, authToken: string): void;
  CancelTurn(threadId: string): void;
  AnswerPermission(threadId: string, requestId: string, optionId: string): void;
  CloseChat(threadId: string): void;
  ListAgents(): AgentStatus[];
  InstallAgent(agent: string): string;
  LocalCells(datasetId: string): LocalCell[];
  LocalColumns(datasetId: string): LocalColumn[];
  DeleteLocalColumn(datasetId: string, columnKey: string): void;
  OpenLocalTools(
    threadId: string,
    datasetId: string,
    apiBase: string,
    agentBase: string,
    authToken: string,
    vkAccessToken: string,
  ): boolean;
  SetLocalToken(threadId: string, authToken: string): void;
  CancelLocalTools(threadId: string): void;
  CloseLocalTools(threadId: string): void;
  OpenLocalAgent(threadId: string, datasetId: string, apiBase: string, authToken: string, vkAccessToken: string): void;
  StartLocalTurn(threadId: string, text: string, authToken: string, choice: LocalChoice): void;
  FollowLocalTurn(
    threadId: string,
    turnId: string,
    authToken: string,
    choice: LocalChoice,
  ): 'local' | 'server' | 'done';
  CancelLocalTurn(threadId: string): void;
  CloseLocalAgent(threadId: string): void;
  ExportSocialInput(boardName: string, rows: BoardRowInput[]): string;
  ImportSocialResults(datasetId: string, rows: BoardRowInput[]): SocialImportSummary | null;
}>('ChatService');
