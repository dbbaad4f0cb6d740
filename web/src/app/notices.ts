// Error toasts and banners of the frame. A page that can show an error next
// to its field does so; what has no place of its own comes here.
import { reactive } from 'vue';
import { CommandError, type NativeMessage } from '../ipc';
import { native, when } from '../i18n';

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

// When a change was made, as a refusal names it ("2024-05-01 12:30:00 UTC").
const changeTime = /^(\d{4}-\d{2}-\d{2}) (\d{2}:\d{2}:\d{2}) UTC$/;

/**
 * A refusal's arguments with each stored text that the core also sent in its
 * keyed form (an argument `<name>Message` holding that message's JSON, as a
 * change's summary) put in the page's language under `<name>`; one that does
 * not read stays as the core worded it. The time of a change (`when`,
 * `<name>When`) is written as the page writes times, not in the core's
 * machine form.
 */
export function keyedArgs(args: NativeMessage['args']): NativeMessage['args'] {
  const out: NativeMessage['args'] = { ...args };
  for (const [name, value] of Object.entries(args)) {
    const time = (name === 'when' || name.endsWith('When')) && typeof value === 'string' ? changeTime.exec(value) : null;
    if (time) out[name] = when(`${time[1]}T${time[2]}Z`);
    if (!name.endsWith('Message') || name === 'Message' || typeof value !== 'string' || value === '') continue;
    try {
      const inner = JSON.parse(value) as NativeMessage;
      if (inner && typeof inner.key === 'string' && typeof inner.message === 'string')
        out[name.slice(0, -'Message'.length)] = native(inner);
    } catch {
      // Not a keyed message: the stored text stands.
    }
  }
  return out;
}

/** A keyed text of the core in the page's language, the changes and times it names as the pages write them. */
export function keyedText(m: Pick<NativeMessage, 'key' | 'args' | 'message'>): string {
  return native({ key: m.key, args: keyedArgs(m.args), message: m.message });
}

/** The text to show for a rejection: an application error in the page's language, anything else as it came. */
export function errorText(error: unknown): string {
  if (error instanceof CommandError && error.key !== null)
    return keyedText({ key: error.key, args: error.args, message: error.message });
  if (error && typeof error === 'object' && 'message' in error) return String((error as CommandError).message);
  return String(error);
}
