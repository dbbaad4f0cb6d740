/// <reference types="vite/client" />

/** The consent word of mcp_server_start, taken from the core's header at build time. */
declare const __TVL_MCP_SERVER_START_CONFIRMATION__: string;

declare module '*.vue' {
  import type { DefineComponent } from 'vue';
  const component: DefineComponent<object, object, unknown>;
  export default component;
}
