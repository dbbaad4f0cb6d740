import { describe, expect, it } from 'vitest';
import { visibleRows } from './virtual';

describe('visibleRows', () => {
  it.each([
    // scrollTop, viewport, rowHeight, count, overscan → start, end
    { at: 0, view: 100, row: 10, count: 1000, over: 0, start: 0, end: 11 },
    { at: 0, view: 100, row: 10, count: 5, over: 8, start: 0, end: 5 },
    { at: 5000, view: 100, row: 10, count: 1000, over: 2, start: 498, end: 513 },
    // Scrolled past the end (the list shrank): the last rows stay shown.
    { at: 1_000_000, view: 100, row: 10, count: 1000, over: 2, start: 997, end: 1000 },
    { at: -40, view: 100, row: 10, count: 1000, over: 0, start: 0, end: 11 },
  ])('at $at of $count rows shows $start..$end', ({ at, view, row, count, over, start, end }) => {
    const w = visibleRows(at, view, row, count, over);
    expect([w.start, w.end]).toEqual([start, end]);
    // The spacers keep the scroll height of the whole list.
    expect(w.before + (w.end - w.start) * row + w.after).toBe(count * row);
  });

  it('renders a screenful of a list of 110,000 rows, wherever it is scrolled', () => {
    for (const at of [0, 123_456, 2_199_980]) {
      const w = visibleRows(at, 600, 20, 110_000);
      expect(w.end - w.start).toBeLessThanOrEqual(600 / 20 + 1 + 16);
      expect(w.start * 20).toBeLessThanOrEqual(at);
    }
  });

  it('renders nothing for an empty list or a zero row height', () => {
    expect(visibleRows(0, 100, 10, 0)).toEqual({ start: 0, end: 0, before: 0, after: 0 });
    expect(visibleRows(0, 100, 0, 10)).toEqual({ start: 0, end: 0, before: 0, after: 0 });
  });
});
