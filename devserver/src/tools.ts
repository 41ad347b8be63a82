// The assistant's board tools. MCP clients reach them at /mcp and hosted turns call them
// directly; either way they change the same boards the REST paths show.
import { z } from 'zod/v4';
import { addColumnAndFill, cancelJobs, estimateWork, jobView, startDiscovery, startFill } from './datasets.ts';
import { ApiError } from './http.ts';
import { operations } from './operations.ts';
import { datasetView, pendingCell, type Dataset, type State } from './state.ts';

export interface ToolContext {
  state: State;
  chatId: string | null; // the chat bound by the request's header
}

export interface ToolResult {
  text: string;
  isError?: boolean;
}

export interface BoardTool {
  name: string;
  title: string; // progress text shown while it runs
  description: string;
  input: z.ZodObject;
  run(ctx: ToolContext, args: Record<string, unknown>): ToolResult;
}

const datasetId = z.string().optional().describe('ID доски; по умолчанию доска этого чата');

// The board a tool works on: the one named, else the chat's board.
function board(ctx: ToolContext, id: unknown): Dataset {
  if (typeof id === 'string' && id) return ctx.state.dataset(id);
  const chat = ctx.chatId ? ctx.state.chats.get(ctx.chatId) : undefined;
  if (chat?.dataset_id) return ctx.state.dataset(chat.dataset_id);
  const own = [...ctx.state.datasets.values()].filter((d) => ctx.chatId && d.session_id === ctx.chatId).at(-1);
  if (own) return own;
  throw new ApiError(422, 'dataset_required', 'Укажите dataset_id: у этого чата ещё нет доски.');
}

const json = (v: unknown) => JSON.stringify(v);

