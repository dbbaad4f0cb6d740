// Error toasts and banners of the frame. A page that can show an error next
// to its field does so; what has no place of its own comes here.
import { reactive } from 'vue';
import { CommandError } from '../ipc';
import { native } from '../i18n';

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

/** The text to show for a rejection: an application error in the page's language, anything else as it came. */
export function errorText(error: unknown): string {
  if (error instanceof CommandError && error.key !== null) return native({ key: error.key, args: error.args, message: error.message });
  if (error && typeof error === 'object' && 'message' in error) return String((error as CommandError).message);
  return String(error);
}
