// The boards of the current workspace and what can be done with them.
import { useState } from 'react';
import { useI18n } from '../i18n/I18n';
import type { Route } from '../routing/route';
import { useSession } from '../session/SessionProvider';
import { Button } from '../ui/Button';
import { useFeedback } from '../ui/Feedback';
import { RowMenu, type RowMenuItem } from '../ui/Menu';
import { Badge, EmptyState, Skeleton } from '../ui/Surface';
import { canEdit, isAdmin, type Account } from './accounts';
import { BOARD_NAME_MAX, moveTargets, workspaceApi, type BoardSummary } from './api';
import { changedWhen, rowsText, useNow } from './boardMeta';
import { ImportDialog, useBoardTools } from './BoardTools';
import type { useAction } from './useAction';

interface Props {
  accounts: Account[];
  account: Account;
  workspace: string;
  boards: BoardSummary[] | undefined;
  action: ReturnType<typeof useAction>;
  navigate: (route: Route) => void;
}

export function BoardsPage({ accounts, account, workspace, boards, action, navigate }: Props) {
  const { t } = useI18n();
  const { request } = useSession();
  const { prompt, confirm, toast } = useFeedback();
  const api = workspaceApi(request);
  const editor = canEdit(account);
  const validName = (v: string) =>
    v.trim() === '' ? t('boards.nameRequired') : v.trim().length > BOARD_NAME_MAX ? t('boards.nameTooLong') : null;
  const open = (board: string) => navigate({ kind: 'workspace', workspace, tab: 'boards', board });
  const now = useNow();

  const create = () =>
    prompt({
      title: t('boards.createPrompt'),
      validate: validName,
      submit: (name) =>
        action.guarded(async () => {
          const board = await api.createBoard(workspace, name);
          await action.refresh(); // the list knows the board before it opens
          open(board.id);
        }),
    });

  // From the empty list: a new board, then its CSV import at once.
  const [importInto, setImportInto] = useState<string | null>(null);
  const createAndImport = () =>
    prompt({
      title: t('boards.createPrompt'),
      validate: validName,
      action: t('boards.createAndImportSubmit'),
      submit: (name) =>
        action.guarded(async () => {
          const board = await api.createBoard(workspace, name);
          await action.refresh();
          setImportInto(board.id);
        }),
    });

  const rename = (id: string) =>
    action.run(async () => {
      const board = await api.board(id);
      prompt({
        title: t('boards.renamePrompt'),
        initial: board.name,
        validate: validName,
        submit: (name) => action.guarded(async () => void (await api.renameBoard(id, name, board.version))),
      });
    });

  const move = (id: string) => {
    const choices = moveTargets(accounts, account, workspace);
    if (!choices.length) return toast(t('boards.noTargets'));
    prompt({
      title: t('boards.movePrompt'),
      choices,
      submit: (target) =>
        action.guarded(async () => {
          const board = await api.board(id);
          await api.moveBoard(id, target, board.version);
          navigate({ kind: 'workspace', workspace: target, tab: 'boards' });
        }),
    });
  };

  const moveIn = () =>
    action.run(async () => {
      const personal = accounts.find((a) => a.type === 'personal');
      const lists = await Promise.all((personal?.workspaces ?? []).map(async (w) => ({ w, boards: await api.boards(w.id) })));
      const choices = lists.flatMap(({ w, boards }) =>
        boards.map((b) => ({ value: b.id, label: `${w.name} / ${b.name || t('boards.untitled')}` })),
      );
      if (!choices.length) return toast(t('boards.noTargets'));
      prompt({
        title: t('boards.moveInPrompt'),
        choices,
        submit: (id) =>
          action.guarded(async () => {
            const board = await api.board(id);
            await api.moveBoard(id, workspace, board.version);
          }),
      });
    });

  const remove = (board: BoardSummary) =>
    confirm(
      t(account.type === 'team' ? 'boards.deleteTeamConfirm' : 'boards.deleteConfirm', { name: board.name || t('boards.untitled') }),
      () => action.guarded(() => api.deleteBoard(board.id)),
      { action: t('common.delete'), danger: true },
    );

  return (
    <section className="boards" data-testid="boards-page">
      <header className="boards__head">
        <h2>{t('boards.title')}</h2>
        <span className="boards__spacer" />
        {editor && account.type === 'team' && (
          <Button onClick={moveIn} disabled={action.busy}>
            {t('boards.moveIn')}
          </Button>
        )}
        {editor && (
          <Button kind="primary" onClick={create} disabled={action.busy}>
            {t('boards.create')}
          </Button>
        )}
      </header>
      {boards === undefined ? (
        <div className="boards__list" aria-busy="true">
          {[0, 1, 2].map((i) => (
            <Skeleton key={i} height={56} label={i === 0 ? t('common.loading') : undefined} />
          ))}
        </div>
      ) : boards.length === 0 ? (
        <EmptyState
          testId="boards-empty"
          title={t('boards.empty')}
          text={editor ? t('boards.emptyHint') : t('boards.emptyViewer')}
          actions={
            editor && (
              <>
                <Button kind="primary" onClick={create} disabled={action.busy}>
                  {t('boards.create')}
                </Button>
                <Button onClick={createAndImport} disabled={action.busy}>
                  {t('boards.createAndImport')}
                </Button>
              </>
            )
          }
        />
      ) : (
        <ul className="boards__list">
          {boards.map((b) => (
            <BoardRow
              key={b.id}
              board={b}
              workspace={workspace}
              action={action}
              editor={editor}
              admin={isAdmin(account)}
              now={now}
              open={() => open(b.id)}
              rename={() => rename(b.id)}
              move={() => move(b.id)}
              remove={() => remove(b)}
            />
          ))}
        </ul>
      )}
      {importInto && <ImportDialog board={importInto} action={action} close={() => setImportInto(null)} />}
    </section>
  );
}

interface RowProps {
  board: BoardSummary;
  workspace: string;
  action: ReturnType<typeof useAction>;
  editor: boolean;
  admin: boolean;
  now: number;
  open(): void;
  rename(): void;
  move(): void;
  remove(): void;
}

// One board: its name opens it (the row's one action in sight); the rest is in the "⋯" menu.
function BoardRow({ board, workspace, action, editor, admin, now, open, rename, move, remove }: RowProps) {
  const { t, locale } = useI18n();
  const tools = useBoardTools(board.id, workspace, action);
  const name = board.name || t('boards.untitled');
  const when = changedWhen(board.updated_at, now, locale);
  const meta = [
    board.row_count !== undefined ? rowsText(board.row_count, locale, t) : null,
    when ? t('boards.changed', { when }) : null,
  ].filter(Boolean);
  const items: RowMenuItem[] = editor
    ? [
        ...tools.items,
        { label: t('boards.rename'), onSelect: rename, disabled: action.busy, separated: true },
        { label: t('boards.move'), onSelect: move, disabled: action.busy },
        ...(admin ? [{ label: t('boards.delete'), onSelect: remove, disabled: action.busy, danger: true, separated: true }] : []),
      ]
    : [];
  return (
    <li className="board-card" data-testid="board-card">
      <div className="board-card__main">
        <button className="board-card__name" onClick={open} title={name}>
          {name}
        </button>
        {meta.length > 0 && (
          <span className="board-card__meta" data-testid="board-meta">
            {meta.join(' · ')}
          </span>
        )}
      </div>
      {board.source_kind === 'website_forms' && <Badge tone="info">{t('boards.formBoard')}</Badge>}
      <RowMenu label={t('boards.rowMenu', { name })} items={items} testId="board-menu" />
      {tools.dialog}
    </li>
  );
}
