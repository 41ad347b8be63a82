// The server's MCP endpoint at /mcp (streamable HTTP, stateless: one MCP server per request),
// bound to a chat by the "X-Kelpwing-Chat" header. Tools are listed in pages, so clients must
// follow the cursor; the skill text is a resource.
import type { FastifyInstance } from 'fastify';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import {
  CallToolRequestSchema, ErrorCode, ListResourcesRequestSchema, ListToolsRequestSchema, McpError, ReadResourceRequestSchema,
} from '@modelcontextprotocol/sdk/types.js';
import { boundChat } from './datasets.ts';
import { ApiError } from './http.ts';
import type { State } from './state.ts';
import { boardTools, callBoardTool, inputSchema } from './tools.ts';

export const TOOLS_PAGE = 4;
export const SKILL_URI = 'skill://kelpwing/SKILL.md';

const INSTRUCTIONS =
  'Инструменты Келпвинг работают с досками компаний: читают доску, ищут компании, добавляют и заполняют ' +
  'колонки обогащения и показывают ход задач. Доска по умолчанию — доска текущего чата.';

const SKILL = `---
name: kelpwing
description: Доски компаний Келпвинг: чтение, поиск компаний, колонки обогащения и ход задач.
---

# Kelpwing

Доска — таблица компаний, по строке на компанию (ИНН, если известен). Колонки заполняет обогащение.

1. Прочитайте доску (read_board), прежде чем что-то менять.
2. Новые компании ищите через search_companies; поиск идёт в фоне, ход смотрите в list_jobs.
3. Перед платной колонкой оцените расход (estimate_work) и скажите пользователю.
`;

function mcpServer(state: State, chatId: string | null): Server {
  const server = new Server(
    { name: 'kelpwing-devserver', version: '1.0.0' },
    { capabilities: { tools: {}, resources: {} }, instructions: INSTRUCTIONS },
  );
  const all = [...boardTools.values()];
  server.setRequestHandler(ListToolsRequestSchema, async (req) => {
    const cursor = req.params?.cursor;
    const start = cursor === undefined ? 0 : Number(cursor);
    if (!Number.isInteger(start) || start < 0 || start > all.length) {
      throw new McpError(ErrorCode.InvalidParams, `bad cursor: ${cursor}`);
    }
    const page = all.slice(start, start + TOOLS_PAGE);
    const next = start + TOOLS_PAGE < all.length ? String(start + TOOLS_PAGE) : undefined;
    return {
      tools: page.map((t) => ({ name: t.name, title: t.title, description: t.description, inputSchema: inputSchema(t) as never })),
      ...(next && { nextCursor: next }),
    };
  });
  server.setRequestHandler(CallToolRequestSchema, async (req) => {
    if (!boardTools.has(req.params.name)) throw new McpError(ErrorCode.InvalidParams, `unknown tool: ${req.params.name}`);
    const r = callBoardTool({ state, chatId }, req.params.name, req.params.arguments ?? {});
    return { content: [{ type: 'text', text: r.text }], isError: r.isError ?? false };
  });
  server.setRequestHandler(ListResourcesRequestSchema, async () => ({
    resources: [{ uri: SKILL_URI, name: 'SKILL.md', mimeType: 'text/markdown' }],
  }));
  server.setRequestHandler(ReadResourceRequestSchema, async (req) => {
    if (req.params.uri !== SKILL_URI) throw new McpError(ErrorCode.InvalidParams, `unknown resource: ${req.params.uri}`);
    return { contents: [{ uri: SKILL_URI, mimeType: 'text/markdown', text: SKILL }] };
  });
  return server;
}

export function registerMcp(app: FastifyInstance, state: State) {
  app.post('/mcp', async (req, reply) => {
    const chatId = boundChat(req);
    if (chatId !== null && !state.chats.has(chatId)) throw new ApiError(404, 'chat_not_found', 'Чат не найден.');
    const server = mcpServer(state, chatId);
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
    reply.hijack();
    reply.raw.on('close', () => {
      void transport.close();
      void server.close();
    });
    await server.connect(transport);
    await transport.handleRequest(req.raw, reply.raw, req.body);
  });
  // Stateless: no server-to-client stream and no sessions to end.
  const notAllowed = async (_req: unknown, reply: import('fastify').FastifyReply) =>
    reply.code(405).header('allow', 'POST').send({ jsonrpc: '2.0', error: { code: -32000, message: 'Method not allowed.' }, id: null });
  app.get('/mcp', notAllowed);
  app.delete('/mcp', notAllowed);
}
