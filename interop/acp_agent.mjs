// A scripted coding agent built with the official ACP SDK (agent side), started like a real
// adapter: ACP over standard input and output. Each prompt's text is a script: its first word
// picks what the agent does, the rest are arguments.
//
//   text N         streams N answer chunks ("часть 1;" ...) and ends the turn
//   tool           a tool call, two updates of it, then a line of text
//   permission     a tool call that asks for permission and obeys the answer
//   ask N          a permission question with N options ("o1" ... "oN", none for 0); streams
//                  "chose:ID" for the chosen option, or "aborted" and ends cancelled
//   mcp            calls the tool "echo" of every HTTP MCP server it was given (official MCP
//                  client) and streams what they answered
//   slow           streams a chunk every 20 ms until the turn is cancelled (at most 10 s)
//   hang           streams one chunk and never ends the turn, not even when cancelled
//   stubborn       streams a chunk every 50 ms for 6 s, cancelled or not, then ends the turn
//                  ("cancelled" when a cancel came)
//   crash          streams one chunk and exits with status 3
//   malformed      writes a line that is not JSON, an unknown notification and an unknown update
//                  kind, then streams "после"
//   requests       asks the client to read and write a file, to open a terminal, and a method
//                  no client has; streams each answer as "method=code:message"
//   state          streams the mode, the model option, ANTHROPIC_MODEL and the folder
//   big N          streams one chunk of N bytes, then "small"
//   call S T ARGS  calls the tool T of the given MCP server S with the JSON object ARGS (one word)
//                  and streams "S/T: " and its text ("S/T: error ..." when the call fails); a
//                  cancel that came meanwhile ends the turn cancelled once the call returns
//   echo           streams the whole prompt text
//   holds TEXT     streams "holds:yes" when TEXT occurs in the agent's environment, command line,
//                  folder or MCP server list, else "holds:no"
//   spawn          starts a child in a session of its own that sleeps for 10 minutes and streams
//                  "pid:N node:M" (the child's and the agent's own process ids)
//
// Scripts joined with " && " run one after another in one turn; a cancelled one ends the turn.
// When the prompt's first word is no script, its last line is the script: a program's first
// prompt starts with its instructions and ends with the user's text.
//
// With SCRIPTED_AGENT_AUTH set, "session/new" fails as an agent without credentials does: with
// "Authentication required", or, set to "internal", with an internal error as an adapter whose
// agent program exits at once answers; set to "prompt", the session opens and every prompt is
// refused with "Authentication required" instead. Either way the agent offers two sign-in
// methods, an API-key one ("authenticate" succeeds when OPENAI_API_KEY is set, and then all
// works) and a terminal one (its args "login"); set to "only", it offers one method of its own,
// which "authenticate" accepts.
//
// With SCRIPTED_AGENT_SESSIONS set to "resume", "load" or "both", the agent offers to continue
// earlier sessions ("session/resume", "session/load" or both), which it keeps in
// scripted-agent-sessions.json in the session's folder, so they outlive the agent's process; the
// script "remember" streams the prompts of the session so far, joined by "|" (each its last
// line, marked "history:" when the prompt retold an earlier conversation, as a program does when
// it opens a chat in a new session).
// Usage: node acp_agent.mjs
import { spawn as spawnChild } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Readable, Writable } from 'node:stream';
import * as acp from '@agentclientprotocol/sdk';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const sessions = new Map(); // id -> { cwd, mcpServers, mode, model, abort }
const authMode = process.env.SCRIPTED_AGENT_AUTH;
const sessionsMode = process.env.SCRIPTED_AGENT_SESSIONS ?? '';
const savedFile = (cwd) => join(cwd, 'scripted-agent-sessions.json');
function savedSessions(cwd) {
  try {
    return existsSync(savedFile(cwd)) ? JSON.parse(readFileSync(savedFile(cwd), 'utf8')) : {};
  } catch {
    return {};
  }
}
function remember(session, sessionId, prompt) {
  const lines = prompt.split('\n').filter((l) => l.trim());
  const entry = (prompt.includes('Этот диалог уже шёл раньше') ? 'history:' : '') + (lines.at(-1) ?? '');
  session.prompts = [...(session.prompts ?? []), entry];
  const all = savedSessions(session.cwd);
  all[sessionId] = { prompts: session.prompts };
  writeFileSync(savedFile(session.cwd), JSON.stringify(all));
}
function continued(params, replay) {
  const earlier = savedSessions(params.cwd)[params.sessionId];
  if (!earlier) throw acp.RequestError.resourceNotFound(params.sessionId);
  sessions.set(params.sessionId, {
    cwd: params.cwd, mcpServers: params.mcpServers ?? [], mode: 'default', model: 'small', prompts: earlier.prompts,
  });
  return replay;
}
let signedIn = false;
let nextSession = 1;

