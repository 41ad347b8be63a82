// The server calls of the lead table.
import type { Request } from '../api/request';
import type { Board, Column, SavedView, ViewSpec } from './model';

const ds = (id: string) => `/datasets/${encodeURIComponent(id)}`;

export const tableApi = (request: Request) => ({
  board: (id: string) => request<Board>('GET', ds(id)),
  boardsOfChat: (chat: string) => request<Board[]>('GET', `/datasets?session_id=${encodeURIComponent(chat)}`),
  views: (id: string) => request<SavedView[]>('GET', `${ds(id)}/views`),
  createView: (id: string, name: string, spec: ViewSpec) => request<SavedView>('POST', `${ds(id)}/views`, { body: { name, spec } }),
  updateView: (id: string, view: string, body: { name?: string; spec?: ViewSpec }) =>
    request<SavedView>('PUT', `${ds(id)}/views/${encodeURIComponent(view)}`, { body }),
  deleteView: (id: string, view: string) => request<void>('DELETE', `${ds(id)}/views/${encodeURIComponent(view)}`),
  renameColumn: (id: string, column: string, label: string) =>
    request<Column>('PATCH', `${ds(id)}/columns/${encodeURIComponent(column)}`, { body: { label } }),
  deleteColumn: (id: string, column: string) => request<void>('DELETE', `${ds(id)}/columns/${encodeURIComponent(column)}`),
  deleteRows: (id: string, rowIds: string[]) => request<{ deleted?: number }>('POST', `${ds(id)}/rows/delete`, { body: { row_ids: rowIds } }),
});

export type TableApi = ReturnType<typeof tableApi>;
