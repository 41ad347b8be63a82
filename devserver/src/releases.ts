// The companion tool's release download location: GET /releases/grelkin/{version}/{file} (no
// token) answers the files of devserver/releases/grelkin/{version} (the stand-in tool's
// archives and their SHA256SUMS, built by that folder's build.sh). Only files found there at
// start are served; fault rules (404, a cut body, a changed byte) apply as on every path.
import type { FastifyInstance } from 'fastify';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { ApiError } from './http.ts';

const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..', 'releases', 'grelkin');

function loadReleases(): Map<string, Buffer> {
  const files = new Map<string, Buffer>();
  for (const version of readdirSync(ROOT)) {
    const dir = join(ROOT, version);
    if (!/^v\d+\.\d+\.\d+$/.test(version) || !statSync(dir).isDirectory()) continue;
    for (const name of readdirSync(dir)) files.set(`${version}/${name}`, readFileSync(join(dir, name)));
  }
  return files;
}

export function registerReleases(app: FastifyInstance) {
  const files = loadReleases();
  app.get<{ Params: { version: string; file: string } }>(
    '/releases/grelkin/:version/:file',
    { config: { auth: 'none' } },
    async (req, reply) => {
      const body = files.get(`${req.params.version}/${req.params.file}`);
      if (!body) throw new ApiError(404, 'release_file_not_found', 'Нет такого файла в релизе.');
      const type = req.params.file === 'SHA256SUMS' ? 'text/plain; charset=utf-8' : 'application/octet-stream';
      return reply.header('content-type', type).send(body);
    },
  );
}
