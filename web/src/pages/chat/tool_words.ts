// What a tool call is called and what its result says, in the user's words.
// The agent's own tools are named by their titles in the message catalogs;
// a tool of a connected MCP server keeps the name its server gave it. The
// registered name itself stays behind the raw toggle.
import type { Json, JsonObject } from '../../ipc';

/** Every tool the agent's runtime registers itself; each has a title under "chat.tools.". */
export const agentTools = [
  // The workspace tools.
  'scan_games', 'read_dir', 'read_file', 'extract_preview', 'preview_fomod', 'plan_file_ops', 'apply_file_ops',
  'trash_paths', 'restore_trash', 'snapshot_create', 'read_skill', 'ask_user',
  // Games, their identity, adapters and logs.
  'list_games', 'register_game', 'update_game', 'remove_game', 'launch_game', 'set_game_adapter',
  'preview_game_identity', 'search_game_identity', 'read_logs', 'diagnose_game',
  // The mod library and installs.
  'list_mod_library', 'match_mod_install', 'install_library_mod', 'bind_mod_library_entry', 'forget_uninstalled_mod',
  'plan_install', 'install_mod', 'list_installs', 'inspect_install', 'uninstall_mod', 'rollback_transaction',
  'check_modrinth_dependencies', 'verify_install_files',
  // The mod sites, the web and received downloads.
  'search_mods', 'list_mod_versions', 'resolve_mod', 'resolve_modrinth_dependency_graph', 'download_mod',
  'retry_mod_library_download', 'web_search', 'download_web_mod', 'file_received_mod', 'list_mod_receipt_folders',
  // Adapter packages, the plugin catalog and publishing.
  'list_plugin_packages', 'read_plugin_package', 'write_plugin_draft', 'list_plugin_drafts', 'validate_plugin',
  'install_plugin', 'search_cloud_plugins', 'preview_cloud_plugin', 'import_cloud_plugin', 'publish_plugin',
] as const;

const known = new Set<string>(agentTools);

/** A tool of an outside MCP server: the server's name and the tool's, as they gave them. */
export interface OutsideTool {
  server: string;
  tool: string;
}

const isObject = (v: Json | undefined): v is JsonObject => typeof v === 'object' && v !== null && !Array.isArray(v);
const text = (v: Json | undefined): string => (typeof v === 'string' ? v : '');

// The registry names a server's tool "mcp__" + the server id + "__" + the
// tool's name (each cut to its first bytes) + "_" + 32 hex digits.
const outsideName = /^mcp__(.+?)__(.+)_[0-9a-f]{32}$/;

/** The outside server's tool an approval's preview names: the server's display name (else its id) and the tool. */
export function outsideToolOf(preview: Json): OutsideTool | null {
  if (!isObject(preview) || typeof preview.tool !== 'string' || !isObject(preview.server)) return null;
  const server = text(preview.server.name) || text(preview.server.id);
  return server ? { server, tool: preview.tool } : null;
}

/** The part of a server's id its tools' registered names carry: its first ten bytes, each other than a letter or digit made "_". */
export function registeredPart(id: string): string {
  return [...new TextEncoder().encode(id).slice(0, 10)].map((b) => (/[A-Za-z0-9]/.test(String.fromCharCode(b)) ? String.fromCharCode(b) : '_')).join('');
}

/** The display name of the one configured server whose id a registered name carries; null when none or several do. */
export function serverNamed(part: string, servers: ReadonlyArray<{ id: string; name: string }>): string | null {
  const found = servers.filter((s) => registeredPart(s.id) === part);
  return found.length === 1 ? found[0]!.name || found[0]!.id : null;
}

/** How the heading of a call names its tool. */
export type ToolHeading =
  | { kind: 'agent'; key: string }
  | { kind: 'outside'; server: string; tool: string }
  | { kind: 'unknown'; name: string };

/**
 * The agent's own tool by its title; an outside server's by the names the
 * approval showed, else as far as its registered name tells them; a name
 * this window does not know as it came.
 */
