// How a reviewed file plan reads on screen: one row per operation, with
// its source, target, size and what it does to the target.
import type { FilePlan } from '../ipc';

export interface PlanRow {
  op: string;
  source: string | null;
  target: string | null;
  /** Bytes the operation brings (the source's size at plan time), when known. */
  size: number | null;
  /** "add", "overwrite" or "move", as the core says. */
  impact: string;
  /** The target exists and will be replaced. */
  replaces: boolean;
}

export function planRows(plan: FilePlan): PlanRow[] {
  return plan.entries.map((e) => ({
    op: e.operation.op,
    source: e.operation.src ?? null,
    target: e.operation.dst ?? null,
    size: e.source ? e.source.size : null,
    impact: e.impact,
    replaces: e.before !== null,
  }));
}

const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];

export function formatBytes(n: number | null | undefined): string {
  if (n === null || n === undefined || !Number.isFinite(n)) return '—';
  let v = n;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    ++u;
  }
  return u === 0 ? `${v} B` : `${v.toFixed(v < 10 ? 1 : 0)} ${units[u]}`;
}