const tools: BoardTool[] = [
  {
    name: 'read_board', title: 'Читаю доску',
    description: 'Прочитать доску: колонки и строки (с offset и limit).',
    input: z.object({ dataset_id: datasetId, offset: z.number().int().min(0).default(0), limit: z.number().int().min(1).max(200).default(20) }),
    run(ctx, a) {
      const view = datasetView(board(ctx, a.dataset_id));
      const offset = a.offset as number;
      return { text: json({ ...view, total_rows: view.rows.length, rows: view.rows.slice(offset, offset + (a.limit as number)) }) };
    },
  },
  {
    name: 'search_companies', title: 'Ищу компании',
    description: 'Найти компании (2ГИС и ФНС) и добавить их на доску; поиск идёт в фоне.',
    input: z.object({
      query: z.string().min(1).max(500), region: z.string().max(200).optional(),
      limit: z.number().int().min(1).max(100).default(10), dataset_id: datasetId,
    }),
    run(ctx, a) {
      let ds: Dataset;
      try {
        ds = board(ctx, a.dataset_id);
      } catch (e) {
        if (!(e instanceof ApiError) || e.code !== 'dataset_required' || !ctx.chatId) throw e;
        ds = ctx.state.createDataset({ name: String(a.query), session_id: ctx.chatId, source: { kind: 'discovery', query: a.query } });
        for (const key of ['company_name', 'inn', 'city', 'site']) ctx.state.addColumn(ds, key, {}, undefined);
        const chat = ctx.state.chats.get(ctx.chatId);
        if (chat) chat.dataset_id = ds.id;
      }
      const job = startDiscovery(ctx.state, ds, { query: String(a.query), region: a.region as string | undefined, limit: a.limit as number });
      return { text: json({ dataset_id: ds.id, job: jobView(job) }) };
    },
  },
  {
    name: 'add_column', title: 'Добавляю колонку',
    description: 'Добавить на доску колонку обогащения и начать её заполнение.',
    input: z.object({
      operation_key: z.string(), label: z.string().max(200).optional(), dataset_id: datasetId,
      params: z.record(z.string(), z.unknown()).optional(),
    }),
    run(ctx, a) {
      const ds = board(ctx, a.dataset_id);
      const col = addColumnAndFill(ctx.state, ds, String(a.operation_key), (a.params as Record<string, unknown>) ?? {}, a.label as string | undefined, []);
      return { text: json({ dataset_id: ds.id, column: { id: col.id, key: col.key, label: col.label } }) };
    },
  },
  {
    name: 'fill_column', title: 'Заполняю колонку',
    description: 'Заполнить колонку заново (все строки или перечисленные).',
    input: z.object({ column_id: z.string(), row_ids: z.array(z.string()).max(5000).optional(), dataset_id: datasetId }),
    run(ctx, a) {
      const ds = board(ctx, a.dataset_id);
      const col = ds.columns.find((c) => c.id === a.column_id || c.key === a.column_id);
      if (!col) return { text: `Колонка ${a.column_id} не найдена.`, isError: true };
      const rows = ds.rows.filter((r) => !a.row_ids || (a.row_ids as string[]).includes(r.id));
      cancelJobs(ctx.state, ds, col.id);
      for (const r of rows) r.cells[col.key] = pendingCell();
      const job = startFill(ctx.state, ds, col, rows);
      return { text: json({ dataset_id: ds.id, job: jobView(job) }) };
    },
  },
  {
    name: 'list_jobs', title: 'Смотрю задачи',
    description: 'Задачи доски (поиск, заполнение, теплота) и их прогресс.',
    input: z.object({ dataset_id: datasetId }),
    run(ctx, a) {
      const ds = board(ctx, a.dataset_id);
      return { text: json([...ctx.state.jobs.values()].filter((j) => j.dataset_id === ds.id).map(jobView)) };
    },
  },
  {
    name: 'cancel_jobs', title: 'Останавливаю задачи',
    description: 'Остановить задачи доски (одной колонки или все).',
    input: z.object({ column_id: z.string().optional(), dataset_id: datasetId }),
    run(ctx, a) {
      return { text: json(cancelJobs(ctx.state, board(ctx, a.dataset_id), (a.column_id as string) ?? null)) };
    },
  },
  {
    name: 'list_operations', title: 'Смотрю операции',
    description: 'Операции обогащения, которыми можно заполнить колонку.',
    input: z.object({}),
    run() {
      return { text: json([...operations.values()].map((o) => ({ key: o.key, label: o.label, value_type: o.valueType, paid: o.paid }))) };
    },
  },
  {
    name: 'estimate_work', title: 'Считаю обогащения',
    description: 'Сколько обогащений потребуют операции для доски.',
    input: z.object({ operation_keys: z.array(z.string()).min(1).max(50), dataset_id: datasetId }),
    run(ctx, a) {
      const ds = board(ctx, a.dataset_id);
      return { text: json(estimateWork(ctx.state, a.operation_keys as string[], ds.rows.length)) };
    },
  },
  {
    name: 'list_boards', title: 'Смотрю доски',
    description: 'Доски пространства.',
    input: z.object({}),
    run(ctx) {
      return { text: json([...ctx.state.datasets.values()].map((d) => ({ id: d.id, name: d.name, rows: d.rows.length }))) };
    },
  },
];

export const boardTools = new Map(tools.map((t) => [t.name, t]));

// JSON schema of a tool's input, as MCP and the model APIs show it.
export const inputSchema = (t: BoardTool) => {
  const { $schema: _s, ...schema } = z.toJSONSchema(t.input, { io: 'input' }) as Record<string, unknown>;
  return schema;
};

// Runs a tool with checked arguments; refusals become error results the model can read.
export function callBoardTool(ctx: ToolContext, name: string, args: unknown): ToolResult {
  const tool = boardTools.get(name);
  if (!tool) return { text: `Нет такого инструмента: ${name}`, isError: true };
  const parsed = tool.input.safeParse(args ?? {});
  if (!parsed.success) {
    const issue = parsed.error.issues[0];
    return { text: `Неверные аргументы: ${issue.path.join('.') || 'аргументы'}: ${issue.message}`, isError: true };
  }
  try {
    return tool.run(ctx, parsed.data as Record<string, unknown>);
  } catch (e) {
    if (e instanceof ApiError) return { text: e.message, isError: true };
    throw e;
  }
}
