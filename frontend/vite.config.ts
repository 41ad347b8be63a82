import { defineConfig } from 'vitest/config';

// React's JSX through esbuild's automatic runtime; the build output is embedded into the
// executable by the C++ build, so it must not depend on anything outside dist/.
// Each build gets its own identifier: a page that fails to load a piece of an older build reloads
// once per build.
const buildId = Date.now().toString(36);

export default defineConfig({
  esbuild: { jsx: 'automatic' },
  define: { 'import.meta.env.VITE_BUILD_ID': JSON.stringify(buildId) },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    sourcemap: false,
    chunkSizeWarningLimit: 2000,
    rollupOptions: {
      // React Query marks its modules "use client" for server renderers; a plain bundle ignores it.
      onwarn(warning, warn) {
        if (warning.code !== 'MODULE_LEVEL_DIRECTIVE') warn(warning);
      },
    },
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    exclude: ['e2e/**'],
  },
});
