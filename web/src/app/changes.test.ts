import { describe, expect, it } from 'vitest';
import type { InstalledMod, NativeMessage, PartlyRolledBack, RollbackState, Snapshot, TrashItem } from '../ipc';
import { CommandError } from '../ipc';
import { changeOffer, changesOf, installOffer, installTransaction, partlyUndoneOf, refusedAsRolledBack, rolledBack, type CommittedChange } from './changes';

function install(id: string, over: Partial<InstalledMod> = {}): InstalledMod {
  return {
    tagIds: [], id, gameId: 'g', name: `Mod ${id}`, version: null, source: 'local', downloadOrigin: null, status: 'enabled',
    installRoot: '/games/g/Data', files: [], metadata: { transactionId: `tx_${id}` }, installedAt: '2026-12-16T10:00:00Z',
    undo: { uninstall: true, rollback: true, note: null }, ...over,
  };
}
function trashed(id: string, tx: string, over: Partial<TrashItem> = {}): TrashItem {
  return {
    id, original_path: `/games/g/Data/${id}.esp`, trash_path: `/data/trash/${id}`, transaction_id: tx, size: 1, is_dir: false,
    game_id: 'g', label: '', reason: '', created_at: '2026-12-16T12:00:00Z', restored_at: null, exists: true, restore_requires_rollback: false, ...over,
  };
}
function snapshot(id: string, over: Partial<Snapshot> = {}): Snapshot {
  return {
    id, game_id: 'g', label: `before ${id}`, root_path: '/games/g', path: `/data/snap/${id}`, file_count: 1, total_size: 1,
    created_at: '2026-12-16T11:00:00Z', transaction_id: `tx_${id}`, files: {}, ...over,
  };
}
const none = { installs: [], trash: [], snapshots: [] };

