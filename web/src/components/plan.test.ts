import { describe, expect, it } from 'vitest';
import type { FilePlan, Json } from '../ipc';
import { archiveSources, formatBytes, planRows, previewFacts, reviewOf } from './plan';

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

describe('the plan in an approval', () => {
  const asJson = plan as unknown as Json;
  const keyed = [{ key: 'warning.loader', args: {}, message: 'w' }];
  it.each([
    { name: 'a plan itself', preview: asJson, review: { plan, warnings: [], rollback: false } },
    {
      name: 'an install preview with its warnings',
      preview: { installId: 'i', plan: asJson, warnings: ['w'], warningMessages: keyed } as Json,
      review: { plan, warnings: ['w'], warningMessages: keyed, rollback: false },
    },
    { name: 'a rollback', preview: { action: 'rollback', originalPlan: asJson } as Json, review: { plan, warnings: [], rollback: true } },
    { name: 'no plan', preview: { directory: '/g/Alpha' } as Json, review: null },
    { name: 'an entry list that is not a plan', preview: { id: 'x', summary: 's', entries: 'none' } as Json, review: null },
    { name: 'nothing', preview: null, review: null },
  ])('reads $name', ({ preview, review }) => {
    expect(reviewOf(preview)).toEqual(review);
  });

  it('names a library install\'s sources by archive and member, as the library\'s review does', () => {
    const cache = '/home/u/.local/share/tvl/Mods/Game/BetterSky--lib_1/payload/' + 'a'.repeat(64);
    const sources = [
      { archive: 'BetterSky.7z', member: 'BetterSky/sky.dat', source: `${cache}/BetterSky/sky.dat` },
      { archive: 'BetterSky.7z', member: null, source: '/home/u/.local/share/tvl/Mods/Game/BetterSky--lib_1/archive/BetterSky.7z' },
      { archive: '', member: 'x', source: '/elsewhere/x' },
      'not a source',
    ];
    const preview = { installId: 'i', plan: asJson, warnings: [], archiveSources: sources } as Json;
    const named = {
      [`${cache}/BetterSky/sky.dat`]: 'BetterSky.7z › BetterSky/sky.dat',
      '/home/u/.local/share/tvl/Mods/Game/BetterSky--lib_1/archive/BetterSky.7z': 'BetterSky.7z',
    };
    expect(reviewOf(preview)).toEqual({ plan, warnings: [], warningMessages: undefined, rollback: false, sources: named });
    expect(archiveSources(sources as Json)).toEqual(named);
    expect(archiveSources([])).toBeNull();
    expect(archiveSources(undefined)).toBeNull();
    for (const shown of Object.values(named)) expect(shown).not.toMatch(/payload|\/home\//);
  });

  it('lists a preview without a plan as named values, never as JSON', () => {
    expect(previewFacts({ gameId: 'g1', game: { name: 'Alpha', root: '/g' }, tags: ['a', 'b'], pinned: false, note: null })).toEqual([
      ['gameId', 'g1'], ['game.name', 'Alpha'], ['game.root', '/g'], ['tags', 'a, b'], ['pinned', 'false'], ['note', '—'],
    ]);
  });
});
