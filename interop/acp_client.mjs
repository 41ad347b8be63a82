// The official ACP SDK's client side driving the scripted agent (acp_agent.mjs) as a child
// process: initialize, session/new, then each given prompt. Prints one JSON line per prompt with
// the stop reason, the number of answer chunks, the text's length and the seconds the prompt
// took (from sending it to its answer, every chunk handled). The reference side of the ACP
// benchmark and a quick check of the scripted agent.
// Usage: node acp_client.mjs PROMPT...
import { spawn } from 'node:child_process';
import { Readable, Writable } from 'node:stream';
import { fileURLToPath } from 'node:url';
import * as acp from '@agentclientprotocol/sdk';

const agentPath = fileURLToPath(new URL('./acp_agent.mjs', import.meta.url));
const child = spawn(process.execPath, [agentPath], { stdio: ['pipe', 'pipe', 'inherit'] });

let chunks = 0;
let length = 0;
const app = acp
  .client({ name: 'reference-client' })
  .onNotification(acp.methods.client.session.update, ({ params }) => {
    const u = params.update;
    if (u.sessionUpdate === 'agent_message_chunk' && u.content.type === 'text') {
      chunks++;
      length += u.content.text.length;
    }
  })
  .onRequest(acp.methods.client.session.requestPermission, ({ params }) => ({
    outcome: { outcome: 'selected', optionId: params.options[0].optionId },
  }));

const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));
try {
  await app.connectWith(stream, async (agent) => {
    await agent.request(acp.methods.agent.initialize, {
      protocolVersion: acp.PROTOCOL_VERSION,
      clientCapabilities: { fs: { readTextFile: false, writeTextFile: false }, terminal: false },
    });
    const session = await agent.request(acp.methods.agent.session.new, { cwd: process.cwd(), mcpServers: [] });
    for (const prompt of process.argv.slice(2)) {
      chunks = 0;
      length = 0;
      const start = process.hrtime.bigint();
      const res = await agent.request(acp.methods.agent.session.prompt, {
        sessionId: session.sessionId,
        prompt: [{ type: 'text', text: prompt }],
      });
      const seconds = Number(process.hrtime.bigint() - start) / 1e9;
      console.log(JSON.stringify({ prompt, stopReason: res.stopReason, chunks, length, seconds }));
    }
  });
} finally {
  child.kill();
}
