// What the trash page derives from the core's items: which are selectable
// for a restore or a purge, and what a row tells about coming back.
import type { TrashItem } from '../../ipc';

export type Comeback = 'restorable' | 'rollback' | 'restored' | 'missing' | 'kept';

/**
 * How an item can come back: by a restore, only by rolling back its
 * transaction, with the rollback of a change not fully undone that still
 * needs it (kept: neither restored nor purged on its own, and only while its
 * bytes are in the trash; the undo that moved them back restored it), not
 * at all.
 */
export function comeback(item: TrashItem): Comeback {
  if (item.kept_for_rollback) return item.exists ? 'kept' : 'restored';
  if (item.restored_at || item.returned_by_undo) return 'restored';
  if (!item.exists) return 'missing';
  return item.restore_requires_rollback ? 'rollback' : 'restorable';
}

/** The selected ids that a restore may name: still in the trash and restorable there. */
export function restorableIds(items: readonly TrashItem[], selected: ReadonlySet<string>): string[] {
  return items.filter((i) => selected.has(i.id) && comeback(i) === 'restorable').map((i) => i.id);
}

/** The selected ids that a purge may name: not restored yet, and not kept for a change not fully undone. */
export function purgeableIds(items: readonly TrashItem[], selected: ReadonlySet<string>): string[] {
  return items.filter((i) => selected.has(i.id) && !i.restored_at && !i.returned_by_undo && !i.kept_for_rollback).map((i) => i.id);
}

/** The last part of the original path, the row's name when the item has no label. */
export function itemName(item: TrashItem): string {
  if (item.label) return item.label;
  const parts = item.original_path.split(/[\\/]/).filter((p) => p !== '');
  return parts[parts.length - 1] ?? item.original_path;
}
