// The committed file changes of a game, newest first, so that the user can
// roll one back from the game's page or from History, today or after a
// restart. The core lists no transactions as such; its records name them:
// an install its install transaction, a trash item the transaction that
// moved it (an uninstall, a file moved to the trash), a snapshot the one
// that took it. The changes this window committed are remembered besides,
// with the plan's summary, for those no record names.
import { reactive } from 'vue';
import { CommandError, type InstalledMod, type NativeMessage, type PartlyRolledBack, type RollbackState, type Snapshot, type TrashItem } from '../ipc';
import { withVersion } from '../i18n/words';

export interface CommittedChange {
  transactionId: string;
  gameId: string | null;
  summary: string;
  /** The summary keyed, when the core kept it, so the list reads in the page's language. */
  summaryMessage?: NativeMessage;
  at: number;
  rolledBack: boolean;
}

export const committed = reactive<CommittedChange[]>([]);
/** Transactions rolled back from this window, whatever recorded them. */
export const rolledBack = reactive(new Set<string>());

export function remember(transactionId: string, gameId: string | null, summary: string, summaryMessage?: NativeMessage): void {
  if (committed.some((c) => c.transactionId === transactionId)) return;
  committed.unshift({ transactionId, gameId, summary, summaryMessage, at: Date.now(), rolledBack: false });
}

export function markRolledBack(transactionId: string): void {
  rolledBack.add(transactionId);
  const c = committed.find((x) => x.transactionId === transactionId);
  if (c) c.rolledBack = true;
}

/**
 * Whether the core refused a rollback because the change was rolled back
 * already (by another window, say); the change is then marked so, and no
 * Roll back is offered for it again.
 */
export function refusedAsRolledBack(transactionId: string, error: unknown): boolean {
  if (!(error instanceof CommandError) || error.key !== 'transaction.already_rolled_back') return false;
  markRolledBack(transactionId);
  return true;
}

export interface RecordedChange {
  transactionId: string;
  kind: 'install' | 'trash' | 'snapshot' | 'session';
  /** What the change is about: a mod's name, a file's, a snapshot's label, or the plan's summary. */
  name: string;
  /** The plan's summary keyed, for a change only this window remembers. */
  nameMessage?: NativeMessage;
  /** How many more trash items the same transaction moved. */
  more: number;
  /** RFC 3339 time; sorts newest first. */
  at: string;
  rolledBack: boolean;
  /** Undone by a later change: every file it moved to the trash was restored from there. Nothing to roll back. */
  undone: boolean;
}

function baseName(path: string): string {
  const parts = path.split(/[\\/]/).filter((p) => p !== '');
  return parts[parts.length - 1] ?? path;
}

/**
 * The install's committed install transaction, as its metadata names it;
 * none for a plan never applied, nor for an install one of whose changes
 * is not fully undone (that change is finished, not rolled back again).
 */
export function installTransaction(m: InstalledMod): string | null {
  const id = m.metadata?.transactionId;
  return typeof id === 'string' && id !== '' && m.status !== 'planned' && m.status !== 'partly_rolled_back' ? id : null;
}

/**
 * The change not fully undone that belongs to an install, if there is one:
 * its install, uninstall or replacement, as the list names the install, or
 * the transaction its record names, or else `known` (the one its
 * inspection named).
 */
export function partlyUndoneOf(m: InstalledMod, partly: readonly PartlyRolledBack[], known?: string | null): PartlyRolledBack | null {
  const own = partly.find((p) => p.installId === m.id);
  if (own) return own;
  const recorded = m.metadata?.transactionId;
  const id = typeof recorded === 'string' && recorded !== '' ? recorded : known;
  return id ? (partly.find((p) => p.transactionId === id) ?? null) : null;
}

