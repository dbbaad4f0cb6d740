import { describe, expect, it } from 'vitest';
import { applyProgress, endState, fraction, newTaskId, type DownloadTask } from './downloads';

function task(taskId: string): DownloadTask {
  return { taskId, label: taskId, state: 'running', phase: 'connecting', downloaded: 0, total: null, attempt: 1, error: null, receipt: null, startedAt: 0, origin: null };
}

describe('download tasks', () => {
  it('fold each progress report into its own task, whatever order two downloads report in', () => {
    const list = [task('a'), task('b')];
    applyProgress(list, 'a', { id: 'p1', phase: 'downloading', downloaded: 10, total: 100, attempt: 1 });
    applyProgress(list, 'b', { id: 'p2', phase: 'retrying', downloaded: 0, total: null, attempt: 2 });
    applyProgress(list, 'a', { id: 'p1', phase: 'verifying', downloaded: 100, total: 100, attempt: 1 });
    expect(list.map((t) => [t.phase, t.downloaded, t.total, t.attempt])).toEqual([
      ['verifying', 100, 100, 1],
      ['retrying', 0, null, 2],
    ]);
  });

  it('ignore reports of downloads this window did not start', () => {
    const list = [task('a')];
    expect(applyProgress(list, 'elsewhere', { id: 'x', phase: 'downloading', downloaded: 5, total: 9, attempt: 1 })).toBeNull();
    expect(list[0]!.phase).toBe('connecting');
  });

  it.each([
    { downloaded: 0, total: null, state: 'running', share: null },
    { downloaded: 50, total: 0, state: 'running', share: null },
    { downloaded: 25, total: 100, state: 'running', share: 0.25 },
    // A size that was wrong does not show more than all of it.
    { downloaded: 150, total: 100, state: 'running', share: 1 },
    { downloaded: 0, total: null, state: 'completed', share: 1 },
  ] as const)('show $downloaded of $total ($state) as $share', ({ downloaded, total, state, share }) => {
    expect(fraction({ downloaded, total, state })).toBe(share);
  });

  it('count a rejection after a cancel as cancelled, any other as failed', () => {
    expect(endState(true, 'downloading')).toBe('cancelled');
    expect(endState(false, 'cancelled')).toBe('cancelled');
    expect(endState(false, 'failed')).toBe('failed');
    expect(endState(false, 'verifying')).toBe('failed');
  });

  it('choose task ids the core accepts, a new one each time', () => {
    const ids = new Set(Array.from({ length: 50 }, newTaskId));
    expect(ids.size).toBe(50);
    for (const id of ids) expect(id).toMatch(/^[A-Za-z0-9_-]{1,128}$/);
  });
});
