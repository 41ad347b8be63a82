// An MCP server built with the official SDK, used by interop tests of our client.
// Usage: node mcp_server.mjs TOKEN
// Listens on 127.0.0.1 with a system-chosen port and prints the port as its first line. Every
// HTTP request must carry "X-Interop-Token: TOKEN" (else 401). Sessions are kept (the SDK's
// stateful mode) and answers come as event streams. Five tools are listed two per page; the
// tool "two_texts" answers with two text items; one resource is readable.
import http from 'node:http';
import { randomUUID } from 'node:crypto';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import {
  CallToolRequestSchema,
  ListResourcesRequestSchema,
  ListToolsRequestSchema,
  ReadResourceRequestSchema,
} from '@modelcontextprotocol/sdk/types.js';

const token = process.argv[2] ?? '';
const tools = ['alpha', 'beta', 'gamma', 'two_texts', 'echo'].map((name) => ({
  name,
  description: `tool ${name}`,
  inputSchema: { type: 'object', properties: { text: { type: 'string' } } },
}));
const PAGE = 2;

function newServer() {
  const server = new Server(
    { name: 'interop-server', title: 'Interop Server', version: '3.1.4' },
    { capabilities: { tools: {}, resources: {} }, instructions: 'Инструкции сервера' },
  );
  server.setRequestHandler(ListToolsRequestSchema, async (req) => {
    const start = Number(req.params?.cursor ?? 0);
    const end = start + PAGE;
    return {
      tools: tools.slice(start, end),
      ...(end < tools.length ? { nextCursor: String(end) } : {}),
    };
  });
  server.setRequestHandler(CallToolRequestSchema, async (req) => {
    const { name, arguments: args } = req.params;
    if (name === 'two_texts') {
      return {
        content: [
          { type: 'text', text: 'первый' },
          { type: 'text', text: 'second' },
        ],
      };
    }
    if (name === 'echo') {
      return { content: [{ type: 'text', text: JSON.stringify(args ?? {}) }], isError: false };
    }
    return { content: [{ type: 'text', text: `no such tool ${name}` }], isError: true };
  });
  server.setRequestHandler(ListResourcesRequestSchema, async () => ({
    resources: [{ uri: 'skill://interop/SKILL.md', name: 'skill', mimeType: 'text/markdown' }],
  }));
  server.setRequestHandler(ReadResourceRequestSchema, async (req) => ({
    contents: [{ uri: req.params.uri, mimeType: 'text/markdown', text: '# Навык\nтекст' }],
  }));
  return server;
}

const sessions = new Map();
let sawMissingToken = 0;

const httpServer = http.createServer(async (req, res) => {
  if (req.headers['x-interop-token'] !== token) {
    sawMissingToken++;
    res.writeHead(401, { 'content-type': 'text/plain' }).end('unauthorized');
    return;
  }
  let body;
  if (req.method === 'POST') {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
  }
  const sid = req.headers['mcp-session-id'];
  let transport = sid ? sessions.get(sid) : undefined;
  if (!transport) {
    if (sid) {
      res.writeHead(404).end();
      return;
    }
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      onsessioninitialized: (id) => sessions.set(id, transport),
    });
    await newServer().connect(transport);
  }
  await transport.handleRequest(req, res, body);
});

httpServer.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${httpServer.address().port}\n`);
});
process.on('SIGTERM', () => {
  httpServer.close();
  process.exit(0);
});
