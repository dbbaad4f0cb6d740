// The edit form of a configured MCP server and its conversion back to the
// configuration mcp_update takes. The id stays as it is (it names the
// server's secrets and connections); what the form does not show (builtin,
// plugin_slug and any key this page does not know) is carried over from the
// configuration the form was filled from, so an edit never drops a field.
import type { Json, JsonObject } from '../../ipc';

export interface McpForm {
  name: string;
  description: string;
  transport: 'stdio' | 'streamable_http';
  command: string;
  /** One argument per line. */
  args: string;
  url: string;
  credentialUrl: string;
  /** One "NAME=mcp.key" binding per line. */
  envSecretRefs: string;
  bearerSecretRef: string;
  enabled: boolean;
}

const text = (v: Json | undefined): string => (typeof v === 'string' ? v : '');

/** A server declared by an adapter package is changed through its package, not here (the core refuses it too). */
export function isEditable(config: JsonObject): boolean {
  return !(typeof config.plugin_slug === 'string' && config.plugin_slug !== '');
}

export function formFromConfig(config: JsonObject): McpForm {
  const refs = config.env_secret_refs;
  const env = refs && typeof refs === 'object' && !Array.isArray(refs) ? Object.entries(refs).map(([k, v]) => `${k}=${text(v)}`) : [];
  return {
    name: text(config.name),
    description: text(config.description),
    transport: config.transport === 'streamable_http' ? 'streamable_http' : 'stdio',
    command: text(config.command),
    args: Array.isArray(config.args) ? config.args.map(text).join('\n') : '',
    url: text(config.url),
    credentialUrl: text(config.credential_url),
    envSecretRefs: env.join('\n'),
    bearerSecretRef: text(config.bearer_secret_ref),
    enabled: config.enabled === true,
  };
}

const optional = (v: string): string | null => (v.trim() === '' ? null : v.trim());

/**
 * The configuration to send, or the line of the secret bindings that is not
 * "NAME=key". Arguments keep their own spaces (a program may need them) and
 * only empty lines are dropped; the core validates the rest.
 */
export function configFromForm(form: McpForm, original: JsonObject): { config: JsonObject } | { badLine: string } {
  const env: JsonObject = {};
  for (const raw of form.envSecretRefs.split('\n')) {
    const line = raw.trim();
    if (line === '') continue;
    const eq = line.indexOf('=');
    if (eq <= 0) return { badLine: line };
    env[line.slice(0, eq).trim()] = line.slice(eq + 1).trim();
  }
  const sorted: JsonObject = {};
  for (const k of Object.keys(env).sort()) sorted[k] = env[k] ?? '';
  const stdio = form.transport === 'stdio';
  return {
    config: {
      ...original,
      name: form.name.trim(),
      description: optional(form.description),
      transport: form.transport,
      command: stdio ? optional(form.command) : null,
      args: stdio ? form.args.split('\n').filter((a) => a.trim() !== '') : [],
      url: stdio ? null : optional(form.url),
      credential_url: optional(form.credentialUrl),
      env_secret_refs: sorted,
      bearer_secret_ref: optional(form.bearerSecretRef),
      enabled: form.enabled,
    },
  };
}

/** A server's stored secrets as the credential status answers them: each reference and whether it is set. */
export function secretRows(status: unknown): Array<{ ref: string; set: boolean }> {
  if (!status || typeof status !== 'object' || Array.isArray(status)) return [];
  return Object.entries(status as Record<string, unknown>)
    .filter(([, v]) => typeof v === 'boolean')
    .map(([ref, v]) => ({ ref, set: v as boolean }));
}

// The secrets the built-in servers keep, "mcp." + the server's id + "." + one of these.
const namedSecrets = ['api_key', 'api_base_url'];

/**
 * The sentence that says a secret of this server is set or not, naming it
 * in words; null for a reference the user wrote themselves, which is shown
 * as written.
 */
