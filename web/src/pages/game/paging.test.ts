import { describe, expect, it } from 'vitest';
import type { DiagnosticFile, GameCandidate, LogReport, ScanReport, ScanWarning } from '../../ipc';
import { addLogPage, emptyReading } from './logs';
import { addPage, emptyScan, pageOptions } from './scan';

function file(name: string, from: number, count: number, continued: boolean): DiagnosticFile {
  return {
    file: name, kind: 'log', status: 'read', size: null, modifiedAt: null, bytesRead: count * 10, truncated: false, encoding: 'utf-8',
    lines: Array.from({ length: count }, (_, i) => ({ number: from + i, text: `line ${from + i}`, truncated: false })),
    continued, continues: false, notes: [],
  };
}

function report(files: DiagnosticFile[], nextCursor: string | null): LogReport {
  return { gameId: 'g', adapterSlug: null, adapterVersion: null, files, issues: [], bytesRead: files.reduce((n, f) => n + f.bytesRead, 0), truncated: false, nextCursor, limitations: ['l'] };
}

describe('a paged log reading', () => {
  it('heads each file once, even when its lines go on over several pages', () => {
    const r = emptyReading();
    addLogPage(r, report([file('a.log', 1, 2, false)], 'c1'));
    addLogPage(r, report([file('a.log', 3, 2, true), file('b.log', 1, 1, false)], null));
    expect(r.rows.map((x) => (x.kind === 'file' ? `# ${x.file}` : `${x.file}:${x.number}`))).toEqual([
      '# a.log', 'a.log:1', 'a.log:2', 'a.log:3', 'a.log:4', '# b.log', 'b.log:1',
    ]);
    expect([r.pages, r.bytesRead, r.nextCursor, r.limitations]).toEqual([2, 50, null, ['l']]);
  });

  it('keeps only the newest rows of a very long reading and counts the rest', () => {
    const r = emptyReading();
    for (let p = 0; p < 10; ++p) addLogPage(r, report([file('big.log', p * 100 + 1, 100, p > 0)], `c${p}`), 250);
    expect(r.rows.length).toBe(250);
    expect(r.dropped).toBe(1001 - 250);
    const last = r.rows[r.rows.length - 1]!;
    expect(last.kind === 'line' && last.number).toBe(1000);
  });
});

function candidate(rootPath: string, name = rootPath): GameCandidate {
  return {
    rootPath, name, platform: 'steam', status: 'detected', confidence: 0.9, requiresConfirmation: false, suggestedAdapterSlug: null,
    matches: [], sources: [], warnings: [], warningDetails: [], registeredGameId: null,
  };
}

function warning(path: string, key = 'scan.steam_install_escape'): ScanWarning {
  return { path, key, args: {}, message: 'Steam 安装目录越出 common，忽略' };
}

function scanPage(candidates: GameCandidate[], nextCursor: string | null, warnings: ScanWarning[] = []): ScanReport {
  return { candidates, directoriesChecked: 10, entriesChecked: 100, truncated: false, nextCursor, warnings };
}

describe('a paged scan', () => {
  it('asks for a new session, then continues or stops it by its cursor, keeping the options', () => {
    const options = { userRoots: ['/x'] };
    expect(pageOptions(options, null)).toEqual({ userRoots: ['/x'], page: {} });
    expect(pageOptions(options, 'c1')).toEqual({ userRoots: ['/x'], page: { cursor: 'c1' } });
    expect(pageOptions(options, 'c1', true)).toEqual({ userRoots: ['/x'], page: { cursor: 'c1', cancel: true } });
  });

  it('adds the candidates of each page, a folder found again replacing its earlier entry', () => {
    let s = addPage(emptyScan(), scanPage([candidate('/a'), candidate('/b')], 'c1', [warning('/w')]));
    s = addPage(s, scanPage([candidate('/b', 'B again'), candidate('/c')], null, [warning('/w'), warning('/v'), warning('/w', 'scan.limit')]));
    expect(s.candidates.map((c) => c.name)).toEqual(['/a', 'B again', '/c']);
    expect([s.pages, s.nextCursor, s.warnings.map((w) => `${w.key} ${w.path}`)]).toEqual([
      2, null, ['scan.steam_install_escape /w', 'scan.steam_install_escape /v', 'scan.limit /w'],
    ]);
  });
});
