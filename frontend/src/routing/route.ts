// The screen the window shows, as a record read from and written to the address's path.

export const TABS = ['boards', 'client', 'forms', 'chats', 'team'] as const;
export type Tab = (typeof TABS)[number];
export const SETTINGS_SECTIONS = ['interface', 'assistant', 'connections'] as const;
export type SettingsSection = (typeof SETTINGS_SECTIONS)[number];

export type Route =
  | { kind: 'home' }
  | { kind: 'settings'; section: SettingsSection }
  | { kind: 'workspace'; workspace: string; tab: Tab; board?: string; assistant?: boolean }
  | { kind: 'legacy'; owner: string; rest: string };

const HOME: Route = { kind: 'home' };

const asTab = (s: string): Tab => ((TABS as readonly string[]).includes(s) ? (s as Tab) : 'boards');
const asSection = (s: string): SettingsSection =>
  (SETTINGS_SECTIONS as readonly string[]).includes(s) ? (s as SettingsSection) : 'interface';

function decode(segment: string): string {
  try {
    return decodeURIComponent(segment);
  } catch {
    return '';
  }
}

export function parseRoute(path: string): Route {
  if (path === '/' || path === '') return HOME;
  const segs = path.replace(/^\//, '').split('/').map(decode);
  if (segs.some((s) => s === '')) return HOME;
  const [first, second, third, fourth] = segs;
  if (first === 'settings' && segs.length <= 2) return { kind: 'settings', section: asSection(second ?? '') };
  if (first === 'w' && segs.length >= 2 && segs.length <= 4) {
    const workspace = second;
    if (segs.length === 2) return { kind: 'workspace', workspace, tab: 'boards' };
    if (third === 'boards' && fourth !== undefined) return { kind: 'workspace', workspace, tab: 'boards', board: fourth };
    if (third === 'client' && fourth === 'assistant') return { kind: 'workspace', workspace, tab: 'client', assistant: true };
    if (segs.length === 3) return { kind: 'workspace', workspace, tab: asTab(third) };
    return { kind: 'workspace', workspace, tab: 'boards' };
  }
  if (segs.length <= 2) return { kind: 'legacy', owner: first, rest: second ?? '' };
  return HOME;
}

export function formatRoute(route: Route): string {
  const e = encodeURIComponent;
  switch (route.kind) {
    case 'home':
      return '/';
    case 'settings':
      return `/settings/${route.section}`;
    case 'legacy':
      return route.rest ? `/${e(route.owner)}/${e(route.rest)}` : `/${e(route.owner)}`;
    case 'workspace': {
      const base = `/w/${e(route.workspace)}`;
      if (route.tab === 'boards') return route.board ? `${base}/boards/${e(route.board)}` : base;
      if (route.tab === 'client' && route.assistant) return `${base}/client/assistant`;
      return `${base}/${route.tab}`;
    }
  }
}

/** A link target that stays inside the app: a path, not "//host" or "/\\host", no white space. */
export function isInAppLink(href: string): boolean {
  return href.startsWith('/') && !href.startsWith('//') && !href.startsWith('/\\') && !/\s/.test(href);
}
