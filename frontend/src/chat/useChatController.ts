// The panel's controller for one board of one user, made once and ended with the panel.
import { useQueryClient } from '@tanstack/react-query';
import { useEffect, useMemo, useRef, useSyncExternalStore } from 'react';
import { fetchAccess } from '../assistant/access';
import { sessionSecrets } from '../assistant/secrets';
import { onEvent } from '../bridge';
import { agentBase, apiBase } from '../config';
import { assistantSettings, useAssistantSettings } from '../device/settingsStore';
import { useI18n } from '../i18n/I18n';
import { Chat } from '../services';
import { useSession } from '../session/SessionProvider';
import { onNewBuildReload } from '../staleChunk';
import { ChatController } from './controller';
import { loadTransport } from './loadTransport';

export function useChatController(workspaceId: string, datasetId: string, hooks: { boardChanged: () => void; openPanel: () => void }) {
  const { t, locale } = useI18n();
  const { request, session, user } = useSession();
  const queries = useQueryClient();
  const [settings] = useAssistantSettings();

  const controller = useMemo(
    () =>
      new ChatController({
        request,
        token: () => session.validToken(),
        t,
        locale: () => locale,
        workspaceId,
        datasetId,
        userId: user?.id ?? '',
        settings: assistantSettings,
        secrets: sessionSecrets,
        refreshAccess: () =>
          queries.fetchQuery({ queryKey: ['access', workspaceId], queryFn: () => fetchAccess(request, workspaceId), staleTime: 0 }),
        boardChanged: hooks.boardChanged,
        openPanel: hooks.openPanel,
        loadTransport,
        transportDeps: { apiBase: apiBase(), agentBase: agentBase(), chat: Chat, on: onEvent },
        installAgent: (agent) => Chat.InstallAgent(agent),
        storage: typeof sessionStorage === 'undefined' ? undefined : sessionStorage,
      }),
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the language and hooks arrive through update()
    [request, session, user?.id, workspaceId, datasetId, queries],
  );

  // The controller is made once per board; later renders hand it the newest language and hooks.
  useEffect(() => {
    controller.update({ t, locale: () => locale, boardChanged: hooks.boardChanged, openPanel: hooks.openPanel });
  });

  useEffect(() => {
    void controller.start();
    const stopDraft = onNewBuildReload(() => controller.saveDraft());
    return () => {
      stopDraft();
      controller.destroy();
    };
  }, [controller]);

  // A change of chat mode or model mode closes the transport.
  const mode = `${settings.chatMode}/${settings.llmMode}`;
  const lastMode = useRef(mode);
  useEffect(() => {
    if (lastMode.current === mode) return;
    lastMode.current = mode;
    controller.modeChanged();
  }, [mode, controller]);

  const state = useSyncExternalStore(controller.subscribe, controller.getState, controller.getState);
  return { controller, state, settings };
}
