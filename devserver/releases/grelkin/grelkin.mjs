#!/usr/bin/env node
// A stand-in of the companion tool grelkin v0.4.0 for tests and the demo: `grelkin version`
// prints the version, `grelkin mcp` serves a minimal MCP server over standard input and output
// (one JSON-RPC message a line) with one tool that answers the version.
import { createInterface } from 'node:readline';

const VERSION = 'v0.4.0';
const command = process.argv[2];

if (command === 'version') {
  process.stdout.write(`${VERSION}\n`);
} else if (command === 'mcp') {
  const send = (message) => process.stdout.write(`${JSON.stringify({ jsonrpc: '2.0', ...message })}\n`);
  const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
  lines.on('line', (line) => {
    if (line.length > 1 << 20) return;
    let msg;
    try {
      msg = JSON.parse(line);
    } catch {
      return send({ id: null, error: { code: -32700, message: 'parse error' } });
    }
    if (msg === null || typeof msg !== 'object' || msg.id === undefined || typeof msg.method !== 'string') return;
    switch (msg.method) {
      case 'initialize':
        return send({
          id: msg.id,
          result: {
            protocolVersion: typeof msg.params?.protocolVersion === 'string' ? msg.params.protocolVersion : '2025-06-18',
            capabilities: { tools: {} },
            serverInfo: { name: 'grelkin', version: VERSION.slice(1) },
          },
        });
      case 'ping':
        return send({ id: msg.id, result: {} });
      case 'tools/list':
        return send({
          id: msg.id,
          result: { tools: [{ name: 'grelkin_version', description: 'Версия grelkin.', inputSchema: { type: 'object', properties: {} } }] },
        });
      case 'tools/call':
        if (msg.params?.name === 'grelkin_version') {
          return send({ id: msg.id, result: { content: [{ type: 'text', text: VERSION }], isError: false } });
        }
        return send({ id: msg.id, error: { code: -32602, message: `unknown tool: ${msg.params?.name}` } });
      default:
        return send({ id: msg.id, error: { code: -32601, message: `method not found: ${msg.method}` } });
    }
  });
} else {
  process.stderr.write('usage: grelkin version | grelkin mcp\n');
  process.exit(2);
}
