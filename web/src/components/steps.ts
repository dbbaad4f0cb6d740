// A long list drawn a step at a time: the first rows at once, more on the
// user's request. Drawing a thousand table rows costs the window seconds;
// a step of them costs what a screenful or two does, and every drawn row
// stays an ordinary element the keyboard reaches.
import { computed, ref, watch, type ComputedRef, type Ref } from 'vue';

export const kRowStep = 100;

export interface Steps<T> {
  shown: ComputedRef<readonly T[]>;
  /** How many rows are not drawn yet. */
  left: ComputedRef<number>;
  more(): void;
}

/** The first `limit` rows of `items`; a new list starts again at one step. */
export function useSteps<T>(items: Ref<readonly T[]>, step = kRowStep): Steps<T> {
  const limit = ref(step);
  watch(items, () => (limit.value = step));
  const shown = computed(() => items.value.slice(0, limit.value));
  const left = computed(() => Math.max(0, items.value.length - limit.value));
  return { shown, left, more: () => (limit.value += step) };
}

/**
 * The groups whose rows fit in `limit` rows, in order (at least the first
 * group, however long), and how many rows the others hold.
 */
export function groupsWithin<G>(groups: readonly G[], rows: (g: G) => number, limit: number): { shown: G[]; left: number } {
  const shown: G[] = [];
  let used = 0;
  let left = 0;
  for (const g of groups) {
    const n = rows(g);
    // Once a group does not fit, the later ones wait too: the order stays.
    if (left === 0 && (shown.length === 0 || used + n <= limit)) {
      shown.push(g);
      used += n;
    } else {
      left += n;
    }
  }
  return { shown, left };
}
