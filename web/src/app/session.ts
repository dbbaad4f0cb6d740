// What the frame learned at start-up, shared with the pages that show it.
import { ref } from 'vue';
import type { BootstrapState } from '../ipc';

export const bootstrap = ref<BootstrapState | null>(null);
/** The core's text when the bootstrap state could not be read. */
export const bootstrapError = ref<string | null>(null);
