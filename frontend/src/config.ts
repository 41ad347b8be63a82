// Where the page finds the Kelpwing server. The desktop program serves /config.js, which sets
// `window.__KELPWING_CONFIG__` (its `apiUrl` from KELPWING_API_URL when given); without it the
// build's default stands.

declare global {
  interface Window {
    __KELPWING_CONFIG__?: { apiUrl?: unknown; vkClientId?: unknown; connectAppsDocsUrl?: unknown };
  }
}

const BUILD_API_URL: string = import.meta.env.VITE_KELPWING_API_URL || 'http://127.0.0.1:8001';

/** The VK application id of this build; empty hides the VK login. */
export const VK_CLIENT_ID: string = import.meta.env.VITE_KELPWING_VK_CLIENT_ID || '';

const configured = (v: unknown) => (typeof v === 'string' && v.trim() !== '' ? v.trim() : '');

/** The VK application id: the host page's setting, else the build's. */
export function vkClientId(config = globalThis.window?.__KELPWING_CONFIG__): string {
  return configured(config?.vkClientId) || VK_CLIENT_ID;
}

const BUILD_DOCS_URL: string = import.meta.env.VITE_KELPWING_CONNECT_APPS_DOCS_URL || 'https://kelpwing.ru/docs/connected-apps';

/** The maker's page on connecting applications to the account (opened in the system browser). */
export function connectAppsDocsUrl(config = globalThis.window?.__KELPWING_CONFIG__): string {
  const url = configured(config?.connectAppsDocsUrl);
  return /^https?:\/\//.test(url) ? url : BUILD_DOCS_URL;
}

/** The API base without trailing "/" characters. */
export function apiBase(config: { apiUrl?: unknown } | undefined = globalThis.window?.__KELPWING_CONFIG__): string {
  const configured = typeof config?.apiUrl === 'string' && config.apiUrl.trim() !== '' ? config.apiUrl.trim() : BUILD_API_URL;
  return configured.replace(/\/+$/, '');
}

export const agentBase = () => `${apiBase()}/agent`;
export const modelProxyBase = () => `${apiBase()}/llm/v1`;
