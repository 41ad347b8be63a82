// The current route from the window's address (wouter follows history and popstate) and the
// navigation that writes it back, keeping the query and the fragment.
import { useCallback, useMemo } from 'react';
import { useLocation } from 'wouter';
import { formatRoute, parseRoute, type Route } from './route';

export function useRoute(): [Route, (route: Route, opts?: { replace?: boolean }) => void] {
  const [path, setLocation] = useLocation();
  const route = useMemo(() => parseRoute(path), [path]);
  const navigate = useCallback(
    (next: Route, opts: { replace?: boolean } = {}) => {
      const target = formatRoute(next);
      if (target === location.pathname) return;
      setLocation(target + location.search + location.hash, { replace: opts.replace });
    },
    [setLocation],
  );
  return [route, navigate];
}
