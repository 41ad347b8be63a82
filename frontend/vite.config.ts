import { defineConfig } from 'vitest/config';

// React's JSX through esbuild's automatic runtime; the build output is embedded into the
// executable by the C++ build, so it must not depend on anything outside dist/.
export default defineConfig({
  esbuild: { jsx: 'automatic' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    sourcemap: false,
    chunkSizeWarningLimit: 2000,
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
  },
});
