// Typed handles of the desktop services the frame uses.
import { service } from './bridge';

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
