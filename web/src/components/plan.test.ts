import { describe, expect, it } from 'vitest';
import type { FilePlan } from '../ipc';
import { formatBytes, planRows } from './plan';

const plan: FilePlan = {
  id: 'txn_0123',
  summary: 'install',
  total_bytes: 3072,
  created_at: '2026-01-01T00:00:00Z',
  requires_review: true,
  entries: [
    { operation: { op: 'copy', src: '/s/a.esp', dst: '/g/Data/a.esp' }, before: null, source: { kind: 'file', size: 2048, sha256: 'aa' }, impact: 'add' },
    { operation: { op: 'move', src: '/g/old.ini', dst: '/t/old.ini' }, before: { kind: 'file', size: 9, sha256: 'bb' }, source: { kind: 'file', size: 1024, sha256: 'cc' }, impact: 'overwrite' },
    { operation: { op: 'mkdir', dst: '/g/Data/textures' }, before: null, source: null, impact: 'add' },
  ],
};

describe('planRows', () => {
  it('shows each operation with its source, target, size and effect, in plan order', () => {
    expect(planRows(plan)).toEqual([
      { op: 'copy', source: '/s/a.esp', target: '/g/Data/a.esp', size: 2048, impact: 'add', replaces: false },
      { op: 'move', source: '/g/old.ini', target: '/t/old.ini', size: 1024, impact: 'overwrite', replaces: true },
      { op: 'mkdir', source: null, target: '/g/Data/textures', size: null, impact: 'add', replaces: false },
    ]);
  });
});

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KiB'],
    [100 * 1024 * 1024, '100 MiB'],
    [1.5 * 1024 ** 3, '1.5 GiB'],
    [null, '—'],
    [undefined, '—'],
  ])('%s is %s', (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });
});
