// The signed-in user for the whole window: start-up (stored tokens, then the current user),
// login through the browser, logout, and the request function bound to this session.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { createRequest, type Request } from '../api/request';
import { clearSessionSecrets } from '../assistant/secrets';
import { apiBase } from '../config';
import { browserLogin, type Provider } from './login';
import { Session, type TokenStore } from './session';

export interface User {
  id: string;
  name?: string;
  email?: string;
}

interface SessionApi {
  ready: boolean;
  user: User | null;
  session: Session;
  request: Request;
  login(provider: Provider): Promise<void>;
  logout(): Promise<void>;
}

const Ctx = createContext<SessionApi | null>(null);

export function SessionProvider({ store, children }: { store: TokenStore; children: ReactNode }) {
  const [ready, setReady] = useState(false);
  const [user, setUser] = useState<User | null>(null);
  const session = useMemo(() => new Session({ apiBase, store }), [store]);
  const lost = useCallback(() => {
    clearSessionSecrets();
    setUser(null);
    void session.clear();
  }, [session]);
  const request = useMemo(() => createRequest({ apiBase, session, onUnauthorized: lost }), [session, lost]);

  useEffect(() => {
    let live = true;
    (async () => {
      await session.restore();
      if (session.hasTokens) {
        const me = await request<User>('GET', '/auth/me').catch(() => null);
        if (live && me) setUser(me);
      }
    })().finally(() => live && setReady(true));
    return () => {
      live = false;
    };
  }, [session, request]);

  const login = useCallback(
    async (provider: Provider) => {
      const tokens = await browserLogin(apiBase(), provider);
      await session.store(tokens);
      setUser(await request<User>('GET', '/auth/me'));
    },
    [session, request],
  );

  const logout = useCallback(async () => {
    if (session.accessToken) await request('POST', '/auth/logout').catch(() => undefined);
    await session.clear();
    clearSessionSecrets();
    setUser(null);
  }, [session, request]);

  const value = useMemo(() => ({ ready, user, session, request, login, logout }), [ready, user, session, request, login, logout]);
  return <Ctx.Provider value={value}>{children}</Ctx.Provider>;
}

export function useSession(): SessionApi {
  const v = useContext(Ctx);
  if (!v) throw new Error('useSession outside SessionProvider');
  return v;
}
