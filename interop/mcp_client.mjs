// An MCP client built with the official SDK, used by interop tests against our servers.
// Usage: node mcp_client.mjs URL [CALLS_JSON] [HEADERS_JSON]
//   CALLS_JSON: [{"name": ..., "arguments": {...}}, ...] called in order after listing.
// Prints one JSON object: server identity, instructions, every tool (all pages), the call
// results (or the thrown error), and the resources with their contents.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [url, callsJson = '[]', headersJson = '{}'] = process.argv.slice(2);
const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: JSON.parse(headersJson) },
});
const client = new Client({ name: 'interop-client', version: '1.0.0' });
await client.connect(transport);

const out = {
  serverVersion: client.getServerVersion(),
  instructions: client.getInstructions() ?? null,
  protocolVersion: transport.protocolVersion ?? null,
  tools: [],
  pages: 0,
  results: [],
  resources: [],
};
let cursor;
do {
  const page = await client.listTools(cursor ? { cursor } : {});
  out.pages++;
  out.tools.push(...page.tools);
  cursor = page.nextCursor;
} while (cursor);

for (const call of JSON.parse(callsJson)) {
  try {
    out.results.push(await client.callTool({ name: call.name, arguments: call.arguments ?? {} }));
  } catch (e) {
    out.results.push({ thrown: String(e.message), code: e.code ?? null });
  }
}

if (client.getServerCapabilities()?.resources) {
  const { resources } = await client.listResources();
  for (const r of resources) {
    const read = await client.readResource({ uri: r.uri });
    out.resources.push({ ...r, contents: read.contents });
  }
}

await client.close();
process.stdout.write(JSON.stringify(out) + '\n');