export function toolHeading(name: string, outside?: OutsideTool | null): ToolHeading {
  if (known.has(name)) return { kind: 'agent', key: `chat.tools.${name}` };
  if (outside) return { kind: 'outside', ...outside };
  const m = outsideName.exec(name);
  if (m) return { kind: 'outside', server: m[1]!, tool: m[2]! };
  return { kind: 'unknown', name };
}

/**
 * What a finished call says when its result names nothing more to say: the
 * agent's own tool in a sentence of its own, an outside server's tool that
 * it has finished.
 */
export function finishedKey(name: string): string {
  return known.has(name) ? `chat.result.done.${name}` : 'chat.tool.finished';
}

/** What a result says in words: a catalog key with its values (a count picks the plural), or an install to name. */
export type ResultWords =
  | { kind: 'text'; key: string; params: Record<string, string | number>; count?: number }
  | { kind: 'install'; gameId: string; installId: string | null; modName: string; fileCount: number };

const count = (v: Json | undefined): number | null => (typeof v === 'number' && Number.isInteger(v) && v >= 0 ? v : null);

/** How many of a thing a list holds; none is said in words rather than as a zero. */
function counted(what: string, n: number): ResultWords {
  return n === 0 ? { kind: 'text', key: `chat.result.none.${what}`, params: {} } : { kind: 'text', key: `chat.result.${what}`, params: {}, count: n };
}

/** The install request an install tool was called with. */
function requestOf(args: Json): JsonObject {
  return isObject(args) && isObject(args.request) ? args.request : {};
}

/**
 * The sentence of a result whose record says what happened (a status and
 * the game, an install's ids, a page of games); null for any other, which
 * is summed up from its own text or its lists instead.
 */
export function resultWords(name: string, args: Json, result: Json): ResultWords | null {
  const listed: Record<string, string> = { list_installs: 'installs', list_mod_library: 'archives' };
  if (Array.isArray(result) && listed[name]) return counted(listed[name]!, result.length);
  if (!isObject(result)) return null;
  const status = text(result.status);
  const game = text(result.gameName);
  if ((name === 'install_library_mod' || name === 'install_mod') && status === 'committed' && count(result.fileCount) !== null) {
    const request = requestOf(args);
    return {
      kind: 'install',
      gameId: text(request.gameId),
      installId: text(result.installId) || null,
      modName: text(request.name),
      fileCount: count(result.fileCount)!,
    };
  }
  if (name === 'rollback_transaction' && status === 'rolled_back') return { kind: 'text', key: 'chat.result.rolledBack', params: {} };
  if (name === 'forget_uninstalled_mod' && status === 'removed') return { kind: 'text', key: 'chat.result.recordRemoved', params: {} };
  if (game) {
    const byStatus: Record<string, string> = {
      registered: 'chat.result.registered',
      updated: 'chat.result.updated',
      removed: 'chat.result.gameRemoved',
      launch_requested: 'chat.result.launched',
      bound: 'chat.result.bound',
    };
    const key = byStatus[status];
    if (key) return { kind: 'text', key, params: { game } };
  }
  if (name === 'list_games' && Array.isArray(result.games)) {
    return counted('games', count(result.total) ?? result.games.length);
  }
  // What a search found: the sites' mods, the scan's games (a page of them while more follow).
  if (name === 'search_mods' && Array.isArray(result.mods)) return counted('mods', result.mods.length);
  if (name === 'scan_games' && Array.isArray(result.candidates) && !result.nextCursor) return counted('found', result.candidates.length);
  return null;
}

/** A download's progress as a tool reports it: its phase and how far it is, in hundredths; null for any other progress. */
export function progressOf(p: Json): { phase: string; percent: number | null } | null {
  const d = isObject(p) ? p.download : undefined;
  if (!isObject(d) || typeof d.phase !== 'string') return null;
  const done = count(d.downloaded);
  const total = count(d.total);
  return { phase: d.phase, percent: done !== null && total ? Math.min(100, Math.floor((done * 100) / total)) : null };
}
