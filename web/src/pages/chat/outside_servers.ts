// The configured MCP servers by id and display name, read once for the
// page: a tool card of an outside server names the server by its name.
import { core } from '../../ipc';

let servers: Promise<Array<{ id: string; name: string }>> | null = null;

export function configuredServers(): Promise<Array<{ id: string; name: string }>> {
  servers ??= core.mcp_list().then(
    (list) => (Array.isArray(list) ? list : []).flatMap((s) =>
      s && typeof s === 'object' && !Array.isArray(s) && typeof s.id === 'string' ? [{ id: s.id, name: typeof s.name === 'string' ? s.name : '' }] : []),
    () => {
      // Asked again next time: a refusal now need not be one later.
      servers = null;
      return [];
    },
  );
  return servers;
}
