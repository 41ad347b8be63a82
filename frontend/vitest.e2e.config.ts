import { defineConfig } from 'vitest/config';

// End-to-end tests: the built UI in Debian's chromium against the stand-in server (run
// `npm run build` first).
export default defineConfig({
  test: {
    include: ['e2e/**/*.e2e.ts'],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
