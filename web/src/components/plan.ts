// How a reviewed file plan reads on screen: one row per operation, with
// its source, target, size and what it does to the target.
import type { FilePlan, Json, NativeMessage } from '../ipc';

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

/** A plan as a review shows it, with what its planner said beside it. */
export interface Reviewed {
  plan: FilePlan;
  warnings: string[];
  warningMessages?: NativeMessage[];
  /** The plan is one that was committed and would be rolled back. */
  rollback: boolean;
  /** A source as the user knows it (an archive and its member), by the path the plan copies from, where the preview names one. */
  sources?: Record<string, string>;
}

function isRecord(v: Json | undefined): v is { [key: string]: Json } {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

function isPlan(v: Json | undefined): boolean {
  return isRecord(v) && typeof v.id === 'string' && typeof v.summary === 'string' && Array.isArray(v.entries);
}

function strings(v: Json | undefined): string[] {
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
}

/**
 * The sources a library install's preview names as the library's review
 * does, "archive › member" (the archive alone where it is copied whole), by
 * the path in the data folder the plan copies from; null when it names none.
 */
export function archiveSources(v: Json | undefined): Record<string, string> | null {
  if (!Array.isArray(v)) return null;
  const out: Record<string, string> = {};
  for (const item of v) {
    if (!isRecord(item) || typeof item.source !== 'string' || typeof item.archive !== 'string' || item.archive === '') continue;
    out[item.source] = typeof item.member === 'string' && item.member !== '' ? `${item.archive} › ${item.member}` : item.archive;
  }
  return Object.keys(out).length > 0 ? out : null;
}

/**
 * The plan inside an approval's preview: a plan itself (an uninstall), a
 * preview holding one with its warnings (an install), or the committed plan
 * a rollback undoes; null for a preview that holds none.
 */
export function reviewOf(preview: Json): Reviewed | null {
  if (!isRecord(preview)) return null;
  if (isPlan(preview)) return { plan: preview as unknown as FilePlan, warnings: [], rollback: false };
  if (isPlan(preview.plan)) {
    const keyed = Array.isArray(preview.warningMessages) ? (preview.warningMessages as unknown as NativeMessage[]) : undefined;
    const reviewed: Reviewed = { plan: preview.plan as unknown as FilePlan, warnings: strings(preview.warnings), warningMessages: keyed, rollback: false };
    const sources = archiveSources(preview.archiveSources);
    return sources ? { ...reviewed, sources } : reviewed;
  }
  if (preview.action === 'rollback' && isPlan(preview.originalPlan)) {
    return { plan: preview.originalPlan as unknown as FilePlan, warnings: [], rollback: true };
  }
  return null;
}

/** A preview without a plan as label and value rows, nested members by their dotted names. */
export function previewFacts(preview: Json, prefix = ''): Array<[string, string]> {
  if (!isRecord(preview)) return preview === null ? [] : [[prefix || '—', String(preview)]];
  const out: Array<[string, string]> = [];
  for (const [key, value] of Object.entries(preview)) {
    const name = prefix ? `${prefix}.${key}` : key;
    if (isRecord(value)) out.push(...previewFacts(value, name));
    else if (Array.isArray(value)) out.push([name, value.map((v) => (isRecord(v) || Array.isArray(v) ? '…' : String(v))).join(', ')]);
    else out.push([name, value === null ? '—' : String(value)]);
  }
  return out;
}
