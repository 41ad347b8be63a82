// Reading the profile assistant's answer: the model is told to answer with one JSON object
// {reply, description, client_sites}; a code fence around it is tolerated, anything else is an
// answer in an unexpected format. A draft holds only what differs from the form.
import { DESCRIPTION_MAX, SITES_MAX, sitesOf, type ProfileForm } from './sites';

/** The answer could not be read as the agreed JSON object. */
export class AnswerFormatError extends Error {
  constructor(why: string) {
    super(`profile assistant answer: ${why}`);
    this.name = 'AnswerFormatError';
  }
}

export interface Answer {
  reply: string;
  description: string | null;
  client_sites: string[] | null;
}

export interface Draft {
  description?: string;
  sites?: string[];
}

// Far above what 1500 output tokens can hold; a longer text is not read at all.
export const ANSWER_CHARS_MAX = 64 * 1024;
const SITES_READ_MAX = 1000;

const FENCE_OPEN = /^```(?:json)?[ \t]*\r?\n?/i;
const FENCE_CLOSE = /\r?\n?```$/;

export function parseAnswer(raw: string): Answer {
  if (raw.length > ANSWER_CHARS_MAX) throw new AnswerFormatError('too long');
  let text = raw.trim();
  if (FENCE_OPEN.test(text)) text = text.replace(FENCE_OPEN, '').replace(FENCE_CLOSE, '').trim();
  let body: unknown;
  try {
    body = JSON.parse(text);
  } catch {
    throw new AnswerFormatError('not JSON');
  }
  if (typeof body !== 'object' || body === null || Array.isArray(body)) throw new AnswerFormatError('not an object');
  const o = body as Record<string, unknown>;
  const reply = typeof o.reply === 'string' ? o.reply : '';
  const description = typeof o.description === 'string' && o.description.trim() !== '' ? o.description.trim() : null;
  let sites: string[] | null = null;
  if (Array.isArray(o.client_sites)) {
    if (o.client_sites.length > SITES_READ_MAX || !o.client_sites.every((s) => typeof s === 'string')) {
      throw new AnswerFormatError('client_sites is not a list of texts');
    }
    sites = (o.client_sites as string[]).map((s) => s.trim()).filter((s) => s !== '');
  } else if (o.client_sites !== undefined && o.client_sites !== null) {
    throw new AnswerFormatError('client_sites is not a list');
  }
  if (reply === '' && description === null && sites === null) throw new AnswerFormatError('nothing to read');
  return { reply, description, client_sites: sites };
}

/** What the answer proposes that differs from the form, or null when nothing does. */
export function makeDraft(a: Answer, form: ProfileForm): Draft | null {
  const draft: Draft = {};
  if (a.description !== null) {
    const description = a.description.slice(0, DESCRIPTION_MAX);
    if (description !== form.description) draft.description = description;
  }
  if (a.client_sites !== null) {
    const sites = a.client_sites.slice(0, SITES_MAX);
    if (sites.join('\n') !== form.sites.join('\n')) draft.sites = sites;
  }
  return draft.description !== undefined || draft.sites !== undefined ? draft : null;
}

/** The form with a draft applied; the sites go through the site list's own rules. */
export function applyDraft(form: ProfileForm, d: Draft): ProfileForm {
  return {
    description: d.description ?? form.description,
    sites: d.sites ? sitesOf(d.sites.join(' ')).slice(0, SITES_MAX) : form.sites,
  };
}
