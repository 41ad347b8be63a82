// Accounts, the rights they give, the tabs they offer, and where a route lands once the
// accounts are known.
import type { Route, Tab } from '../routing/route';

export type Role = 'owner' | 'admin' | 'member' | 'viewer';

export interface Workspace {
  id: string;
  name: string;
}

export interface Account {
  id: string;
  type: 'personal' | 'team';
  name: string;
  role: Role;
  workspaces: Workspace[];
}

const ROLES: Role[] = ['owner', 'admin', 'member', 'viewer'];
const isText = (v: unknown): v is string => typeof v === 'string';

/**
 * The accounts of a GET "/accounts" answer; none when it is not a list. Entries of another shape
 * are left out, names that are not texts read as empty, an unknown role as "viewer".
 */
export function parseAccounts(body: unknown): Account[] | null {
  if (!Array.isArray(body)) return null;
  const out: Account[] = [];
  for (const a of body) {
    if (typeof a !== 'object' || a === null) continue;
    const { id, type, name, role, workspaces } = a as Record<string, unknown>;
    if (!isText(id) || id === '' || (type !== 'personal' && type !== 'team') || !Array.isArray(workspaces)) continue;
    const ws = workspaces.filter((w): w is Workspace => typeof w === 'object' && w !== null && isText(w.id) && w.id !== '');
    out.push({
      id,
      type,
      name: isText(name) ? name : '',
      role: ROLES.includes(role as Role) ? (role as Role) : 'viewer',
      workspaces: ws.map((w) => ({ id: w.id, name: isText(w.name) ? w.name : '' })),
    });
  }
  return out;
}

export const canEdit = (a: Account | undefined) => !!a && a.role !== 'viewer';
export const isAdmin = (a: Account | undefined) => !!a && (a.type === 'personal' || a.role === 'owner' || a.role === 'admin');

/** Tabs the account offers: boards and client always, team for personal accounts and admins. */
export function tabsOf(a: Account): Tab[] {
  return isAdmin(a) ? ['boards', 'client', 'team'] : ['boards', 'client'];
}

export const accountOf = (accounts: Account[], workspace: string) =>
  accounts.find((a) => a.workspaces.some((w) => w.id === workspace));

const LEGACY_TABS: Record<string, Tab> = { members: 'team', forms: 'forms', client: 'client', chat: 'chats' };

function fallback(accounts: Account[]): Route | null {
  const account = accounts.find((a) => a.type === 'personal') ?? accounts[0];
  const ws = account?.workspaces[0];
  return ws ? { kind: 'workspace', workspace: ws.id, tab: 'boards' } : null;
}

// Keeps a workspace route to what its account offers.
function fit(route: Extract<Route, { kind: 'workspace' }>, account: Account): Route {
  const tab = tabsOf(account).includes(route.tab) ? route.tab : 'boards';
  const out: Route = { kind: 'workspace', workspace: route.workspace, tab };
  if (tab === 'boards' && route.board) out.board = route.board;
  if (tab === 'client' && route.assistant) out.assistant = true;
  return out;
}

/**
 * Where a route lands for these accounts: unknown workspaces and owners go to the personal
 * account's first workspace, tabs the account does not offer to its boards. Settings stay; with
 * no workspace at all the route is none.
 */
export function resolveRoute(route: Route, accounts: Account[]): Route | null {
  switch (route.kind) {
    case 'settings':
      return route;
    case 'home':
      return fallback(accounts);
    case 'workspace': {
      const account = accountOf(accounts, route.workspace);
      return account ? fit(route, account) : fallback(accounts);
    }
    case 'legacy': {
      const personal = route.owner === 'personal' || route.owner.startsWith('personal:');
      const account = personal
        ? accounts.find((a) => a.type === 'personal')
        : accounts.find((a) => a.type === 'team' && a.id === route.owner);
      const ws = account?.workspaces[0];
      if (!account || !ws) return fallback(accounts);
      const tab = LEGACY_TABS[route.rest];
      const target: Extract<Route, { kind: 'workspace' }> = tab
        ? { kind: 'workspace', workspace: ws.id, tab }
        : { kind: 'workspace', workspace: ws.id, tab: 'boards', ...(route.rest && { board: route.rest }) };
      return fit(target, account);
    }
  }
}
