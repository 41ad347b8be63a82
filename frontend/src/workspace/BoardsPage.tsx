// The boards of the current workspace and what can be done with them.
import { useI18n } from '../i18n/I18n';
import type { Route } from '../routing/route';
import { useSession } from '../session/SessionProvider';
import { useFeedback } from '../ui/Feedback';
import { canEdit, isAdmin, type Account } from './accounts';
import { BOARD_NAME_MAX, moveTargets, workspaceApi, type BoardSummary } from './api';
import { BoardTools } from './BoardTools';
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
        {editor && (
          <button className="primary" onClick={create} disabled={action.busy}>
            {t('boards.create')}
          </button>
        )}
        {editor && account.type === 'team' && (
          <button onClick={moveIn} disabled={action.busy}>
            {t('boards.moveIn')}
          </button>
        )}
      </header>
      {boards === undefined ? (
        <p>{t('common.loading')}</p>
      ) : boards.length === 0 ? (
        <p className="boards__empty">{t('boards.empty')}</p>
      ) : (
        <ul className="boards__list">
          {boards.map((b) => (
            <li key={b.id} className="board-card" data-testid="board-card">
              <button className="board-card__name link" onClick={() => open(b.id)}>
                {b.name || t('boards.untitled')}
              </button>
              {b.source_kind === 'website_forms' && <span className="tag">{t('boards.formBoard')}</span>}
              {editor && (
                <span className="board-card__actions">
                  <button onClick={() => rename(b.id)} disabled={action.busy}>
                    {t('boards.rename')}
                  </button>
                  <button onClick={() => move(b.id)} disabled={action.busy}>
                    {t('boards.move')}
                  </button>
                  <BoardTools board={b.id} workspace={workspace} action={action} />
                  {isAdmin(account) && (
                    <button onClick={() => remove(b)} disabled={action.busy} className="danger">
                      {t('boards.delete')}
                    </button>
                  )}
                </span>
              )}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

