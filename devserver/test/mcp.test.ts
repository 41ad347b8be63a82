// The official MCP client lists (page by page) and calls the board tools.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { describe, expect, it } from 'vitest';
import { boardTools } from '../src/tools.ts';
import { TOOLS_PAGE } from '../src/mcp.ts';
import { serve, TOKEN } from './helpers.ts';

const srv = serve();

async function connect(headers: Record<string, string>) {
  const client = new Client({ name: 'devserver-test', version: '1' });
  const transport = new StreamableHTTPClientTransport(new URL(`${srv.url}/mcp`), {
    requestInit: { headers: { authorization: `Bearer ${TOKEN}`, ...headers } },
  });
  await client.connect(transport);
  return client;
}

const text = (r: Record<string, unknown>) => (r.content as { type: string; text: string }[]).map((c) => c.text).join('\n');

describe('mcp', () => {
  it('lists every tool across pages and reads the skill', async () => {
    const client = await connect({});
    const names: string[] = [];
    let cursor: string | undefined;
    let pages = 0;
    do {
      const page = await client.listTools(cursor ? { cursor } : {});
      names.push(...page.tools.map((t) => t.name));
      expect(page.tools.length).toBeLessThanOrEqual(TOOLS_PAGE);
      cursor = page.nextCursor;
      pages++;
    } while (cursor);
    expect(pages).toBeGreaterThan(1);
    expect(names).toEqual([...boardTools.keys()]);
    expect(client.getInstructions()).toContain('доск');
    const skill = await client.readResource({ uri: 'skill://kelpwing/SKILL.md' });
    const text = (skill.contents[0] as { text: string }).text;
    expect(text.startsWith('---\nname: kelpwing\n')).toBe(true);
    expect(text).toContain('read_board');
    await client.close();
  });

  it('binds tool calls to the chat of the header and changes the boards REST shows', async () => {
    const chat = await (await srv.call('POST', '/chats', { title: 'MCP', dataset_id: 'ds_2' })).json();
    const client = await connect({ 'x-kelpwing-chat': chat.id });
    const board = JSON.parse(text(await client.callTool({ name: 'read_board', arguments: { limit: 2 } })));
    expect(board.id).toBe('ds_2');
    expect(board.rows).toHaveLength(2);

    const added = await client.callTool({ name: 'add_column', arguments: { operation_key: 'phone', label: 'Тел.' } });
    expect(added.isError).toBe(false);
    const ds = await (await srv.call('GET', '/datasets/ds_2')).json();
    expect(ds.columns.map((c: { label: string }) => c.label)).toContain('Тел.');

    const jobs = JSON.parse(text(await client.callTool({ name: 'list_jobs', arguments: {} })));
    expect(jobs.some((j: { type: string }) => j.type === 'fill')).toBe(true);
    await client.close();
  });

  it('reports wrong arguments as a tool error, not a crash', async () => {
    const client = await connect({});
    const bad = await client.callTool({ name: 'add_column', arguments: { operation_key: 5 } });
    expect(bad.isError).toBe(true);
    expect(text(bad)).toContain('operation_key');
    const noBoard = await client.callTool({ name: 'read_board', arguments: {} });
    expect(noBoard.isError).toBe(true);
    await expect(client.callTool({ name: 'nope', arguments: {} })).rejects.toThrow(/unknown tool/);
    await client.close();
  });

  it('refuses an unknown chat and a missing token', async () => {
    await expect(connect({ 'x-kelpwing-chat': 'chat_404' })).rejects.toThrow(/404|Чат не найден/);
    const res = await fetch(`${srv.url}/mcp`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{}' });
    expect(res.status).toBe(401);
  });
});
