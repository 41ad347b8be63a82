// How an assistant's finished answer is shown: Markdown with raw HTML disabled, bare links linked
// and single line breaks kept; the agent's "@@open:telegram@@" markers removed; links into the
// customer profile and public form previews marked as actions; up to 3 form previews; and the
// first table file the answer names, for the "open folder" button.
import MarkdownIt from 'markdown-it';

const md = new MarkdownIt({ html: false, linkify: true, breaks: true });

const OPEN_MARKER = /\s*@@open:(telegram|instagram)@@\s*/gi;
const PREVIEW_PATH = /^\/p\/prv_[A-Za-z0-9]{22}$/;
const CLIENT_PATH = /^\/w\/[^/?#\s]+\/client(\/assistant)?$/;

/** The answer without the agent's open markers (each with its white space becomes one blank). */
export const cleanAnswer = (text: string) => text.replace(OPEN_MARKER, ' ');

/** A public form preview address: http or https, path /p/prv_ and exactly 22 letters or digits. */
export function isPreviewLink(href: string): boolean {
  try {
    const url = new URL(href);
    return (url.protocol === 'http:' || url.protocol === 'https:') && PREVIEW_PATH.test(url.pathname);
  } catch {
    return false;
  }
}

/** Whether a link gets the action look: the customer profile pages and form previews. */
export const isActionLink = (href: string) => CLIENT_PATH.test(href.split(/[?#]/)[0]) || isPreviewLink(href);

md.renderer.rules.link_open = (tokens, idx, options, _env, self) => {
  const href = String(tokens[idx].attrGet('href') ?? '');
  if (isActionLink(href)) tokens[idx].attrJoin('class', 'chat-action');
  return self.renderToken(tokens, idx, options);
};

/** The answer as HTML (escaped: the model's text never becomes markup of its own). */
export function renderMarkdown(text: string): string {
  return md.render(cleanAnswer(text));
}

const URLS = /https?:\/\/[^\s<>"'`)\]]+/g;

/** Up to 3 distinct form preview links of an answer, in order. */
export function previewLinks(text: string): string[] {
  const out: string[] = [];
  for (const m of cleanAnswer(text).matchAll(URLS)) {
    const href = m[0].replace(/[.,;:!?]+$/, '');
    if (isPreviewLink(href) && !out.includes(href)) out.push(href);
    if (out.length === 3) break;
  }
  return out;
}

// An absolute path of a table file: a drive letter and "\" segments, or "/" segments (not inside
// an address), each segment bounded so a long line costs linear time.
const WINDOWS_FILE = /[A-Za-z]:\\(?:[^\\/:*?"<>|\r\n]{1,255}\\)*[^\\/:*?"<>|\r\n]{1,255}\.(?:csv|xlsx|xls)(?![A-Za-z0-9])/i;
const POSIX_FILE = /(?:^|[\s"'«(`])(\/(?:[^/\s"'<>|*?`»]{1,255}\/)*[^/\s"'<>|*?`»]{1,255}\.(?:csv|xlsx|xls))(?![A-Za-z0-9])/i;

/** The first table file (.csv, .xlsx, .xls) an answer names by its absolute path, if any. */
export function filePath(text: string): string | null {
  const win = WINDOWS_FILE.exec(text);
  const posix = POSIX_FILE.exec(text);
  if (win && (!posix || win.index <= posix.index)) return win[0].trim();
  return posix ? posix[1] : null;
}
