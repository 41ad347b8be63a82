import { describe, expect, it } from 'vitest';
import { DEFAULT_SETTINGS, normaliseSettings, plainRecord } from './settings';

describe('normaliseSettings', () => {
  it.each<[string, unknown, Partial<typeof DEFAULT_SETTINGS>]>([
    ['a width of 9999', { chatWidth: 9999 }, { chatWidth: 720 }],
    ['a missing width', {}, { chatWidth: 360 }],
    ['a width of 100.4', { chatWidth: 100.4 }, { chatWidth: 280 }],
    ['a width of 500.6', { chatWidth: 500.6 }, { chatWidth: 501 }],
    ['a width that is text', { chatWidth: '500' }, { chatWidth: 360 }],
    ['unknown modes', { chatMode: 'x', llmMode: 'y', acpAgent: 'gemini' }, { chatMode: 'server', llmMode: 'server', acpAgent: 'claude' }],
    ['known modes', { chatMode: 'acp', llmMode: 'byok', acpAgent: 'codex' }, { chatMode: 'acp', llmMode: 'byok', acpAgent: 'codex' }],
    ['not an object', 'garbage', {}],
  ])('%s', (_name, raw, want) => {
    expect(normaliseSettings(raw)).toEqual({ ...DEFAULT_SETTINGS, ...want });
  });

  it('keeps the VK token out of the plain record', () => {
    const plain = plainRecord(normaliseSettings({ vkAccessToken: 'vk1.a.secret' }));
    expect(JSON.stringify(plain)).not.toContain('vk1.a.secret');
  });
});
