// A paged log reading as rows for the list: a header row where a file
// starts, then its lines. Only the newest rows are kept once a reading is
// very long; the count of dropped rows says so.
import type { LogReport } from '../../ipc';

export type LogRow =
  | { kind: 'file'; file: string; status: string; notes: string[] }
  | { kind: 'line'; file: string; number: number; text: string; truncated: boolean };

export interface LogReading {
  rows: LogRow[];
  dropped: number;
  pages: number;
  bytesRead: number;
  nextCursor: string | null;
  issues: string[];
  limitations: string[];
}

export const maxKeptRows = 50_000;

export function emptyReading(): LogReading {
  return { rows: [], dropped: 0, pages: 0, bytesRead: 0, nextCursor: null, issues: [], limitations: [] };
}

/** Adds one page in place (a reading of 2,000 pages must not copy its rows each time). */
export function addLogPage(reading: LogReading, page: LogReport, keep = maxKeptRows): LogReading {
  for (const f of page.files) {
    if (!f.continued) reading.rows.push({ kind: 'file', file: f.file, status: f.status, notes: f.notes });
    for (const l of f.lines) reading.rows.push({ kind: 'line', file: f.file, number: l.number, text: l.text, truncated: l.truncated });
  }
  if (reading.rows.length > keep) {
    const cut = reading.rows.length - keep;
    reading.rows.splice(0, cut);
    reading.dropped += cut;
  }
  reading.pages += 1;
  reading.bytesRead += page.bytesRead;
  reading.nextCursor = page.nextCursor;
  for (const i of page.issues) reading.issues.push(`${i.path}: ${i.message}`);
  for (const l of page.limitations) if (!reading.limitations.includes(l)) reading.limitations.push(l);
  return reading;
}
