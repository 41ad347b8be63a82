// The assistant settings kept on the device ("kelpwing.settings"). Every field is normalised on
// load (unknown values take the default); the VK token is a credential and never goes into the
// plain record: it lives in the OS credential store under "kelpwing.settings.vkAccessToken".

export const SETTINGS_KEY = 'kelpwing.settings';
export const VK_TOKEN_KEY = 'kelpwing.settings.vkAccessToken';

export interface AssistantSettings {
  chatMode: 'server' | 'acp';
  llmMode: 'server' | 'byok';
  acpAgent: string;
  model: string;
  reasoningEffort: string;
  systemInstructions: string;
  vkAccessToken: string;
  byokGateway: string;
  byokProxy: string;
  chatWidth: number;
  chatCollapsed: boolean;
}

export const DEFAULT_SETTINGS: AssistantSettings = {
  chatMode: 'server',
  llmMode: 'server',
  acpAgent: 'claude',
  model: '',
  reasoningEffort: '',
  systemInstructions: '',
  vkAccessToken: '',
  byokGateway: '',
  byokProxy: '',
  chatWidth: 360,
  chatCollapsed: false,
};

const AGENTS = ['claude', 'codex'];
const text = (v: unknown, fallback: string) => (typeof v === 'string' ? v : fallback);

export function normaliseSettings(raw: unknown): AssistantSettings {
  const r = (typeof raw === 'object' && raw !== null ? raw : {}) as Record<string, unknown>;
  const d = DEFAULT_SETTINGS;
  const width = typeof r.chatWidth === 'number' && Number.isFinite(r.chatWidth) ? Math.round(r.chatWidth) : d.chatWidth;
  return {
    chatMode: r.chatMode === 'acp' ? 'acp' : 'server',
    llmMode: r.llmMode === 'byok' ? 'byok' : 'server',
    acpAgent: typeof r.acpAgent === 'string' && AGENTS.includes(r.acpAgent) ? r.acpAgent : d.acpAgent,
    model: text(r.model, d.model),
    reasoningEffort: text(r.reasoningEffort, d.reasoningEffort),
    systemInstructions: text(r.systemInstructions, d.systemInstructions),
    vkAccessToken: text(r.vkAccessToken, d.vkAccessToken),
    byokGateway: text(r.byokGateway, d.byokGateway),
    byokProxy: text(r.byokProxy, d.byokProxy),
    chatWidth: Math.min(720, Math.max(280, width)),
    chatCollapsed: r.chatCollapsed === true,
  };
}

/** The plain record as stored: everything but the VK token. */
export function plainRecord(s: AssistantSettings): Omit<AssistantSettings, 'vkAccessToken'> {
  const { vkAccessToken: _secret, ...rest } = s;
  return rest;
}
