import { defineConfig } from 'vite';

// Served from the program's own scheme (quorvel://app/), so every address is relative.
// WebKit fetches crossorigin assets of a custom scheme in CORS mode; same-origin
// loads need no such attribute.
const dropCrossorigin = {
  name: 'drop-crossorigin',
  transformIndexHtml: { order: 'post', handler: (html) => html.replace(/ crossorigin(="[^"]*")?/g, '') },
};

export default defineConfig({
  base: './',
  plugins: [dropCrossorigin],
  publicDir: false,
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'safari16',
    assetsInlineLimit: 0,
    modulePreload: false,
    cssCodeSplit: false,
    sourcemap: false,
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
});
