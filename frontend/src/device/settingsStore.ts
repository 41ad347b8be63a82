// The assistant settings of this device for the whole window: read once from local storage (the
// VK token from the OS credential store), written back on every change, shared by every screen.
import { useSyncExternalStore } from 'react';
import { hasDesktop } from '../bridge';
import { Credentials } from '../services';
import { DEFAULT_SETTINGS, SETTINGS_KEY, VK_TOKEN_KEY, normaliseSettings, plainRecord, type AssistantSettings } from './settings';

let current: AssistantSettings | null = null;
let vkLoaded = false;
const listeners = new Set<() => void>();
const notify = () => listeners.forEach((l) => l());

function readPlain(): AssistantSettings {
  try {
    const text = localStorage.getItem(SETTINGS_KEY);
    // A token found in the plain record (it never belongs there) is not taken.
    const raw = text ? { ...JSON.parse(text), vkAccessToken: '' } : {};
    return normaliseSettings(raw);
  } catch {
    return { ...DEFAULT_SETTINGS };
  }
}

export function assistantSettings(): AssistantSettings {
  if (!current) {
    current = readPlain();
    if (!vkLoaded && hasDesktop()) {
      vkLoaded = true;
      void Credentials.Get(VK_TOKEN_KEY)
        .then((token) => {
          if (typeof token === 'string' && token !== '' && current && current.vkAccessToken === '') {
            current = { ...current, vkAccessToken: token };
            notify();
          }
        })
        .catch(() => undefined);
    }
  }
  return current;
}

/** Changes some fields and writes the record back (the VK token to the credential store). */
export function updateAssistantSettings(change: Partial<AssistantSettings>): AssistantSettings {
  const before = assistantSettings();
  const next = normaliseSettings({ ...before, ...change });
  current = next;
  try {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify(plainRecord(next)));
  } catch {
    // not stored: the change lasts for this window
  }
  if (next.vkAccessToken !== before.vkAccessToken && hasDesktop()) {
    const write = next.vkAccessToken === '' ? Credentials.Delete(VK_TOKEN_KEY) : Credentials.Set(VK_TOKEN_KEY, next.vkAccessToken);
    void write.catch(() => undefined);
  }
  notify();
  return next;
}

function subscribe(l: () => void) {
  listeners.add(l);
  return () => listeners.delete(l);
}

export function useAssistantSettings(): [AssistantSettings, (change: Partial<AssistantSettings>) => void] {
  const s = useSyncExternalStore(subscribe, assistantSettings, assistantSettings);
  return [s, updateAssistantSettings];
}
