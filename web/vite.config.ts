import { defineConfig } from 'vitest/config';
import vue from '@vitejs/plugin-vue';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

// Consent words are the core's: read from its header, never copied here.
function coreConstant(header: string, name: string): string {
  const text = readFileSync(fileURLToPath(new URL(`../src/${header}`, import.meta.url)), 'utf8');
  const found = new RegExp(`${name}\\s*=\\s*"([^"]+)"`).exec(text);
  if (!found?.[1]) throw new Error(`${name} not found in ${header}`);
  return found[1];
}

// The pages are served from the executable's own scheme, so paths are
// relative and names carry no hash: the build embeds whatever lands in the
// output folder, and a stable name keeps the embedding step simple.
export default defineConfig({
  base: './',
  plugins: [vue()],
  build: {
    outDir: process.env.TVL_WEB_OUT_DIR || 'dist',
    emptyOutDir: true,
    target: 'es2022',
    // The content security policy allows no inline script, and the shell's
    // bridge is the page's only way out, so nothing is inlined or preloaded
    // from elsewhere.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    cssCodeSplit: true,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name].js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames: 'assets/[name][extname]',
      },
    },
  },
  define: {
    __TVL_MCP_SERVER_START_CONFIRMATION__: JSON.stringify(coreConstant('ipc/commands/mcp_server_commands.h', 'kMcpServerStartConfirmation')),
    __TVL_GAME_IDENTITY_SEARCH_CONFIRMATION__: JSON.stringify(coreConstant('mods/game_identity/search.h', 'kSearchConfirmation')),
    __TVL_PUBLICATION_CONFIRMATION__: JSON.stringify(coreConstant('ipc/commands/publication_confirmation.h', 'kPublicationConfirmation')),
    __TVL_TRASH_PURGE_CONFIRMATION__: JSON.stringify(coreConstant('files/trash/trash.h', 'kPurgeConfirmation')),
    __TVL_GAME_IDENTITY_CONFIRMATION__: JSON.stringify(coreConstant('mods/game_identity/confirm.h', 'kConfirmationPhrase')),
    __VUE_OPTIONS_API__: 'false',
    __VUE_PROD_DEVTOOLS__: 'false',
    __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: 'false',
  },
  test: {
    include: ['src/**/*.test.ts'],
    // A test that draws a component takes it compiled as the window does,
    // not for rendering on a server.
    testTransformMode: { web: ['**/*.view.test.ts'] },
  },
});
