// Error toasts and banners of the frame. A page that can show an error next
// to its field does so; what has no place of its own comes here.
import { reactive } from 'vue';
import type { CommandError } from '../ipc';

export interface Notice {
  id: number;
  text: string;
  kind: 'error' | 'info';
}

export const notices = reactive<Notice[]>([]);
let next = 1;

export function notify(text: string, kind: Notice['kind'] = 'error'): void {
  const id = next++;
  notices.push({ id, text, kind });
  window.setTimeout(() => dismiss(id), 8000);
}

export function notifyError(error: unknown): void {
  notify(errorText(error));
}

export function dismiss(id: number): void {
  const i = notices.findIndex((n) => n.id === id);
  if (i >= 0) notices.splice(i, 1);
}

/** The text to show for a rejection: the core's message as it sent it. */
export function errorText(error: unknown): string {
  if (error && typeof error === 'object' && 'message' in error) return String((error as CommandError).message);
  return String(error);
}
