// Saved views of a board's lead table: list, create, update (name and/or spec), delete; and the
// "view" event that asks every open table of the board to show a view (the assistant's tools).
import type { FastifyInstance } from 'fastify';
import { z } from 'zod/v4';
import { requireEditor } from './accounts.ts';
import { notFound, parseBody } from './http.ts';
import type { State } from './state.ts';

const MAX_VIEWS = 200;

export const viewSpec = z.object({
  filters: z.array(z.object({ column_key: z.string().max(200), op: z.string().max(40), value: z.unknown().optional() })).max(50).default([]),
  sort: z.array(z.object({ column_key: z.string().max(200), dir: z.enum(['asc', 'desc']) })).max(10).default([]),
  hidden_columns: z.array(z.string().max(200)).max(500).default([]),
});

const viewName = z.string().trim().min(1).max(200);

export function registerViews(app: FastifyInstance, state: State) {
  const board = (id: string) => state.dataset(id);

  app.get('/datasets/:id/views', async (req) => board((req.params as { id: string }).id).views);

  app.post('/datasets/:id/views', async (req, reply) => {
    const ds = board((req.params as { id: string }).id);
    requireEditor(state, ds.workspace_id);
    const body = parseBody(z.object({ name: viewName, spec: viewSpec }), req.body);
    if (ds.views.length >= MAX_VIEWS) ds.views.shift();
    const view = { id: state.ids.next('view'), name: body.name, spec: body.spec };
    ds.views.push(view);
    reply.code(201);
    return view;
  });

  app.put('/datasets/:id/views/:view', async (req) => {
    const { id, view } = req.params as { id: string; view: string };
    const ds = board(id);
    requireEditor(state, ds.workspace_id);
    const found = ds.views.find((v) => v.id === view);
    if (!found) throw notFound('view', 'Вид не найден.');
    const body = parseBody(z.object({ name: viewName.optional(), spec: viewSpec.optional() }), req.body);
    if (body.name !== undefined) found.name = body.name;
    if (body.spec !== undefined) found.spec = body.spec;
    return found;
  });

  app.delete('/datasets/:id/views/:view', async (req, reply) => {
    const { id, view } = req.params as { id: string; view: string };
    const ds = board(id);
    requireEditor(state, ds.workspace_id);
    if (!ds.views.some((v) => v.id === view)) throw notFound('view', 'Вид не найден.');
    ds.views = ds.views.filter((v) => v.id !== view);
    reply.code(204);
  });

  // Shows a view in every open table of the board.
  app.post('/datasets/:id/view', async (req) => {
    const ds = board((req.params as { id: string }).id);
    const { spec } = parseBody(z.object({ spec: viewSpec }), req.body);
    state.publish(ds, { type: 'view', spec });
    return { spec };
  });
}