const modes = [
  { id: 'default', name: 'Default' },
  { id: 'agent', name: 'Agent' },
];
function modelOption(current) {
  return {
    id: 'model',
    name: 'Model',
    type: 'select',
    currentValue: current,
    options: [
      { value: 'small', name: 'Small' },
      { value: 'big-one', name: 'Big One' },
    ],
  };
}

function text(client, sessionId, t) {
  return client.notify(acp.methods.client.session.update, {
    sessionId,
    update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: t } },
  });
}

function update(client, sessionId, u) {
  return client.notify(acp.methods.client.session.update, { sessionId, update: u });
}

const sleep = (ms, signal) =>
  new Promise((resolve) => {
    const t = setTimeout(resolve, ms);
    signal?.addEventListener('abort', () => {
      clearTimeout(t);
      resolve();
    });
  });

// Writes one raw line on the agent's output, between the SDK's own messages.
function rawLine(line) {
  return new Promise((resolve) => process.stdout.write(line + '\n', resolve));
}

async function connectMcp(server) {
  const headers = Object.fromEntries((server.headers ?? []).map((h) => [h.name, h.value]));
  const mcp = new Client({ name: 'scripted-agent', version: '1.0.0' });
  await mcp.connect(new StreamableHTTPClientTransport(new URL(server.url), { requestInit: { headers } }));
  return mcp;
}

async function callMcp(server) {
  const mcp = await connectMcp(server);
  try {
    const names = [];
    let cursor;
    do {
      const page = await mcp.listTools(cursor ? { cursor } : {});
      names.push(...page.tools.map((t) => t.name));
      cursor = page.nextCursor;
    } while (cursor && names.length < 1000);
    if (!names.includes('echo')) return `${server.name}: no echo in ${names.join(',')}`;
    const res = await mcp.callTool({ name: 'echo', arguments: { text: 'привет' } });
    return `${server.name}: ${res.content.map((c) => c.text).join('')}`;
  } finally {
    await mcp.close();
  }
}

