// The file transactions this window committed, newest first, so that the
// user can roll one back from the page that shows its game. The core lists
// no transactions itself; install records and inspections name some.
import { reactive } from 'vue';

export interface CommittedChange {
  transactionId: string;
  gameId: string | null;
  summary: string;
  at: number;
  rolledBack: boolean;
}

export const committed = reactive<CommittedChange[]>([]);

export function remember(transactionId: string, gameId: string | null, summary: string): void {
  if (committed.some((c) => c.transactionId === transactionId)) return;
  committed.unshift({ transactionId, gameId, summary, at: Date.now(), rolledBack: false });
}

export function markRolledBack(transactionId: string): void {
  const c = committed.find((x) => x.transactionId === transactionId);
  if (c) c.rolledBack = true;
}