/** The changes of one game from the core's records and this window's memory, one per transaction. */
export function changesOf(
  gameId: string,
  records: { installs: readonly InstalledMod[]; trash: readonly TrashItem[]; snapshots: readonly Snapshot[] },
  session: readonly CommittedChange[] = committed,
  undone: ReadonlySet<string> = rolledBack,
): RecordedChange[] {
  const byId = new Map<string, RecordedChange>();
  const add = (c: RecordedChange) => {
    const had = byId.get(c.transactionId);
    if (had) {
      had.more += c.more + 1;
      had.undone = had.undone && c.undone;
    } else byId.set(c.transactionId, c);
  };
  for (const m of records.installs) {
    const id = installTransaction(m);
    if (m.gameId !== gameId || !id) continue;
    add({ transactionId: id, kind: 'install', name: withVersion(m.name, m.version), more: 0, at: m.installedAt, rolledBack: m.status === 'rolled_back', undone: false });
  }
  for (const item of records.trash) {
    if (item.game_id !== gameId || !item.transaction_id) continue;
    add({ transactionId: item.transaction_id, kind: 'trash', name: item.label || baseName(item.original_path), more: 0, at: item.created_at, rolledBack: false, undone: item.restored_at != null || !!item.returned_by_undo });
  }
  for (const s of records.snapshots) {
    if (s.game_id !== gameId || !s.transaction_id) continue;
    add({ transactionId: s.transaction_id, kind: 'snapshot', name: s.label, more: 0, at: s.created_at, rolledBack: false, undone: false });
  }
  for (const c of session) {
    if (c.gameId !== gameId || byId.has(c.transactionId)) continue;
    byId.set(c.transactionId, { transactionId: c.transactionId, kind: 'session', name: c.summary, nameMessage: c.summaryMessage, more: 0, at: new Date(c.at).toISOString(), rolledBack: c.rolledBack, undone: false });
  }
  const list = [...byId.values()];
  for (const c of list) if (undone.has(c.transactionId)) c.rolledBack = true;
  // Newest first; the same time keeps the records' own order.
  return list.map((c, i) => ({ c, i, t: Date.parse(c.at) })).sort((a, b) => (b.t || 0) - (a.t || 0) || a.i - b.i).map((x) => x.c);
}

/**
 * What an install's row offers to undo it, as the core tells it
 * (`undo` of its record): Uninstall, or the rollback of its install's
 * change (its transaction), and the core's note on why the other is not
 * offered and what to do instead (an install over files of the game's own
 * is rolled back, not uninstalled; one uninstalled since rolls back only
 * its uninstall). Where the page has read `rollback_states` of that
 * change, the rollback is offered only if the core takes it now, and
 * otherwise its refusal is the note.
 */
export interface InstallOffer {
  uninstall: boolean;
  rollback: string | null;
  note: NativeMessage | null;
}

export function installOffer(m: InstalledMod, state?: RollbackState): InstallOffer {
  const id = installTransaction(m);
  const refused = id !== null && m.undo.rollback && state !== undefined && state.transactionId === id && !state.rollback;
  return { uninstall: m.undo.uninstall, rollback: m.undo.rollback && !refused ? id : null, note: refused ? state.refusal : m.undo.note };
}

/** What a change's row shows for its undo: that it was rolled back, that it is undone, Roll back, or why not (the core's words). */
export type ChangeOffer = { kind: 'rolledBack' } | { kind: 'undone' } | { kind: 'rollback' } | { kind: 'refused'; why: NativeMessage | null };

/**
 * The offer of one change from what the page knows of it and the core's
 * `rollback_states` answer for it (none yet: offered, as before the answer).
 * A change the core says is rolled back, or undone from the trash, reads so
 * even when the page had not learnt it (rolled back elsewhere, say).
 */
export function changeOffer(c: Pick<RecordedChange, 'rolledBack' | 'undone'>, state: RollbackState | undefined): ChangeOffer {
  const why = state?.refusal?.key;
  if (c.rolledBack || why === 'transaction.already_rolled_back') return { kind: 'rolledBack' };
  if (c.undone || why === 'transaction.restored_from_trash') return { kind: 'undone' };
  if (state && !state.rollback) return { kind: 'refused', why: state.refusal };
  return { kind: 'rollback' };
}
