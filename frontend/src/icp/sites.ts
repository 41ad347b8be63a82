// The customer profile's rules that need no screen: the site list (split, de-duplicated without
// letter case, at most SITES_MAX), list equality, and when the form may be saved.

export const DESCRIPTION_MAX = 4000;
export const SITES_MAX = 20;
// What the list may hold at all: a pasted list beyond the limit is kept (so the hint can show
// its true count) up to this many, and cut there.
export const PIECES_MAX = 10_000;
const SITE_CHARS_MAX = 253;
const SEPARATOR = /[\s,;]+/;

/** The domains of a text: split at white space, commas and semicolons; empty pieces dropped. */
export function splitSites(text: string): string[] {
  const out: string[] = [];
  for (const piece of text.split(SEPARATOR)) {
    if (piece === '') continue;
    out.push(piece.slice(0, SITE_CHARS_MAX));
    if (out.length >= PIECES_MAX) break;
  }
  return out;
}

/** The list with the text's domains added; a domain already there in any letter case is dropped. */
export function addSites(list: readonly string[], text: string): string[] {
  const seen = new Set(list.map((s) => s.toLowerCase()));
  const out = [...list];
  for (const site of splitSites(text)) {
    const key = site.toLowerCase();
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(site);
    if (out.length >= PIECES_MAX) break;
  }
  return out;
}

/** The domains of a text as a fresh list (the first spelling of a repeated domain stays). */
export const sitesOf = (text: string) => addSites([], text);

/** Same length and equal items in order, without regard to letter case. */
export function sameSites(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((s, i) => s.toLowerCase() === b[i].toLowerCase());
}

export const hasSeparator = (text: string) => SEPARATOR.test(text);

/** What a key press in the site input does with the list and the input. */
export type SiteKeyResult = { list: string[]; input: string; handled: boolean };

export function siteKey(key: string, list: readonly string[], input: string): SiteKeyResult {
  const same = { list: [...list], input, handled: false };
  if (key === 'Enter' || key === ',' || key === ' ') {
    // With nothing typed the key does nothing (and a blank or comma is not typed either).
    if (input.trim() === '') return { ...same, input: '', handled: true };
    return { list: addSites(list, input), input: '', handled: true };
  }
  if (key === 'Backspace' && input === '' && list.length > 0) return { list: list.slice(0, -1), input: '', handled: true };
  return same;
}

export interface ProfileForm {
  description: string;
  sites: string[];
}

export interface SaveState {
  busy: boolean;
  /** The form was opened to start a warmth calculation: saving is offered even unchanged. */
  forHeat: boolean;
}

export function changed(form: ProfileForm, saved: ProfileForm): boolean {
  return form.description !== saved.description || !sameSites(form.sites, saved.sites);
}

export function canSave(form: ProfileForm, saved: ProfileForm, s: SaveState): boolean {
  if (s.busy || form.sites.length > SITES_MAX || form.description.length > DESCRIPTION_MAX) return false;
  if (form.description.trim() === '') return false;
  return s.forHeat || changed(form, saved);
}

/** The body of a save: the description, and the sites only when the list changed. */
export function saveBody(form: ProfileForm, saved: ProfileForm): { description: string; client_sites?: string[] } {
  return sameSites(form.sites, saved.sites) ? { description: form.description } : { description: form.description, client_sites: form.sites };
}
