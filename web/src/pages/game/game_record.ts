// What the details page reads from and sends for a game record.
import type { Game } from '../../ipc';
import { lookup } from '../../i18n/locales';

/** A word of the window for a code the core sends; a code it has no word for stays as sent. */
function word(prefix: string, code: string, locale: string): string {
  const key = `${prefix}.${code.toLowerCase()}`;
  const text = lookup(locale, key);
  return text === key ? code : text;
}

/**
 * A game's or a found folder's platform ("linux", "Windows", "unknown") in
 * the page's language. A folder a launcher's records found ("steam", "epic")
 * is named by that launcher where its system is not known.
 */
export function platformWord(platform: string, locale: string, launcher?: string | null): string {
  if (launcher && platform.toLowerCase() === 'unknown') return word('game.launcherName', launcher, locale);
  return word('game.platformName', platform, locale);
}

/** The launcher whose records found a folder, from a scan's sources or a game's Steam app id. */
export function launcherOf(found: { sources?: readonly unknown[]; steamAppId?: string | null }): string | null {
  for (const s of found.sources ?? []) {
    const kind = typeof s === 'object' && s !== null ? (s as { kind?: unknown }).kind : null;
    if (kind === 'steam' || kind === 'epic') return kind;
  }
  return found.steamAppId ? 'steam' : null;
}

/** How surely a folder was identified ("high_confidence", "candidate", "unidentified"), in words. */
export function identificationWord(status: string, locale: string): string {
  return word('games.status', status, locale);
}

/** The saved launch program, or null when none is saved. */
export function savedLaunchPath(game: Pick<Game, 'metadata'>): string | null {
  const v = game.metadata?.['launchPath'];
  return typeof v === 'string' && v !== '' ? v : null;
}

/**
 * The arguments of update_game. The core clears the launch program when
 * the path is left out, so a rename sends the saved one again; `launchPath`
 * undefined means "keep", null means "clear".
 */
export function updateArgs(game: Game, name: string, launchPath?: string | null): { id: string; name: string; launchPath: string | null } {
  const path = launchPath === undefined ? savedLaunchPath(game) : launchPath;
  return { id: game.id, name, launchPath: path === null || path.trim() === '' ? null : path };
}
