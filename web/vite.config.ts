import { defineConfig } from 'vite';

// Builds the dashboard into dist/, which the server embeds at build time.
// Styles go into their own file beside the script; the editor and the
// pages other than Home are separate chunks loaded when they are shown.
export default defineConfig({
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2020',
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    chunkSizeWarningLimit: 400,
  },
  server: { proxy: { '/api': { target: 'http://127.0.0.1:8080', ws: true } } },
});
