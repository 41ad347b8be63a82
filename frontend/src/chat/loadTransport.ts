// Loads the transport a chat needs, each as its own piece of the application. A piece missing
// after an update reloads the page once per build, like the lazily loaded screens.
import { onChunkFailure, reloadForNewBuild, BUILD_ID } from '../staleChunk';
import type { TransportFactory, TransportKind } from './transport';

const loaders: Record<TransportKind, () => Promise<TransportFactory>> = {
  server: () => import('./serverTransport').then((m) => m.serverTransport),
  local: () => import('./localTransport').then((m) => m.localTransport),
  agent: () => import('./agentTransport').then((m) => m.agentTransport),
};

export function loadTransport(kind: TransportKind): Promise<TransportFactory> {
  return loaders[kind]().catch((e) => onChunkFailure(e, { storage: sessionStorage, reload: reloadForNewBuild, build: BUILD_ID }));
}
