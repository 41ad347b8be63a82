import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';

// React's JSX through esbuild's automatic runtime; the build output is embedded into the
// executable by the C++ build, so it must not depend on anything outside dist/.
// Each build gets its own identifier: a page that fails to load a piece of an older build reloads
// once per build.
const buildId = Date.now().toString(36);

// The built page names its bundle in <meta name="kelpwing-bundle"> instead of loading it with a
// module script: public/boot.js paints the start screen's first state and then starts the bundle.
// With the script in the page, WebKit runs the whole bundle before it paints anything.
export function bundleAfterFirstPaint(): Plugin {
  return {
    name: 'kelpwing-bundle-after-first-paint',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(html) {
        const entry = /<script type="module" crossorigin src="([^"]+)"><\/script>/;
        const m = entry.exec(html);
        if (!m) throw new Error('index.html: no module script for the bundle');
        return html.replace(entry, `<meta name="kelpwing-bundle" content="${m[1]}">`);
      },
    },
  };
}

export default defineConfig({
  esbuild: { jsx: 'automatic' },
  plugins: [bundleAfterFirstPaint()],
  define: { 'import.meta.env.VITE_BUILD_ID': JSON.stringify(buildId) },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    sourcemap: false,
    chunkSizeWarningLimit: 2000,
    rollupOptions: {
      output: {
        // Only the start-up bundle is called index-*.js; a shared piece that Rollup would name
        // after a library's index module gets a name of its own.
        chunkFileNames: (chunk) => (chunk.name === 'index' ? 'assets/shared-[hash].js' : 'assets/[name]-[hash].js'),
      },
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
