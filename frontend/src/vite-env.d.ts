/// <reference types="vite/client" />
interface ImportMetaEnv {
  readonly VITE_KELPWING_API_URL?: string;
  readonly VITE_KELPWING_VK_CLIENT_ID?: string;
  readonly VITE_KELPWING_CONNECT_APPS_DOCS_URL?: string;
}
