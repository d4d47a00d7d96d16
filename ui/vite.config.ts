import { defineConfig, type Plugin } from 'vite';
import preact from '@preact/preset-vite';

// The entry script holds back the first paint until it has run, so that the
// stored theme is on the document root when the page first shows.
function renderBlockingEntry(): Plugin {
  return {
    name: 'render-blocking-entry',
    transformIndexHtml: {
      order: 'post',
      handler: (html) =>
        html.replace('<script type="module" crossorigin', '<script type="module" blocking="render" crossorigin'),
    },
  };
}

// The page is served from the executable under a strict content-security
// policy: one script, one style sheet, no inline code, hashed names.
export default defineConfig({
  plugins: [preact(), renderBlockingEntry()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: false,
    cssCodeSplit: false,
    sourcemap: false,
    rollupOptions: {
      output: {
        // The one style sheet is named after the page, like its script.
        assetFileNames: (asset) =>
          asset.name === 'style.css' ? 'assets/index-[hash][extname]' : 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    // Style sheets imported as text (?raw) keep their text in tests.
    css: { include: [/\.css\?raw$/] },
  },
});
