// The getting-started guide's steps and whether the user has already been through it (kept on
// the device; a storage that fails only means the guide may show again).
import type { MessageKey } from '../i18n/messages';

export const TUTORIAL_KEY = 'kelpwing.tutorial';

export const STEPS: { title: MessageKey; text: MessageKey }[] = [
  { title: 'tutorial.s1title', text: 'tutorial.s1' },
  { title: 'tutorial.s2title', text: 'tutorial.s2' },
  { title: 'tutorial.s3title', text: 'tutorial.s3' },
  { title: 'tutorial.s4title', text: 'tutorial.s4' },
  { title: 'tutorial.s5title', text: 'tutorial.s5' },
];

type Storage = Pick<globalThis.Storage, 'getItem' | 'setItem' | 'removeItem'>;

const local = (): Storage | null => {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
};

export function tutorialSeen(storage: Storage | null = local()): boolean {
  try {
    return storage?.getItem(TUTORIAL_KEY) === 'done';
  } catch {
    return false;
  }
}

export function markTutorial(seen: boolean, storage: Storage | null = local()): void {
  try {
    if (seen) storage?.setItem(TUTORIAL_KEY, 'done');
    else storage?.removeItem(TUTORIAL_KEY);
  } catch {
    // not stored: the guide may show again next time
  }
}
