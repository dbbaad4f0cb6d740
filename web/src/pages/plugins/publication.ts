// What the plugins page shows of a catalog publication record: whether it
// may be sent, whether its outcome needs reconciling, and its two files.
import type { PublicationRecord, PublicationState } from '../../ipc';

/** Only an "intended" record of the current flow (it carries a snapshot) is sent, once. */
export function sendable(record: PublicationRecord): boolean {
  return record.state === 'intended' && record.preview.snapshot !== undefined;
}

/** An uncertain send is settled from the account's own plugins, never sent again. */
export function needsReconcile(state: PublicationState): boolean {
  return state === 'unknown' || state === 'pending';
}

/** "First release" or the account's plugin a release is added to. */
export function targetText(record: PublicationRecord, first: string, release: (id: number) => string): string {
  const target = record.preview.target;
  return target.kind === 'release' ? release(target.pluginId) : first;
}

/** The page of records after `records`: the id of the last one, or null at the end (pages of `size`). */
export function nextBefore<T extends { id: string }>(records: readonly T[], size: number): string | null {
  return records.length < size ? null : (records[records.length - 1]?.id ?? null);
}
