// Where the token pair lives: in the desktop program the OS credential store (through
// CredentialService); in a plain browser only the memory of this page, never storage in the clear.
import { hasDesktop } from '../bridge';
import { Credentials } from '../services';
import { parseTokens, type TokenStore, type Tokens } from './session';

export const TOKENS_KEY = 'kelpwing.auth_tokens';

export function memoryStore(): TokenStore {
  let held: Tokens | null = null;
  return {
    load: async () => held,
    save: async (t) => {
      held = t;
    },
  };
}

/**
 * The credential store of the desktop program. When it fails (no keyring running), the pair is
 * kept in memory for this window and `onUnavailable` gets the service's message once.
 */
export function credentialStore(onUnavailable: (message: string) => void): TokenStore {
  const memory = memoryStore();
  let warned = false;
  const fallback = (e: unknown) => {
    if (!warned) {
      warned = true;
      onUnavailable(e instanceof Error ? e.message : String(e));
    }
  };
  return {
    async load() {
      try {
        const text = await Credentials.Get(TOKENS_KEY);
        return text ? parseTokens(JSON.parse(text)) : null;
      } catch (e) {
        fallback(e);
        return memory.load();
      }
    },
    async save(t) {
      await memory.save(t);
      try {
        if (t) await Credentials.Set(TOKENS_KEY, JSON.stringify(t));
        else await Credentials.Delete(TOKENS_KEY);
      } catch (e) {
        fallback(e);
      }
    },
  };
}

export const defaultTokenStore = (onUnavailable: (message: string) => void): TokenStore =>
  hasDesktop() ? credentialStore(onUnavailable) : memoryStore();
