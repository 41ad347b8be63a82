// Addresses inside a cell's text as links: e-mail, phone, Telegram, VK, Instagram and web
// addresses. The page opens them through the shell (web and mail addresses only in the window).

export interface Part {
  text: string;
  href?: string;
}

const PATTERN = new RegExp(
  [
    /(?<email>[\w.+-]+@[\w-]+(?:\.[\w-]+)+)/.source,
    /(?<url>https?:\/\/[^\s,;<>"«»]+)/.source,
    /(?<handle>(?<![\w@.])@[A-Za-z0-9_.]{3,64})/.source,
    /(?<domain>(?<![\w@./])(?:[a-z0-9-]+\.)+(?:[a-z]{2,24}|рф)(?:\/[^\s,;<>"«»]*)?)/.source,
    /(?<phone>\+?\d[\d\s()-]{8,18}\d)/.source,
  ].join('|'),
  'giu',
);

const trimEnd = (s: string) => s.replace(/[.)\]!?:]+$/, '');

/** The href of a handle for the network of its column, if it has one. */
function handleHref(handle: string, columnKey: string): string | undefined {
  const name = handle.slice(1);
  if (columnKey.includes('telegram')) return `https://t.me/${name}`;
  if (columnKey.includes('instagram')) return `https://instagram.com/${name}`;
  if (columnKey === 'vk' || columnKey.startsWith('vk_')) return `https://vk.com/${name}`;
  return undefined;
}

export function linkParts(text: string, columnKey = ''): Part[] {
  const out: Part[] = [];
  let last = 0;
  for (const m of text.matchAll(PATTERN)) {
    const g = m.groups ?? {};
    let found = m[0];
    let href: string | undefined;
    if (g.email) href = `mailto:${found}`;
    else if (g.url) {
      found = trimEnd(found);
      href = found;
    } else if (g.handle) href = handleHref(found, columnKey);
    else if (g.domain) {
      found = trimEnd(found);
      href = `https://${found}`;
    } else if (g.phone) {
      // A bare run of digits is a number (an INN), not a phone: a phone starts with "+" or is grouped.
      if (!found.startsWith('+') && !/[\s()-]/.test(found)) continue;
      const digits = found.replace(/[^\d+]/g, '');
      if (digits.replace('+', '').length < 10) continue;
      href = `tel:${digits}`;
    }
    if (!href) continue;
    const at = m.index ?? 0;
    if (at > last) out.push({ text: text.slice(last, at) });
    out.push({ text: found, href });
    last = at + found.length;
  }
  if (last < text.length) out.push({ text: text.slice(last) });
  return out;
}