export function secretWords(row: { ref: string; set: boolean }, serverId: string): string | null {
  const prefix = `mcp.${serverId}.`;
  if (!row.ref.startsWith(prefix)) return null;
  const what = row.ref.slice(prefix.length);
  return namedSecrets.includes(what) ? `mcp.secret.${what}.${row.set ? 'set' : 'unset'}` : null;
}

/** The live connections as `mcp_connections` answers them: each server with its tools; nothing for an answer of another shape. */
export function connectionRows(live: unknown): Array<{ server: string; tools: string[] }> {
  if (!Array.isArray(live)) return [];
  return live.flatMap((c) => {
    if (!c || typeof c !== 'object' || Array.isArray(c) || typeof c.serverId !== 'string') return [];
    const tools = Array.isArray(c.tools) ? c.tools.filter((x: unknown): x is string => typeof x === 'string') : [];
    return [{ server: c.serverId, tools }];
  });
}

/** The servers reconnected at start, as `mcp_startup_requests` answers them. */
export function startupServers(requests: unknown): string[] {
  return Array.isArray(requests) ? requests.filter((x): x is string => typeof x === 'string') : [];
}

/** One row of the configuration a connection is confirmed against. */
export interface ConnectFact {
  /** A message key for the member's name, or the member's own name when `named` is false. */
  label: string;
  named: boolean;
  /** The value as it reads; `word` names a message key to show instead. */
  value: string;
  word?: string;
  /** A text that may be one of the core's fixed sentences (a built-in server's description), shown in the window's language. */
  sentence?: boolean;
  /** A program, an address or a reference the user reads as written. */
  code: boolean;
}

const connectLabels: Record<string, string> = {
  name: 'mcp.name',
  description: 'mcp.description',
  transport: 'mcp.transport',
  command: 'mcp.command',
  args: 'mcp.args',
  url: 'mcp.url',
  credential_url: 'mcp.credentialUrl',
  env_secret_refs: 'mcp.envSecretRefs',
  bearer_secret_ref: 'mcp.bearerSecretRef',
  enabled: 'mcp.enabled',
};
// How the server is told apart and where it came from are not what the user confirms.
const unconfirmed = new Set(['id', 'builtin', 'plugin_slug']);
const transports: Record<string, string> = { stdio: 'stdio', streamable_http: 'streamable HTTP' };

/**
 * The whole configuration as the user confirms it: every member the form
 * knows under its name in words, its secrets as the "NAME=key" bindings the
 * form takes, a member this window has no word for under its own name.
 */
export function connectFacts(config: JsonObject): ConnectFact[] {
  const out: ConnectFact[] = [];
  for (const [key, value] of Object.entries(config)) {
    if (unconfirmed.has(key) || value === null || value === undefined) continue;
    const label = connectLabels[key];
    const fact = (v: string, extra: Partial<ConnectFact> = {}): ConnectFact =>
      label ? { label, named: true, value: v, code: true, ...extra } : { label: key, named: false, value: v, code: true, ...extra };
    if (typeof value === 'boolean') out.push(fact('', { word: value ? 'common.yes' : 'common.no', code: false }));
    else if (key === 'transport' && typeof value === 'string') out.push(fact(transports[value] ?? value, { code: false }));
    else if (key === 'name') out.push(fact(text(value), { code: false }));
    else if (key === 'description') out.push(fact(text(value), { code: false, sentence: true }));
    else if (Array.isArray(value)) {
      if (value.length > 0) out.push(fact(value.map((v) => (typeof v === 'string' ? v : JSON.stringify(v))).join(' ')));
    } else if (typeof value === 'object') {
      const pairs = Object.entries(value).map(([k, v]) => `${k}=${typeof v === 'string' ? v : JSON.stringify(v)}`);
      if (pairs.length > 0) out.push(fact(pairs.join(', ')));
    } else out.push(fact(String(value)));
  }
  return out;
}
