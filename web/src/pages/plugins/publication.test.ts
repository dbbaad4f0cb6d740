import { describe, expect, it } from 'vitest';
import type { PublicationRecord } from '../../ipc';
import { needsReconcile, nextBefore, sendable, targetText } from './publication';

function record(over: Partial<PublicationRecord> = {}, snapshot = true): PublicationRecord {
  return {
    id: 'manager_publish_1', approvedDigest: null, state: 'intended', remote: null, createdAt: 't', updatedAt: 't',
    preview: {
      source: {}, target: { kind: 'first' }, slug: 's', version: '1.0.0', tags: [], files: [], destination: 'https://x/api/v1/mcp',
      digest: 'd', ...(snapshot ? { snapshot: {} } : {}),
    },
    ...over,
  };
}

describe('publication records', () => {
  it('send only an intended record of the current flow', () => {
    expect(sendable(record())).toBe(true);
    expect(sendable(record({}, false))).toBe(false);
    for (const state of ['pending', 'unknown', 'completed', 'error'] as const) expect(sendable(record({ state }))).toBe(false);
  });

  it('reconcile only what may have gone out', () => {
    expect(needsReconcile('unknown')).toBe(true);
    expect(needsReconcile('pending')).toBe(true);
    expect(needsReconcile('completed')).toBe(false);
    expect(needsReconcile('error')).toBe(false);
  });

  it('name the target', () => {
    const release = (id: number) => `plugin ${id}`;
    expect(targetText(record(), 'first', release)).toBe('first');
    const r = record();
    r.preview.target = { kind: 'release', pluginId: 7 };
    expect(targetText(r, 'first', release)).toBe('plugin 7');
  });

  it('page with the last id until a short page', () => {
    const page = Array.from({ length: 50 }, (_, i) => ({ id: `r${i}` }));
    expect(nextBefore(page, 50)).toBe('r49');
    expect(nextBefore(page.slice(0, 49), 50)).toBe(null);
    expect(nextBefore([], 50)).toBe(null);
  });
});
