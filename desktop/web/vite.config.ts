import { defineConfig } from 'vitest/config';

// The build folder passes its own cache folder, so that the plain and the
// sanitizer build trees never write into one shared cache at the same time.
export default defineConfig({
  base: '/',
  cacheDir: process.env.VORLO_VITE_CACHE ?? 'node_modules/.vite',
  build: {
    target: 'es2020',
    // Every asset is a file of its own: the page's policy allows no data:
    // scripts, and the asset map serves each file by its path.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
