// An open board: for editors the assistant panel beside the board's lead table, for viewers the
// table alone, read-only. The panel collapses to a bar; its divider drags its width (the Left and
// Right keys move it by 24 pixels).
import { useQueryClient } from '@tanstack/react-query';
import { useEffect, useRef, useState, type KeyboardEvent, type PointerEvent } from 'react';
import { useAssistantSettings } from '../device/settingsStore';
import { useI18n } from '../i18n/I18n';
import { ChatPanel, usePanelLayout } from '../chat/ChatPanel';
import { useChatController } from '../chat/useChatController';
import { LeadTable } from '../table/LeadTable';
import { Button } from '../ui';
import '../chat/chat.css';

export interface BoardScreenProps {
  workspaceId: string;
  datasetId: string;
  canEdit: boolean;
  /** A board that a website form fills. */
  formBoard: boolean;
}

const WIDTH_MIN = 280;
const WIDTH_MAX = 720;
const KEY_STEP = 24;
const clamp = (w: number) => Math.min(WIDTH_MAX, Math.max(WIDTH_MIN, Math.round(w)));

export default function BoardScreen(props: BoardScreenProps) {
  if (!props.canEdit) {
    return (
      <div className="board-screen" data-testid="board-screen">
        <div className="board-screen__table">
          <LeadTable workspaceId={props.workspaceId} datasetId={props.datasetId} canEdit={false} />
        </div>
      </div>
    );
  }
  return <EditorBoard {...props} />;
}

function EditorBoard({ workspaceId, datasetId, formBoard }: BoardScreenProps) {
  const { t } = useI18n();
  const queries = useQueryClient();
  const [, update] = useAssistantSettings();
  const setOpenRef = useRef<(v: boolean) => void>(() => {});
  // Raised after every finished turn: the table loads the board again.
  const [refreshKey, setRefreshKey] = useState(0);
  const { controller, state, settings } = useChatController(workspaceId, datasetId, {
    // After a turn the board and the board list are read again.
    boardChanged: () => {
      setRefreshKey((k) => k + 1);
      void queries.invalidateQueries({ queryKey: ['boards'] });
    },
    openPanel: () => setOpenRef.current(true),
  });
  const { open, setOpen } = usePanelLayout(settings, update);
  useEffect(() => {
    setOpenRef.current = setOpen;
  });
  const [dragWidth, setDragWidth] = useState<number | null>(null);
  const width = dragWidth ?? settings.chatWidth;
  const drag = useRef<{ x: number; w: number } | null>(null);

  const onPointerDown = (e: PointerEvent<HTMLDivElement>) => {
    drag.current = { x: e.clientX, w: width };
    e.currentTarget.setPointerCapture(e.pointerId);
  };
  const onPointerMove = (e: PointerEvent<HTMLDivElement>) => {
    if (drag.current) setDragWidth(clamp(drag.current.w + e.clientX - drag.current.x));
  };
  const onPointerUp = () => {
    if (!drag.current) return;
    drag.current = null;
    if (dragWidth !== null) update({ chatWidth: dragWidth });
    setDragWidth(null);
  };
  const onKey = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key !== 'ArrowLeft' && e.key !== 'ArrowRight') return;
    e.preventDefault();
    update({ chatWidth: clamp(width + (e.key === 'ArrowRight' ? KEY_STEP : -KEY_STEP)) });
  };

  return (
    <div className="board-screen" data-testid="board-screen">
      {open ? (
        <>
          <div className="board-screen__chat" style={{ width }}>
            <ChatPanel
              controller={controller}
              state={state}
              workspaceId={workspaceId}
              serverMode={settings.chatMode === 'server'}
              formBoard={formBoard}
              onCollapse={() => setOpen(false)}
            />
          </div>
          <div
            className="board-screen__divider"
            role="separator"
            aria-orientation="vertical"
            aria-label={t('chat.resize')}
            aria-valuemin={WIDTH_MIN}
            aria-valuemax={WIDTH_MAX}
            aria-valuenow={width}
            tabIndex={0}
            data-testid="chat-divider"
            onPointerDown={onPointerDown}
            onPointerMove={onPointerMove}
            onPointerUp={onPointerUp}
            onPointerCancel={onPointerUp}
            onKeyDown={onKey}
          />
        </>
      ) : (
        <div className="board-screen__bar">
          <Button size="sm" onClick={() => setOpen(true)} data-testid="chat-expand">
            {t('chat.expand')}
          </Button>
        </div>
      )}
      <div className="board-screen__table">
        <LeadTable workspaceId={workspaceId} datasetId={datasetId} chatId={state.threadId ?? undefined} canEdit refreshKey={refreshKey} />
      </div>
    </div>
  );
}
