// What the details page reads from and sends for a game record.
import type { Game } from '../../ipc';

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