describe('a game\'s committed changes', () => {
  it('come from every record that names a transaction, newest first, one row per transaction', () => {
    const list = changesOf('g', {
      installs: [install('a', { version: '1.2' }), install('other', { gameId: 'h' })],
      trash: [trashed('x', 'tx_u'), trashed('y', 'tx_u', { label: 'Named' }), trashed('z', 'tx_z', { game_id: 'h' })],
      snapshots: [snapshot('s')],
    }, [], new Set());
    expect(list.map((c) => [c.kind, c.transactionId, c.name, c.more])).toEqual([
      ['trash', 'tx_u', 'x.esp', 1],
      ['snapshot', 'tx_s', 'before s', 0],
      ['install', 'tx_a', 'Mod a 1.2', 0],
    ]);
  });

  it('tell which are rolled back: by the install\'s status, or by this window', () => {
    const records = { ...none, installs: [install('a', { status: 'rolled_back' }), install('b')], trash: [trashed('x', 'tx_u')] };
    const list = changesOf('g', records, [], new Set(['tx_u']));
    expect(Object.fromEntries(list.map((c) => [c.transactionId, c.rolledBack]))).toEqual({ tx_a: true, tx_b: false, tx_u: true });
  });

  it('take a rollback the core refused as done already for rolled back, and no other refusal', () => {
    const refusal = (key: string) => new CommandError('rollback_transaction', 'error', 'refused', { key });
    expect(refusedAsRolledBack('tx_twice', refusal('transaction.already_rolled_back'))).toBe(true);
    expect(refusedAsRolledBack('tx_edited', refusal('error.conflict'))).toBe(false);
    expect(refusedAsRolledBack('tx_plain', new Error('transaction.already_rolled_back'))).toBe(false);
    const records = { ...none, snapshots: [snapshot('twice'), snapshot('edited')] };
    const list = changesOf('g', records, [], rolledBack);
    expect(Object.fromEntries(list.map((c) => [c.transactionId, c.rolledBack]))).toEqual({ tx_twice: true, tx_edited: false });
  });

  it('tell a move to the trash whose every item was restored since: undone, nothing to roll back', () => {
    const list = changesOf('g', {
      ...none,
      trash: [
        trashed('x', 'tx_all', { restored_at: '2026-12-17T08:00:00Z' }), trashed('y', 'tx_all', { restored_at: '2026-12-17T08:00:00Z' }),
        trashed('p', 'tx_part', { restored_at: '2026-12-17T08:00:00Z' }), trashed('q', 'tx_part'),
        // Moved back by the undo of a change not fully undone: restored as well.
        trashed('r', 'tx_undo', { restored_at: '2026-12-17T08:00:00Z' }), trashed('s', 'tx_undo', { exists: false, returned_by_undo: true }),
      ],
    }, [], new Set());
    expect(Object.fromEntries(list.map((c) => [c.transactionId, c.undone]))).toEqual({ tx_all: true, tx_part: false, tx_undo: true });
  });

  it('add this window\'s own changes that no record names, with their summary', () => {
    const session: CommittedChange[] = [
      { transactionId: 'tx_a', gameId: 'g', summary: 'install a', at: Date.parse('2026-12-17T09:00:00Z'), rolledBack: false },
      { transactionId: 'tx_f', gameId: 'g', summary: 'new folder', at: Date.parse('2026-12-17T09:30:00Z'), rolledBack: true },
      { transactionId: 'tx_h', gameId: 'h', summary: 'elsewhere', at: 0, rolledBack: false },
    ];
    const list = changesOf('g', { ...none, installs: [install('a')] }, session, new Set());
    expect(list.map((c) => [c.kind, c.transactionId, c.name, c.rolledBack])).toEqual([
      ['session', 'tx_f', 'new folder', true],
      ['install', 'tx_a', 'Mod a', false],
    ]);
  });

  it('leave out an install whose plan was never applied, or that names no transaction', () => {
    expect(installTransaction(install('a', { status: 'planned' }))).toBeNull();
    expect(installTransaction(install('b', { metadata: {} }))).toBeNull();
    expect(installTransaction(install('c', { status: 'uninstalled' }))).toBe('tx_c');
    // Its change is finished from the list of changes not fully undone, never rolled back as a committed one.
    expect(installTransaction(install('d', { status: 'partly_rolled_back' }))).toBeNull();
  });
});

describe('an install whose change is not fully undone', () => {
  const partly: PartlyRolledBack[] = [
    { transactionId: 'tx_a', gameId: 'g', installId: null, summary: '', summaryMessage: null, createdAt: '', setAside: [], files: [{ path: '/games/g/Data/a.esp', keptAt: null, keptIn: null }] },
    { transactionId: 'tx_seen', gameId: 'g', installId: null, summary: '', summaryMessage: null, createdAt: '', setAside: [], files: [] },
    // An uninstall whose rollback stopped short: the install's record names its install transaction, not this one.
    { transactionId: 'tx_un', gameId: 'g', installId: 'c', summary: '', summaryMessage: null, createdAt: '', setAside: [], files: [] },
  ];
  it.each([
    // Its record reads "planned" then, as no committed install transaction is left.
    { name: 'not fully undone by its record', m: install('a', { status: 'partly_rolled_back' }), known: undefined, found: 'tx_a' },
    { name: 'its uninstall not fully undone', m: install('c', { status: 'partly_rolled_back' }), known: undefined, found: 'tx_un' },
    { name: 'named by its record only', m: install('a', { metadata: { transactionId: 'tx_a' } }), known: 'tx_seen', found: 'tx_a' },
    { name: 'named by its inspection', m: install('b', { metadata: {} }), known: 'tx_seen', found: 'tx_seen' },
    { name: 'undone in full', m: install('b', { status: 'planned' }), known: undefined, found: null },
    { name: 'naming nothing', m: install('b', { metadata: {} }), known: null, found: null },
  ])('$name', ({ m, known, found }) => {
    expect(partlyUndoneOf(m, partly, known)?.transactionId ?? null).toBe(found);
  });
});

