import { describe, expect, it } from 'vitest';
import type { TrashItem } from '../../ipc';
import { comeback, itemName, purgeableIds, restorableIds } from './trash';

function item(id: string, over: Partial<TrashItem> = {}): TrashItem {
  return {
    id, original_path: `/games/g/Data/${id}.esp`, trash_path: `/data/trash/${id}/payload`, transaction_id: `tx_${id}`,
    size: 10, is_dir: false, game_id: 'g', label: '', reason: 'test', created_at: 't', restored_at: null,
    exists: true, restore_requires_rollback: false, ...over,
  };
}

describe('trash rows', () => {
  it('tell how each item comes back', () => {
    expect(comeback(item('a'))).toBe('restorable');
    expect(comeback(item('b', { restore_requires_rollback: true }))).toBe('rollback');
    expect(comeback(item('c', { exists: false }))).toBe('missing');
    expect(comeback(item('d', { restored_at: 'later', exists: false }))).toBe('restored');
    expect(comeback(item('e', { kept_for_rollback: true }))).toBe('kept');
    // Kept for a change whose undo has already moved the bytes back: in the game again, not held in the trash.
    expect(comeback(item('f', { kept_for_rollback: true, exists: false }))).toBe('restored');
    // Moved back by such an undo, as the core marks it: restored, never "no longer in the trash".
    expect(comeback(item('g', { returned_by_undo: true, exists: false }))).toBe('restored');
  });

  it('select only what each action may name', () => {
    const items = [item('a'), item('b', { restore_requires_rollback: true }), item('c', { exists: false }), item('d', { restored_at: 'x' }), item('e', { kept_for_rollback: true }),
      item('f', { returned_by_undo: true, exists: false })];
    const all = new Set(['a', 'b', 'c', 'd', 'e', 'f']);
    expect(restorableIds(items, all)).toEqual(['a']);
    // Kept for a change not fully undone: neither restored nor purged on its own.
    expect(purgeableIds(items, all)).toEqual(['a', 'b', 'c']);
    expect(restorableIds(items, new Set(['b']))).toEqual([]);
  });

  it('name a row by its label, else the last part of its path', () => {
    expect(itemName(item('a'))).toBe('a.esp');
    expect(itemName(item('a', { label: 'My mod' }))).toBe('My mod');
    expect(itemName(item('a', { original_path: 'C:\\Games\\x\\mod.pak' }))).toBe('mod.pak');
  });
});
