import { describe, expect, it } from 'vitest';
import { nextTick, ref } from 'vue';
import { groupsWithin, useSteps } from './steps';

describe('groups within a row budget', () => {
  const sizes = (xs: number[]) => xs;
  it.each([
    { groups: [3, 3, 3], limit: 6, shown: [3, 3], left: 3 },
    // The first group is drawn whatever its size.
    { groups: [8, 1], limit: 5, shown: [8], left: 1 },
    // A later small group does not jump ahead of one that did not fit.
    { groups: [2, 5, 1], limit: 4, shown: [2], left: 6 },
    { groups: [], limit: 4, shown: [], left: 0 },
  ])('$groups within $limit', ({ groups, limit, shown, left }) => {
    expect(groupsWithin(sizes(groups), (n) => n, limit)).toEqual({ shown, left });
  });
});

describe('rows drawn a step at a time', () => {
  it('draws more on request and starts again for a new list', async () => {
    const items = ref(Array.from({ length: 250 }, (_, i) => i));
    const steps = useSteps(items, 100);
    expect([steps.shown.value.length, steps.left.value]).toEqual([100, 150]);
    steps.more();
    steps.more();
    expect([steps.shown.value.length, steps.left.value]).toEqual([250, 0]);
    items.value = items.value.slice(0, 120);
    await nextTick();
    expect([steps.shown.value.length, steps.left.value]).toEqual([100, 20]);
  });
});
