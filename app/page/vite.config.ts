import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { fileURLToPath } from 'node:url';

// The build settings come from CMake through the environment (app/page/CMakeLists.txt); a
// build by hand gets the same defaults as the CMake cache.
const setting = (name: string, fallback: string) => process.env[name] ?? fallback;

export default defineConfig(({ mode }) => ({
  root: fileURLToPath(new URL('.', import.meta.url)),
  plugins: [svelte()],
  cacheDir: process.env.MORVANE_PAGE_CACHE_DIR,
  define: {
    __MORVANE_VERSION__: JSON.stringify(setting('MORVANE_VERSION', '2.0.1')),
    __MORVANE_SUPPORT_EMAIL__: JSON.stringify(setting('MORVANE_SUPPORT_EMAIL', 'suport@morvane.invalid')),
    __MORVANE_CLOUD_URL__: JSON.stringify(setting('MORVANE_CLOUD_BASE_URL', 'https://cloud.morvane.invalid')),
    __MORVANE_DOCS_URL__: JSON.stringify(setting('MORVANE_DOCS_URL', 'https://docs.morvane.invalid')),
    __MORVANE_DEFAULT_OPERATOR_PASSWORD__: JSON.stringify(setting('MORVANE_DEFAULT_OPERATOR_PASSWORD', '8356')),
    // The sample back end exists only in the preview build (`vite build --mode preview`), for
    // looking at the page in an ordinary browser; the application's build has none.
    __MORVANE_PREVIEW__: JSON.stringify(mode === 'preview'),
  },
  build: {
    outDir: setting('MORVANE_PAGE_OUT_DIR', 'dist'),
    emptyOutDir: true,
    // Every asset is a file of its own: the shell serves each under its path.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: 'es2022',
    reportCompressedSize: false,
  },
  // The services' tests run the runes as the page does (the browser build of the framework),
  // without a document.
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node',
    testTransformMode: { web: ['**/*'] },
  },
}));
