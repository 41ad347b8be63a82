import { createHash } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { serve } from './helpers.ts';

const srv = serve();
const base = '/releases/grelkin/v0.4.0/';
const sha256 = (b: Buffer) => createHash('sha256').update(b).digest('hex');
const get = async (name: string) => fetch(`${srv.url}${base}${name}`);

describe('grelkin release location', () => {
  it('serves the archives without a token, each matching its SHA256SUMS line', async () => {
    const sums = await (await get('SHA256SUMS')).text();
    const lines = sums.trim().split('\n').map((l) => l.split(/\s+/));
    expect(lines.map((l) => l[1]).sort()).toEqual([
      'grelkin-linux-amd64.tar.gz', 'grelkin-linux-arm64.tar.gz', 'grelkin-windows-amd64.zip',
    ]);
    for (const [digest, name] of lines) {
      const res = await get(name);
      expect(res.status).toBe(200);
      expect(sha256(Buffer.from(await res.arrayBuffer()))).toBe(digest);
    }
  });

  it('answers 404 for a file that is not in the release and for another version', async () => {
    expect((await get('grelkin-plan9-amd64.tar.gz')).status).toBe(404);
    expect((await fetch(`${srv.url}/releases/grelkin/v0.3.9/SHA256SUMS`)).status).toBe(404);
    expect((await fetch(`${srv.url}/releases/grelkin/..%2F..%2Fpackage.json/x`)).status).toBe(404);
  });

  it('applies fault rules: a 404, a changed byte and a cut body', async () => {
    const name = 'grelkin-linux-amd64.tar.gz';
    const whole = Buffer.from(await (await get(name)).arrayBuffer());
    const rule = (action: string, extra = {}) =>
      fetch(`${srv.url}/admin/faults`, {
        method: 'POST', headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ path: base + name, action, ...extra }),
      });

    await rule('status', { status: 404 });
    expect((await get(name)).status).toBe(404);

    await rule('change');
    const changed = Buffer.from(await (await get(name)).arrayBuffer());
    expect(changed.length).toBe(whole.length);
    expect(sha256(changed)).not.toBe(sha256(whole));

    await rule('cut');
    await expect((async () => Buffer.from(await (await get(name)).arrayBuffer()))()).rejects.toThrow();

    expect(sha256(Buffer.from(await (await get(name)).arrayBuffer()))).toBe(sha256(whole));
  });
});
