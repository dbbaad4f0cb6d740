// One user action's state on a page: whether it runs, and the core's text
// when it failed, shown beside the control that started it.
import { ref, type Ref } from 'vue';
import { errorText } from './notices';

export interface Action {
  busy: Ref<boolean>;
  error: Ref<string | null>;
  /** Runs `work` unless it already runs; answers its value, or undefined when it failed. */
  run<T>(work: () => Promise<T>): Promise<T | undefined>;
}

export function useAction(): Action {
  const busy = ref(false);
  const error = ref<string | null>(null);
  async function run<T>(work: () => Promise<T>): Promise<T | undefined> {
    if (busy.value) return undefined;
    busy.value = true;
    error.value = null;
    try {
      return await work();
    } catch (e) {
      error.value = errorText(e);
      return undefined;
    } finally {
      busy.value = false;
    }
  }
  return { busy, error, run };
}