const said = (key: string): NativeMessage => ({ key, args: {}, message: key });

describe('what an install\'s row offers, as the core tells it', () => {
  const cases: { name: string; over: Partial<InstalledMod>; offer: ReturnType<typeof installOffer> }[] = [
    { name: 'an install of its own files: Uninstall, and its change rolls back', over: {}, offer: { uninstall: true, rollback: 'tx_a', note: null } },
    {
      name: 'an install over files of the game\'s own: its rollback in place of Uninstall, with the core\'s note',
      over: { undo: { uninstall: false, rollback: true, note: said('install.rollback_instead') } },
      offer: { uninstall: false, rollback: 'tx_a', note: said('install.rollback_instead') },
    },
    {
      name: 'an install uninstalled since: neither, with why and the way instead',
      over: { status: 'uninstalled', undo: { uninstall: false, rollback: false, note: said('install.rollback_after_uninstall') } },
      offer: { uninstall: false, rollback: null, note: said('install.rollback_after_uninstall') },
    },
    {
      name: 'a plan never applied: nothing, even where the record would say otherwise',
      over: { status: 'planned', undo: { uninstall: false, rollback: true, note: null } },
      offer: { uninstall: false, rollback: null, note: null },
    },
  ];
  for (const c of cases) it(c.name, () => expect(installOffer(install('a', c.over))).toEqual(c.offer));

  // The core's rollback_states of the install's change, once read, has the last word on its rollback.
  const answered: { name: string; state: RollbackState; offer: ReturnType<typeof installOffer> }[] = [
    { name: 'taken now: offered as the record says', state: { transactionId: 'tx_a', rollback: true, refusal: null }, offer: { uninstall: true, rollback: 'tx_a', note: null } },
    {
      name: 'refused now (undone by hand since): not offered, with the refusal the press would get',
      state: { transactionId: 'tx_a', rollback: false, refusal: said('transaction.already_undone') },
      offer: { uninstall: true, rollback: null, note: said('transaction.already_undone') },
    },
    { name: 'an answer for another change: the record\'s offer stands', state: { transactionId: 'tx_b', rollback: false, refusal: said('transaction.already_undone') }, offer: { uninstall: true, rollback: 'tx_a', note: null } },
  ];
  for (const c of answered) it(c.name, () => expect(installOffer(install('a', {}), c.state)).toEqual(c.offer));
});

describe('what a change\'s row offers, as rollback_states tells it', () => {
  const state = (rollback: boolean, key?: string): RollbackState => ({ transactionId: 'tx', rollback, refusal: key ? said(key) : null });
  const known = { rolledBack: false, undone: false };
  const cases: { name: string; change: { rolledBack: boolean; undone: boolean }; state?: RollbackState; kind: string }[] = [
    { name: 'no answer yet: Roll back, the core refusing as before', change: known, kind: 'rollback' },
    { name: 'the core takes it', change: known, state: state(true), kind: 'rollback' },
    { name: 'rolled back elsewhere (an import rolled back from another page)', change: known, state: state(false, 'transaction.already_rolled_back'), kind: 'rolledBack' },
    { name: 'its trash items all restored since', change: known, state: state(false, 'transaction.restored_from_trash'), kind: 'undone' },
    { name: 'an install uninstalled since', change: known, state: state(false, 'install.rollback_after_uninstall'), kind: 'refused' },
    { name: 'rolled back from this window', change: { rolledBack: true, undone: false }, state: state(true), kind: 'rolledBack' },
  ];
  for (const c of cases) it(c.name, () => expect(changeOffer(c.change, c.state).kind).toBe(c.kind));

  it('says why beside a change it does not offer', () => {
    expect(changeOffer(known, state(false, 'install.rollback_after_uninstall'))).toEqual({ kind: 'refused', why: said('install.rollback_after_uninstall') });
  });
});
