// The start of a window's session: with stored tokens, the current user. A server that cannot be
// reached (or fails on its side) at that moment is not a logout: the tokens stay and the window
// says the server is unreachable and tries again.
import { ApiError, type Request } from '../api/request';
import { SessionError, type Session } from './session';

export interface User {
  id: string;
  name?: string;
  email?: string;
}

export type StartUp = { kind: 'user'; user: User } | { kind: 'signed_out' } | { kind: 'unreachable' };

/** Whether a failure says the server is away rather than the session gone. */
export function serverDown(e: unknown): boolean {
  if (e instanceof SessionError) return e.code === 'server_unavailable';
  if (e instanceof ApiError) return e.kind === 'unreachable' || e.kind === 'invalid' || e.status >= 500;
  return false;
}

/** Reads the stored tokens (first) and the current user. */
export async function startUp(session: Session, request: Request, restore = true): Promise<StartUp> {
  if (restore) await session.restore();
  if (!session.hasTokens) return { kind: 'signed_out' };
  try {
    const user = await request<User>('GET', '/auth/me');
    if (!user || typeof user !== 'object' || typeof user.id !== 'string') return { kind: 'unreachable' };
    return { kind: 'user', user };
  } catch (e) {
    // A lost session has cleared the tokens by now (the unauthorised handler).
    return serverDown(e) && session.hasTokens ? { kind: 'unreachable' } : { kind: 'signed_out' };
  }
}
