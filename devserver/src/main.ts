// Entry point: `node start.mjs [--port N] [--host H] [--job-step-ms N] [--token-delay-ms N]
// [--answer-delay-ms N]` (every answer waits N ms first, a slow link's round trip). Prints one line
// "devserver listening on http://HOST:PORT" once it accepts connections (--port 0 picks a free
// port), and stops on SIGINT or SIGTERM.
import { parseArgs } from 'node:util';
import { buildServer } from './app.ts';

const { values } = parseArgs({
  options: {
    port: { type: 'string', default: process.env.KELPWING_DEVSERVER_PORT ?? '8001' },
    host: { type: 'string', default: '127.0.0.1' },
    'job-step-ms': { type: 'string' },
    'token-delay-ms': { type: 'string' },
    'answer-delay-ms': { type: 'string' },
  },
});

const number = (text: string | undefined, name: string) => {
  if (text === undefined) return undefined;
  const n = Number(text);
  if (!Number.isInteger(n) || n < 0) {
    console.error(`devserver: --${name} wants a whole number, got ${JSON.stringify(text)}`);
    process.exit(2);
  }
  return n;
};

const port = number(values.port, 'port')!;
const { app } = await buildServer({
  ...(values['job-step-ms'] !== undefined && { jobStepMs: number(values['job-step-ms'], 'job-step-ms') }),
  ...(values['token-delay-ms'] !== undefined && { tokenDelayMs: number(values['token-delay-ms'], 'token-delay-ms') }),
  ...(values['answer-delay-ms'] !== undefined && { answerDelayMs: number(values['answer-delay-ms'], 'answer-delay-ms') }),
});
try {
  await app.listen({ port, host: values.host });
} catch (e) {
  console.error(`devserver: cannot listen on ${values.host}:${port}: ${(e as Error).message}`);
  process.exit(1);
}
const addr = app.server.address();
const actual = typeof addr === 'object' && addr ? addr.port : port;
console.log(`devserver listening on http://${values.host}:${actual}`);

const stop = () => {
  app.close().finally(() => process.exit(0));
  setTimeout(() => process.exit(0), 2000).unref();
};
process.on('SIGINT', stop);
process.on('SIGTERM', stop);
