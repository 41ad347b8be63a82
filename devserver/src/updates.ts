// The desktop program's update location: GET /kelpwing/{file} (no token) answers the files of the
// folder KELPWING_UPDATE_DIR (what scripts/package writes: update.json, update.json.sig and the
// release archive), read at each request so a package built after the start is served. Archives
// answer byte ranges ("bytes=N-", 206), so a cut download can be resumed. Fault rules apply as on
// every path; "resign" on update.json.sig answers a signature made with a key of the moment.
// KELPWING_UPDATE_RATE (bytes a second) slows archive answers down, so the demo and the window
// test see the download's progress.
import type { FastifyInstance } from 'fastify';
import { generateKeyPairSync, sign } from 'node:crypto';
import { readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { Readable } from 'node:stream';
import { ApiError } from './http.ts';

const NAME = /^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$/;

function readRelease(dir: string, name: string): Buffer {
  if (!dir || !NAME.test(name)) throw new ApiError(404, 'update_file_not_found', 'Нет такого файла обновления.');
  const path = join(dir, name);
  try {
    if (!statSync(path).isFile()) throw new Error('not a file');
    return readFileSync(path);
  } catch {
    throw new ApiError(404, 'update_file_not_found', 'Нет такого файла обновления.');
  }
}

// The bytes in pieces of a tenth of the rate, one piece every 100 ms.
function paced(body: Buffer, rate: number): Readable {
  const piece = Math.max(1, Math.floor(rate / 10));
  let at = 0;
  let waiting = false;
  return new Readable({
    read() {
      if (waiting) return;
      if (at >= body.length) {
        this.push(null);
        return;
      }
      const next = body.subarray(at, at + piece);
      at += next.length;
      waiting = true;
      setTimeout(() => {
        waiting = false;
        this.push(next);
      }, 100);
    },
  });
}

export function registerUpdates(
  app: FastifyInstance,
  dir = process.env.KELPWING_UPDATE_DIR ?? '',
  rate = Number(process.env.KELPWING_UPDATE_RATE ?? 0),
) {
  const send = (body: Buffer, name: string) =>
    rate > 0 && !name.endsWith('.json') && !name.endsWith('.sig') ? paced(body, rate) : body;
  app.get<{ Params: { file: string } }>('/kelpwing/:file', { config: { auth: 'none' } }, async (req, reply) => {
    const name = req.params.file;
    if (name === 'update.json.sig' && req.fault?.resign) {
      const manifest = readRelease(dir, 'update.json');
      const { privateKey } = generateKeyPairSync('ed25519');
      return reply.header('content-type', 'application/octet-stream').send(sign(null, manifest, privateKey));
    }
    const body = readRelease(dir, name);
    const type = name.endsWith('.json') ? 'application/json' : 'application/octet-stream';
    reply.header('content-type', type).header('accept-ranges', 'bytes');
    const range = /^bytes=(\d+)-$/.exec(req.headers.range ?? '');
    if (range) {
      const from = Number(range[1]);
      if (from >= body.length) {
        return reply.code(416).header('content-range', `bytes */${body.length}`).send('');
      }
      return reply
        .code(206)
        .header('content-range', `bytes ${from}-${body.length - 1}/${body.length}`)
        .header('content-length', String(body.length - from))
        .send(send(body.subarray(from), name));
    }
    return reply.header('content-length', String(body.length)).send(send(body, name));
  });
}
