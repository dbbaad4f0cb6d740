// The changes not fully undone as the core holds them now, for the frame's
// banner and the pages that list them. The start-up state names the changes
// start-up could not undo in full; whether each still is one is read again
// when the banner is shown and after every Finish or rollback, so the banner
// goes once nothing is left instead of standing until the next start.
import { ref } from 'vue';
import { core, type PartlyRolledBack } from '../ipc';

/** The changes not fully undone at the last reading; null before the first. */
export const partlyNow = ref<readonly PartlyRolledBack[] | null>(null);

let reading: Promise<void> | null = null;
let again = false;

/**
 * Reads the changes not fully undone again. A call while a reading runs
 * asks for one more after it, so the last reading starts after the last
 * change; a failed reading keeps what was read before.
 */
export function refreshPartly(): Promise<void> {
  if (reading) {
    again = true;
    return reading;
  }
  reading = (async () => {
    do {
      again = false;
      try {
        partlyNow.value = await core.list_partly_rolled_back({});
      } catch {
        // The banner keeps its last reading; the pages show their own errors.
      }
    } while (again);
    reading = null;
  })();
  return reading;
}

/** A page that has just read the whole list (no game filter) shares it. */
export function notePartly(list: readonly PartlyRolledBack[]): void {
  partlyNow.value = list;
}

/**
 * How many of the changes start-up could not undo in full are still not
 * fully undone: all of them until the first reading, then those the core
 * still lists.
 */
export function stillPartly(atStart: readonly string[], now: readonly PartlyRolledBack[] | null): number {
  if (now === null) return atStart.length;
  const listed = new Set(now.map((p) => p.transactionId));
  return atStart.filter((id) => listed.has(id)).length;
}

/** What one folder of a game's ".tvl-retained" holds, told by the game's own paths. */
export interface SetAsideFiles {
  /** The game folder the ".tvl-retained" folder is in. */
  root: string;
  /** Each object set aside: the path in the game folder it was taken from, and where it is now. */
  files: { path: string; at: string }[];
}

const parkedName = /^(\d+)-(undone|original|source)$/;

/**
 * The objects of a set-aside folder (`<game folder>/.tvl-retained/<change>`)
 * by the paths of the game they were taken from: each is named after its
 * plan entry's position and what it was (`12-undone`: what entry 12 had put
 * at its target). A name that says no entry of the plan keeps its own name
 * in the folder.
 */
export function setAsideFiles(folder: string, names: readonly string[], entries: readonly { operation: { src?: string | null; dst?: string | null } }[]): SetAsideFiles {
  const trimmed = folder.replace(/[\\/]+$/, '');
  const parts = trimmed.split(/[\\/]/);
  const root = parts.length > 2 && parts[parts.length - 2] === '.tvl-retained' ? parts.slice(0, -2).join('/') : trimmed;
  const inRoot = (p: string): string => (p.startsWith(`${root}/`) ? p.slice(root.length + 1) : p);
  const files = [...names].sort((a, b) => a.localeCompare(b, 'en', { numeric: true })).map((name) => {
    const at = `${trimmed}/${name}`;
    const m = parkedName.exec(name);
    const op = m ? entries[Number(m[1])]?.operation : undefined;
    const from = op ? (m![2] === 'source' ? op.src : op.dst) : null;
    return { path: from ? inRoot(from) : inRoot(at), at };
  });
  return { root, files };
}
