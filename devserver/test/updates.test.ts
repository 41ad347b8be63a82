import { generateKeyPairSync, randomBytes, sign, verify } from 'node:crypto';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { serve } from './helpers.ts';

const dir = mkdtempSync(join(tmpdir(), 'kw-updates-'));
const { publicKey, privateKey } = generateKeyPairSync('ed25519');
const manifest = Buffer.from(JSON.stringify({ version: '0.2.0', notes: 'x', platforms: {} }));
const archive = randomBytes(100_000);
writeFileSync(join(dir, 'update.json'), manifest);
writeFileSync(join(dir, 'update.json.sig'), sign(null, manifest, privateKey));
writeFileSync(join(dir, 'kelpwing-0.2.0-linux-amd64.tar.gz'), archive);
process.env.KELPWING_UPDATE_DIR = dir;

const srv = serve();
afterAll(() => rmSync(dir, { recursive: true, force: true }));
const get = (name: string, headers: Record<string, string> = {}) => fetch(`${srv.url}/kelpwing/${name}`, { headers });
const bytes = async (res: Response) => Buffer.from(await res.arrayBuffer());
const rule = (path: string, action: string) =>
  fetch(`${srv.url}/admin/faults`, {
    method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ path: `/kelpwing/${path}`, action }),
  });

describe('desktop update location', () => {
  it('serves the manifest, its signature and the archive without a token', async () => {
    const m = await bytes(await get('update.json'));
    expect(m.equals(manifest)).toBe(true);
    expect(verify(null, m, publicKey, await bytes(await get('update.json.sig')))).toBe(true);
    expect((await bytes(await get('kelpwing-0.2.0-linux-amd64.tar.gz'))).equals(archive)).toBe(true);
  });

  it('answers a byte range for a resumed download, and 416 past the end', async () => {
    const res = await get('kelpwing-0.2.0-linux-amd64.tar.gz', { range: 'bytes=60000-' });
    expect(res.status).toBe(206);
    expect(res.headers.get('content-range')).toBe(`bytes 60000-99999/100000`);
    expect((await bytes(res)).equals(archive.subarray(60000))).toBe(true);
    expect((await get('kelpwing-0.2.0-linux-amd64.tar.gz', { range: 'bytes=100000-' })).status).toBe(416);
  });

  it('refuses names outside the folder', async () => {
    for (const name of ['..%2Fupdate.json', '.hidden', 'nothing.tar.gz']) {
      expect((await get(name)).status).toBe(404);
    }
  });

  it('signs with a key of the moment under "resign", and cuts or changes the archive', async () => {
    await rule('update.json.sig', 'resign');
    const sig = await bytes(await get('update.json.sig'));
    expect(sig.length).toBe(64);
    expect(verify(null, manifest, publicKey, sig)).toBe(false);
    expect(verify(null, manifest, publicKey, await bytes(await get('update.json.sig')))).toBe(true);

    await rule('kelpwing-0.2.0-linux-amd64.tar.gz', 'change');
    const changed = await bytes(await get('kelpwing-0.2.0-linux-amd64.tar.gz'));
    expect(changed.length).toBe(archive.length);
    expect(changed.equals(archive)).toBe(false);
    await rule('kelpwing-0.2.0-linux-amd64.tar.gz', 'cut');
    await expect((async () => bytes(await get('kelpwing-0.2.0-linux-amd64.tar.gz')))()).rejects.toThrow();
  });
});
