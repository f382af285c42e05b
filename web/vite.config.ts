/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import pkg from './package.json' with { type: 'json' };

const here = (rel: string) => decodeURIComponent(new URL(rel, import.meta.url).pathname);

// Build-time settings reach the code as import.meta.env.UI_*.
export default defineConfig({
  plugins: [react()],
  // The shared packages live beside web/ as plain source folders, not npm workspaces.
  resolve: {
    alias: {
      '@mavo/config': here('../packages/config/src/index.ts'),
      '@mavo/toolchain-detect': here('../packages/toolchain-detect/src/index.ts'),
    },
  },
  envPrefix: 'UI_',
  define: { __MAVO_VERSION__: JSON.stringify(pkg.version) },
  build: {
    outDir: 'dist',
    sourcemap: false,
    // The large libraries each get a chunk of their own, cached apart from the app's code that changes more
    // often, and no chunk grows past the size the bundler warns about.
    rolldownOptions: {
      output: {
        codeSplitting: {
          groups: [
            { name: 'xterm', test: /node_modules[\\/]@xterm[\\/]/ },
            { name: 'react', test: /node_modules[\\/](react|react-dom|scheduler)[\\/]/ },
            { name: 'analytics', test: /node_modules[\\/](posthog-js|@posthog)[\\/]/ },
            { name: 'supabase', test: /node_modules[\\/]@supabase[\\/]/ },
          ],
        },
      },
    },
  },
  server: { host: '127.0.0.1', port: 5173, strictPort: true, fs: { allow: ['..'] } },
  // Interface tests wait on timers and renders; on a busy two-core machine 5 s was seen to pass for a
  // component that only ran late, so the limit leaves room without hiding a hang.
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}', '../packages/*/src/**/*.test.ts'],
    testTimeout: 20_000,
  },
});