const scripts = {
  async text({ client, sessionId }, [n]) {
    const count = Number(n ?? 3);
    for (let i = 1; i <= count; i++) await text(client, sessionId, `часть ${i};`);
    return 'end_turn';
  },

  async tool({ client, sessionId }) {
    await update(client, sessionId, {
      sessionUpdate: 'tool_call',
      toolCallId: 'call-1',
      title: 'Read README.md',
      kind: 'read',
      status: 'pending',
      rawInput: { file_path: '/tmp/README.md' },
      _meta: { claudeCode: { toolName: 'mcp__acp__Read' } },
    });
    await update(client, sessionId, { sessionUpdate: 'tool_call_update', toolCallId: 'call-1', status: 'in_progress' });
    await update(client, sessionId, { sessionUpdate: 'tool_call_update', toolCallId: 'call-1', status: 'completed' });
    await text(client, sessionId, 'прочитал');
    return 'end_turn';
  },

  async permission({ client, sessionId, signal }, [tool]) {
    const toolName = tool ?? 'Bash';
    const toolCall = {
      toolCallId: 'call-p',
      title: 'rm -rf build',
      kind: 'execute',
      status: 'pending',
      rawInput: { command: 'rm -rf build' },
      _meta: { toolName },
    };
    await update(client, sessionId, { sessionUpdate: 'tool_call', ...toolCall });
    let answer;
    try {
      answer = await client.request(
      acp.methods.client.session.requestPermission,
      {
        sessionId,
        toolCall,
        options: [
          { optionId: 'yes', name: 'Разрешить', kind: 'allow_once' },
          { optionId: 'always', name: 'Разрешать всегда', kind: 'allow_always' },
          { optionId: 'no', name: 'Запретить', kind: 'reject_once' },
        ],
      },
      { signal },
      );
    } catch (e) {
      if (!signal.aborted) throw e;
      await text(client, sessionId, 'aborted');
      return 'cancelled';
    }
    if (answer.outcome.outcome === 'cancelled') {
      await text(client, sessionId, 'aborted');
      return 'cancelled';
    }
    const outcome = answer.outcome.optionId;
    const allowed = outcome === 'yes' || outcome === 'always';
    await update(client, sessionId, {
      sessionUpdate: 'tool_call_update',
      toolCallId: 'call-p',
      status: allowed ? 'completed' : 'failed',
    });
    await text(client, sessionId, `outcome:${outcome}`);
    return 'end_turn';
  },

  async ask({ client, sessionId, signal }, [n]) {
    const count = Number(n ?? 0);
    const options = Array.from({ length: count }, (_, i) => ({
      optionId: `o${i + 1}`,
      name: `Вариант ${i + 1}`,
      kind: i === 0 ? 'allow_once' : 'reject_once',
    }));
    const toolCall = { toolCallId: 'call-ask', title: 'ask', kind: 'other', status: 'pending', _meta: { toolName: 'Ask' } };
    let answer;
    try {
      answer = await client.request(acp.methods.client.session.requestPermission, { sessionId, toolCall, options }, { signal });
    } catch (e) {
      if (!signal.aborted) throw e;
      answer = { outcome: { outcome: 'cancelled' } };
    }
    if (answer.outcome.outcome !== 'selected') {
      await text(client, sessionId, 'aborted');
      return 'cancelled';
    }
    await text(client, sessionId, `chose:${answer.outcome.optionId}`);
    return 'end_turn';
  },

  async mcp({ client, sessionId, session }) {
    for (const server of session.mcpServers) {
      if (server.type !== 'http') continue;
      try {
        await text(client, sessionId, (await callMcp(server)) + '\n');
      } catch (e) {
        await text(client, sessionId, `${server.name}: error ${e.message}\n`);
      }
    }
    return 'end_turn';
  },

  async slow({ client, sessionId, signal }) {
    const until = Date.now() + 10_000;
    for (let i = 1; !signal.aborted && Date.now() < until; i++) {
      await text(client, sessionId, `s${i};`);
      await sleep(20, signal);
    }
    return signal.aborted ? 'cancelled' : 'end_turn';
  },

  async stubborn({ client, sessionId, signal }) {
    const until = Date.now() + 6000;
    for (let i = 1; Date.now() < until; i++) {
      await text(client, sessionId, `u${i};`);
      await sleep(50);
    }
    return signal.aborted ? 'cancelled' : 'end_turn';
  },

  async remember({ client, sessionId, session }) {
    await text(client, sessionId, session.prompts.join('|'));
    return 'end_turn';
  },

  async hang({ client, sessionId }) {
    await text(client, sessionId, 'жду');
    return new Promise(() => {});
  },

  async crash({ client, sessionId }) {
    await text(client, sessionId, 'падаю');
    process.exit(3);
  },

  async malformed({ client, sessionId }) {
    await rawLine('this is not json {');
    await client.notify('_kelpwing/unknown', { anything: [1, 2, 3] });
    await rawLine(
      JSON.stringify({
        jsonrpc: '2.0',
        method: 'session/update',
        params: { sessionId, update: { sessionUpdate: 'something_new', toolCallId: 7, title: ['x'] } },
      }),
    );
    await rawLine(
      JSON.stringify({
        jsonrpc: '2.0',
        method: 'session/update',
        params: { sessionId, update: { sessionUpdate: 'tool_call', toolCallId: 'odd', _meta: 'x', rawInput: 5, title: 3 } },
      }),
    );
    await update(client, sessionId, { sessionUpdate: 'plan', entries: [{ content: 'шаг', priority: 'high', status: 'pending' }] });
    await text(client, sessionId, 'после');
    return 'end_turn';
  },

  async requests({ client, sessionId }) {
    const calls = [
      ['fs/read_text_file', { sessionId, path: '/etc/hostname' }],
      ['fs/write_text_file', { sessionId, path: '/tmp/x', content: 'x' }],
      ['terminal/create', { sessionId, command: 'ls' }],
      ['_kelpwing/unknown', { sessionId }],
    ];
    for (const [method, params] of calls) {
      try {
        await client.request(method, params);
        await text(client, sessionId, `${method}=ok\n`);
      } catch (e) {
        await text(client, sessionId, `${method}=${e.code}:${e.message}\n`);
      }
    }
    return 'end_turn';
  },

  async state({ client, sessionId, session }) {
    const env = process.env.ANTHROPIC_MODEL ?? '';
    await text(client, sessionId, `mode=${session.mode} model=${session.model} env=${env} cwd=${session.cwd}`);
    return 'end_turn';
  },

  async big({ client, sessionId }, [n]) {
    await text(client, sessionId, 'x'.repeat(Number(n)));
    await text(client, sessionId, 'small');
    return 'end_turn';
  },

  async call({ client, sessionId, session, signal }, [name, tool, args]) {
    const server = session.mcpServers.find((s) => s.name === name);
    if (!server) {
      await text(client, sessionId, `${name}/${tool}: error no such server`);
      return 'end_turn';
    }
    let line;
    try {
      const mcp = await connectMcp(server);
      try {
        const res = await mcp.callTool({ name: tool, arguments: JSON.parse(args ?? '{}') });
        line = `${res.isError ? 'error ' : ''}${res.content.map((c) => c.text).join('')}`;
      } finally {
        await mcp.close();
      }
    } catch (e) {
      line = `error ${e.message}`;
    }
    await text(client, sessionId, `${name}/${tool}: ${line}\n`);
    // A cancel that came while the tool ran ends the turn cancelled, as real agents do.
    return signal?.aborted ? 'cancelled' : 'end_turn';
  },

  async echo({ client, sessionId, prompt }) {
    await text(client, sessionId, prompt);
    return 'end_turn';
  },

  async holds({ client, sessionId, session }, [needle]) {
    const places = [...Object.values(process.env), ...process.argv, session.cwd, JSON.stringify(session.mcpServers)];
    const found = Boolean(needle) && places.some((p) => String(p ?? '').includes(needle));
    await text(client, sessionId, `holds:${found ? 'yes' : 'no'}`);
    return 'end_turn';
  },

  async spawn({ client, sessionId }) {
    const child = spawnChild('sleep', ['600'], { detached: true, stdio: 'ignore' });
    child.unref();
    await text(client, sessionId, `pid:${child.pid} node:${process.pid}`);
    return 'end_turn';
  },
};

