// Stand-ins of the desktop services the settings screens use that reach this machine's programs:
// the agent link service (agent statuses, connecting an agent, the companion tool's state and its
// one-at-a-time check with an "agentlink" event at its start and end) and the chat service's
// agent list and install. They follow the desktop program's rules and texts; what they would
// run (the agents' programs, npm, the download) is played from the options.

export type Emit = (name: string, data: unknown) => Promise<void>;
type Service = Record<string, (...args: unknown[]) => unknown>;

const AGENTS = [
  { kind: 'claude', label: 'Claude Code', serverSkill: true, skills: '.claude/skills' },
  { kind: 'codex', label: 'Codex', serverSkill: false, skills: '.agents/skills' },
];
const PINNED = 'v0.4.0';
const GRELKIN = '/home/demo/.kelpwing/bin/grelkin';

export interface AgentMachine {
  /** Path of each agent's program; missing means not found on this machine. */
  cli: Record<string, string>;
  /** What each agent has registered already. */
  server: Record<string, boolean>;
  grelkin: Record<string, boolean>;
  skill: Record<string, boolean>;
  /** The companion tool's state and what its next check gives. */
  grelkinState: { installed: boolean; version: string; updated_from: string; checking: boolean; error: string };
  nextSync: { installed: boolean; version: string; updated_from: string; error?: string };
  syncMs: number;
  /** How long a connection runs (so a second click can land while it runs). */
  connectMs: number;
  /** The ConnectAgent and RetryGrelkin calls as they came, and the syncs that ran. */
  calls: { method: string; args: unknown[] }[];
  syncs: number;
}

export function agentMachine(over: Partial<AgentMachine> = {}): AgentMachine {
  return {
    cli: {}, server: {}, grelkin: {}, skill: {},
    grelkinState: { installed: true, version: 'v0.3.2', updated_from: '', checking: false, error: '' },
    nextSync: { installed: true, version: PINNED, updated_from: 'v0.3.2' },
    syncMs: 300, connectMs: 200, calls: [], syncs: 0,
    ...over,
  };
}

export function agentLinkService(m: AgentMachine, emit: Emit): Service {
  const retry = () => {
    if (m.grelkinState.checking) return;
    m.grelkinState = { ...m.grelkinState, checking: true };
    void emit('agentlink', null);
    m.syncs++;
    setTimeout(() => {
      const { error = '', ...record } = m.nextSync;
      m.grelkinState = { ...record, checking: false, error };
      void emit('agentlink', null);
    }, m.syncMs);
  };
  const status = (a: (typeof AGENTS)[number]) => ({
    kind: a.kind,
    label: a.label,
    cli: m.cli[a.kind] ?? '',
    server: !!m.cli[a.kind] && !!m.server[a.kind],
    grelkin: !!m.cli[a.kind] && !!m.grelkin[a.kind],
    kelpwing: a.serverSkill || !!m.skill[a.kind],
  });
  const connect = async (kind: string, base: string, workspace: string): Promise<string[]> => {
    await new Promise((r) => setTimeout(r, m.connectMs));
    const a = AGENTS.find((x) => x.kind === kind);
    if (!a) throw new Error(`неизвестная программа "${kind}"`);
    if (!m.cli[kind]) throw new Error(`${a.label} не найден на этом компьютере: установите его и нажмите ещё раз`);
    const out: string[] = [];
    const endpoint = `${base.replace(/\/+$/, '')}/mcp`;
    if (m.server[kind]) out.push('Сервер kelpwing уже подключён.');
    else {
      m.server[kind] = true;
      out.push(`Добавлен сервер kelpwing (${endpoint}).`);
    }
    out.push(`grelkin ${PINNED} уже установлен: ${GRELKIN}.`);
    if (m.grelkin[kind]) out.push('Сервер grelkin уже подключён.');
    else {
      m.grelkin[kind] = true;
      out.push(`Добавлен сервер grelkin (${GRELKIN} mcp).`);
    }
    if (!a.serverSkill) {
      if (!workspace) throw new Error('нет пространства, чтобы прочитать скилл kelpwing');
      m.skill[kind] = true;
      out.push(`Скилл kelpwing установлен в /home/demo/${a.skills}.`);
    }
    return out;
  };
  return {
    Grelkin: () => ({ ...m.grelkinState }),
    RetryGrelkin: () => {
      m.calls.push({ method: 'RetryGrelkin', args: [] });
      retry();
    },
    AgentStatuses: () => AGENTS.map(status),
    ConnectAgent: async (kind, base, token, workspace) => {
      m.calls.push({ method: 'ConnectAgent', args: [kind, base, token, workspace] });
      // Without sign-in data nothing starts, not even the check.
      if (!base || !token) throw new Error('войдите в приложение');
      try {
        return await connect(String(kind), String(base), String(workspace ?? ''));
      } finally {
        retry();
      }
    },
  };
}

export interface AcpMachine {
  /** Each agent's adapter: found at a path, or installable with npm, or neither. */
  agents: Record<string, { path?: string; installable?: boolean; npx?: boolean }>;
  /** The error the next install fails with, if any. */
  installError?: string;
  installMs: number;
  calls: { method: string; args: unknown[] }[];
}

const ADAPTERS: Record<string, { label: string; bin: string; pkg: string }> = {
  claude: { label: 'Claude Code', bin: 'claude-agent-acp', pkg: '@agentclientprotocol/claude-agent-acp' },
  codex: { label: 'Codex', bin: 'codex-acp', pkg: '@agentclientprotocol/codex-acp' },
};

export function chatAgentsService(m: AcpMachine): Service {
  const statusOf = (kind: string) => {
    const a = ADAPTERS[kind];
    const here = m.agents[kind] ?? {};
    const s: Record<string, unknown> = { kind, label: a.label, package: a.pkg, ready: false };
    if (here.path) return { ...s, path: here.path, ready: true };
    if (here.installable) s.installable = true;
    if (here.npx) return { ...s, ready: true, via_npx: true, detail: `${a.bin} не установлен — запустится через npx (первый запуск дольше)` };
    return { ...s, detail: `не найдены ни ${a.bin}, ни npx — установите Node.js, затем \`npm install -g ${a.pkg}\`` };
  };
  return {
    ListAgents: () => {
      m.calls.push({ method: 'ListAgents', args: [] });
      return ['claude', 'codex'].map(statusOf);
    },
    InstallAgent: async (kind) => {
      m.calls.push({ method: 'InstallAgent', args: [kind] });
      await new Promise((r) => setTimeout(r, m.installMs));
      const a = ADAPTERS[String(kind)];
      if (!a) throw new Error(`для агента "${kind}" нечего устанавливать`);
      if (m.installError) {
        const e = m.installError;
        m.installError = undefined;
        throw new Error(e);
      }
      m.agents[String(kind)] = { path: `/home/demo/.npm-global/bin/${a.bin}` };
      return `added 1 package in 3s`;
    },
  };
}
