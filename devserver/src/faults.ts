// Fault rules for tests: the next N requests to a path answer a status, stall until the client
// gives up, have their answer cut in the middle of an event (or of a plain body), or have one
// byte of a plain body changed (a file that is not what was published), or ("resign", on an update
// manifest's signature) are signed with a key of the moment instead of the release key.
import type { ServerResponse } from 'node:http';
import { z } from 'zod/v4';

export const faultRule = z.object({
  // An exact path; a "*" inside stands for one path segment ("/chats/*/turns/*/events"), a
  // trailing "*" for any rest.
  path: z.string().startsWith('/'),
  method: z.string().optional(), // any method when absent
  count: z.number().int().min(1).max(1000).default(1),
  action: z.enum(['status', 'stall', 'cut', 'change', 'resign']),
  status: z.number().int().min(100).max(599).optional(),
  body: z.unknown().optional(),
  after_events: z.number().int().min(0).optional(), // cut: whole events written first
});

export interface Rule {
  path: string;
  method?: string;
  count: number;
  action: 'status' | 'stall' | 'cut' | 'change' | 'resign';
  status?: number;
  body?: unknown;
  afterEvents?: number;
}

export class Faults {
  private rules: Rule[] = [];
  private held = new Set<ServerResponse>();

  add(r: z.infer<typeof faultRule>) {
    this.rules.push({
      path: r.path, method: r.method?.toUpperCase(), count: r.count, action: r.action,
      status: r.status, body: r.body, afterEvents: r.after_events,
    });
  }

  // The first rule that matches this request, used up by one.
  take(method: string, path: string): Rule | undefined {
    if (path.startsWith('/admin/')) return undefined;
    const i = this.rules.findIndex((r) => (!r.method || r.method === method) && pathMatches(r.path, path));
    if (i < 0) return undefined;
    const rule = this.rules[i];
    if (--rule.count === 0) this.rules.splice(i, 1);
    return rule;
  }

  // Keeps a stalled answer open until the client leaves or the rules are reset.
  hold(res: ServerResponse) {
    this.held.add(res);
    res.on('close', () => this.held.delete(res));
  }

  reset() {
    this.rules = [];
    for (const res of this.held) res.destroy();
    this.held.clear();
  }
}

function pathMatches(pattern: string, path: string): boolean {
  const rest = pattern.endsWith('*');
  const parts = (rest ? pattern.slice(0, -1) : pattern).split('*');
  const re = parts.map((p) => p.replace(/[.+?^${}()|[\]\\]/g, '\\$&')).join('[^/]*');
  return new RegExp(`^${re}${rest ? '' : '$'}`).test(path);
}
