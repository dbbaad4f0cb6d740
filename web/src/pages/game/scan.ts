// The discovery scan as pages: the first request starts a session, each
// next one continues it by its cursor, and a stop is a request that
// cancels the session.
import type { GameCandidate, ScanOptions, ScanReport, ScanWarning } from '../../ipc';

export interface ScanState {
  candidates: GameCandidate[];
  directoriesChecked: number;
  entriesChecked: number;
  warnings: ScanWarning[];
  nextCursor: string | null;
  pages: number;
  truncated: boolean;
}

export function emptyScan(): ScanState {
  return { candidates: [], directoriesChecked: 0, entriesChecked: 0, warnings: [], nextCursor: null, pages: 0, truncated: false };
}

/** The options of the next call: the same scan, at the session's cursor (or stopping it). */
export function pageOptions(options: ScanOptions, cursor: string | null, stop = false): ScanOptions {
  if (cursor === null) return { ...options, page: {} };
  return { ...options, page: stop ? { cursor, cancel: true } : { cursor } };
}

/** Adds one page; a folder reported again replaces its earlier candidate. */
export function addPage(state: ScanState, page: ScanReport): ScanState {
  const byRoot = new Map(state.candidates.map((c, i) => [c.rootPath, i]));
  const candidates = state.candidates.slice();
  for (const c of page.candidates) {
    const at = byRoot.get(c.rootPath);
    if (at === undefined) {
      byRoot.set(c.rootPath, candidates.length);
      candidates.push(c);
    } else {
      candidates[at] = c;
    }
  }
  return {
    candidates,
    directoriesChecked: page.directoriesChecked,
    entriesChecked: page.entriesChecked,
    warnings: [...state.warnings, ...page.warnings.filter((w) => !state.warnings.some((s) => sameWarning(s, w)))],
    nextCursor: page.nextCursor,
    pages: state.pages + 1,
    truncated: page.truncated,
  };
}

/** The same condition at the same folder, reported by two pages. */
function sameWarning(a: ScanWarning, b: ScanWarning): boolean {
  return a.path === b.path && a.key === b.key && a.message === b.message;
}