// The scripts of a prompt: its first word names one, or else its last line does.
function scriptOf(promptText) {
  const words = (t) => t.trim().split(/\s+/);
  const all = promptText.trim();
  const line = scripts[words(all)[0]] ? all : all.split('\n').filter((l) => l.trim()).at(-1) ?? '';
  return line.split(' && ').map(words);
}

const app = acp
  .agent({ name: 'scripted-agent' })
  .onRequest(acp.methods.agent.initialize, () => ({
    protocolVersion: acp.PROTOCOL_VERSION,
    agentCapabilities: {
      loadSession: sessionsMode === 'load' || sessionsMode === 'both',
      mcpCapabilities: { http: true, sse: false },
      ...(sessionsMode === 'resume' || sessionsMode === 'both' ? { sessionCapabilities: { resume: {} } } : {}),
    },
    agentInfo: { name: 'scripted-agent', version: '1.0.0' },
    authMethods: !authMode
      ? []
      : authMode === 'only'
        ? [{ id: 'agent-login', name: 'Вход агента' }]
        : [
            { id: 'api-key', name: 'API Key', _meta: { 'api-key': { provider: 'openai' } } },
            { id: 'login', name: 'Login', type: 'terminal', args: ['login'] },
          ],
  }))
  .onRequest(acp.methods.agent.authenticate, ({ params }) => {
    if (params.methodId === 'agent-login' && authMode === 'only') signedIn = true;
    else if (params.methodId === 'api-key' && process.env.OPENAI_API_KEY) signedIn = true;
    else throw acp.RequestError.internalError({ details: 'OPENAI_API_KEY is not set' });
    return {};
  })
  .onRequest(acp.methods.agent.session.new, ({ params }) => {
    if (authMode === 'internal') {
      throw acp.RequestError.internalError({ details: 'agent process exited with code 1' });
    }
    if (authMode && authMode !== 'prompt' && !signedIn) throw acp.RequestError.authRequired();
    const sessionId = `s-${process.pid}-${nextSession++}`;
    sessions.set(sessionId, { cwd: params.cwd, mcpServers: params.mcpServers ?? [], mode: 'default', model: 'small' });
    return {
      sessionId,
      modes: { currentModeId: 'default', availableModes: modes },
      configOptions: [modelOption('small')],
    };
  })
  .onRequest(acp.methods.agent.session.resume, ({ params }) =>
    continued(params, { modes: { currentModeId: 'default', availableModes: modes }, configOptions: [modelOption('small')] }))
  .onRequest(acp.methods.agent.session.load, async ({ params, client }) => {
    const answer = continued(params, { modes: { currentModeId: 'default', availableModes: modes }, configOptions: [modelOption('small')] });
    // As agents do, the earlier conversation is replayed before the answer.
    for (const p of sessions.get(params.sessionId).prompts) {
      await update(client, params.sessionId, { sessionUpdate: 'user_message_chunk', content: { type: 'text', text: p } });
      await text(client, params.sessionId, `replay of ${p}`);
    }
    return answer;
  })
  .onRequest(acp.methods.agent.session.setMode, ({ params }) => {
    sessions.get(params.sessionId).mode = params.modeId;
    return {};
  })
  .onRequest(acp.methods.agent.session.setConfigOption, ({ params }) => {
    const session = sessions.get(params.sessionId);
    session.model = params.value;
    return { configOptions: [modelOption(session.model)] };
  })
  .onRequest(acp.methods.agent.session.prompt, async ({ params, client }) => {
    const session = sessions.get(params.sessionId);
    if (!session) throw acp.RequestError.resourceNotFound(params.sessionId);
    if (authMode === 'prompt' && !signedIn) throw acp.RequestError.authRequired();
    const prompt = params.prompt.map((b) => (b.type === 'text' ? b.text : '')).join(' ');
    remember(session, params.sessionId, prompt);
    const steps = scriptOf(prompt);
    for (const words of steps) {
      if (!scripts[words[0]]) throw acp.RequestError.invalidParams(undefined, `unknown script ${words[0]}`);
    }
    const abort = new AbortController();
    session.abort = abort;
    try {
      let stopReason = 'end_turn';
      for (const words of steps) {
        stopReason = await scripts[words[0]](
          { client, sessionId: params.sessionId, session, signal: abort.signal, prompt },
          words.slice(1),
        );
        if (stopReason !== 'end_turn') break;
      }
      return { stopReason };
    } finally {
      session.abort = undefined;
    }
  })
  .onNotification(acp.methods.agent.session.cancel, ({ params }) => {
    sessions.get(params.sessionId)?.abort?.abort();
  });

const connection = app.connect(acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
await connection.closed;
