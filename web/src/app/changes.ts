// The file transactions this window committed, newest first, so that the
// user can roll one back from the page that shows its game. The core lists
// no transactions itself; install records and inspections name some.
import { reactive } from 'vue';
import type { NativeMessage } from '../ipc';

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

export function remember(transactionId: string, gameId: string | null, summary: string, summaryMessage?: NativeMessage): void {
  if (committed.some((c) => c.transactionId === transactionId)) return;
  committed.unshift({ transactionId, gameId, summary, summaryMessage, at: Date.now(), rolledBack: false });
}

export function markRolledBack(transactionId: string): void {
  const c = committed.find((x) => x.transactionId === transactionId);
  if (c) c.rolledBack = true;
}
