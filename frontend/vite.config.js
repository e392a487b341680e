import { defineConfig } from 'vite';

// Served from the program's own scheme (quorvel://app/), so every address is relative.
// WebKit fetches crossorigin assets of a custom scheme in CORS mode; same-origin
// loads need no such attribute.
const dropCrossorigin = {
  name: 'drop-crossorigin',
  transformIndexHtml: { order: 'post', handler: (html) => html.replace(/ crossorigin(="[^"]*")?/g, '') },
};

// The stylesheet ahead of the script, so that the script runs with the page's
// styles applied (it settles the page's font before the first draw).
const stylesFirst = {
  name: 'styles-first',
  transformIndexHtml: {
    order: 'post',
    handler: (html) => {
      const sheets = html.match(/\n?[ \t]*<link rel="stylesheet"[^>]*>/g) || [];
      const rest = sheets.reduce((out, link) => out.replace(link, ''), html);
      return rest.replace(/\n?[ \t]*<script type="module"/, (script) => sheets.join('') + script);
    },
  },
};

// The build tree's folder, given by the build (CMake); never the source tree.
const outDir = process.env.QUORVEL_FRONTEND_OUT;
if (!outDir) throw new Error('QUORVEL_FRONTEND_OUT não definido: o front end é gerado pela build (cmake --build)');

export default defineConfig({
  base: './',
  plugins: [dropCrossorigin, stylesFirst],
  publicDir: false,
  build: {
    outDir,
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
