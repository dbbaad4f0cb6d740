/// <reference types="vite/client" />

/** The consent word of mcp_server_start, taken from the core's header at build time. */
declare const __TVL_MCP_SERVER_START_CONFIRMATION__: string;
/** The consent words of the online game identification: the search, then the registration. */
declare const __TVL_GAME_IDENTITY_SEARCH_CONFIRMATION__: string;
declare const __TVL_GAME_IDENTITY_CONFIRMATION__: string;
declare const __TVL_TRASH_PURGE_CONFIRMATION__: string;
declare const __TVL_PUBLICATION_CONFIRMATION__: string;

declare module '*.vue' {
  import type { DefineComponent } from 'vue';
  const component: DefineComponent<object, object, unknown>;
  export default component;
}
