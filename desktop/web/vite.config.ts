import { readFileSync } from 'node:fs';
import { defineConfig } from 'vitest/config';

// The version and the addresses are the build's settings (CMake hands them
// over); a run without CMake, such as the unit tests, takes the defaults.
const pkg = JSON.parse(readFileSync(new URL('./package.json', import.meta.url), 'utf8')) as { version: string };
const setting = (name: string, fallback: string) => JSON.stringify(process.env[name] || fallback);

// The build folder passes its own cache folder, so that the plain and the
// sanitizer build trees never write into one shared cache at the same time.
export default defineConfig({
  base: '/',
  define: {
    __VORLO_VERSION__: setting('VORLO_VERSION', pkg.version),
    __VORLO_SITE_URL__: setting('VORLO_SITE_URL', 'https://vorlo.app/'),
    __VORLO_CLAUDE_DOWNLOAD_URL__: setting('VORLO_CLAUDE_DOWNLOAD_URL', 'https://claude.ai/download'),
    // The other programs' addresses, named in the about sheet's list.
    __VORLO_RELEASE_URL__: setting('VORLO_RELEASE_URL', 'https://updates.brenmoor.app/release/latest.json'),
    __VORLO_CLAUDE_INSTALLER_URL__: setting('VORLO_CLAUDE_INSTALLER_URL', 'https://claude.ai/install.sh'),
    __VORLO_IP_ECHO_URL__: setting('VORLO_IP_ECHO_URL', 'https://api.ipify.org'),
    __VORLO_CLAUDE_API_HOST__: setting('VORLO_CLAUDE_API_HOST', 'api.anthropic.com'),
  },
  cacheDir: process.env.VORLO_VITE_CACHE ?? 'node_modules/.vite',
  // The text tables ship as JSON.parse of a string, which the engine reads
  // faster than the same object written out as code.
  json: { stringify: true, namedExports: false },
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
