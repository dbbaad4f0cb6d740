// The built-in mod sites as the pages name them, the secrets the keyed ones
// read their API key from, and what a site's state asks of the user.
import type { SearchQuery, SearchResult } from '../ipc';

export interface ModSite {
  id: string;
  name: string;
  /** The secret holding the user's API key; null for a site that needs none. */
  secret: string | null;
}

export const modSites: readonly ModSite[] = [
  { id: 'modrinth', name: 'Modrinth', secret: null },
  { id: 'thunderstore', name: 'Thunderstore', secret: null },
  { id: 'curseforge', name: 'CurseForge', secret: 'sources.curseforge' },
  { id: 'nexus', name: 'Nexus Mods', secret: 'sources.nexus' },
  { id: 'r7q', name: 'R7Q', secret: 'sources.r7q' },
];

export const keyedSites = modSites.filter((s) => s.secret !== null);

export function siteName(id: string): string {
  return modSites.find((s) => s.id === id)?.name ?? id;
}

/** The settings page's place for the sites' keys. */
export const siteKeysHash = '#/settings/sources';

/** States the page has words for; another is shown as "unknown" with the core's text. */
const knownStates = ['available', 'missing_key', 'invalid_key', 'unsupported', 'needs_configuration', 'manual_download', 'limited', 'unavailable'];

/** The message key of a site's state, in words with what the user can do. */
export function stateKey(state: string): string {
  return `sites.state.${knownStates.includes(state) ? state : 'unknown'}`;
}

/** Whether the user mends the state by entering or replacing the site's key. */
export function wantsKey(state: string): boolean {
  return state === 'missing_key' || state === 'invalid_key';
}

/** Whether the core's own text adds to the words (a restriction, a site's detail). */
export function showsDetail(state: string): boolean {
  return !['available', 'missing_key', 'invalid_key', 'unavailable'].includes(state);
}

export type KeyState = 'set' | 'unset' | 'invalid';

/**
 * A search no keyed site can send: a site without its key answers its key
 * state before anything else, and one with its key stops at a filter or a
 * game identifier it needs, so the answer tells each key's state and no
 * request leaves the machine.
 */
export function keyProbe(): SearchQuery {
  return { query: '', limit: 1, loader: 'key-check', source_ids: keyedSites.map((s) => s.id) };
}

/** Each keyed site's key as the probe's answer tells it; a site missing from the answer is left out. */
export function keyStates(result: SearchResult): Record<string, KeyState> {
  const states: Record<string, KeyState> = {};
  for (const s of result.sources) {
    if (!keyedSites.some((k) => k.id === s.source_id)) continue;
    states[s.source_id] = s.state === 'missing_key' ? 'unset' : s.state === 'invalid_key' ? 'invalid' : 'set';
  }
  return states;
}
