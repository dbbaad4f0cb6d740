// The page's language: the core's effective locale chooses it, and a change
// through set_app_locale applies at once.
import { ref } from 'vue';
import { core } from '../ipc';
import type { AppLocale, NativeMessage } from '../ipc';
import { catalogs, fallbackLocale, lookup } from './locales';
import { renderNative, renderSentence, renderStored, reviewTexts, type ReviewText } from './native';
import { formatTime, pluralText, wordFor } from './words';

export { withVersion } from './words';

export const locale = ref<string>(fallbackLocale);

export function t(key: string, params?: Record<string, string | number>): string {
  return lookup(locale.value, key, params);
}

/** A code word the core sends, in the page's language under the catalog's `group`; one this window does not know is shown as sent. */
export function codeWord(group: string, value: string): string {
  return wordFor(locale.value, group, value);
}

/** A text about `count` things in the plural form the page's language uses for it. */
export function tn(key: string, count: number, params?: Record<string, string | number>): string {
  return pluralText(locale.value, key, count, params);
}

/** A time stamp of the core as the user's locale writes it. */
export function when(at: string | null | undefined): string {
  return formatTime(at, locale.value);
}

/** An install's status in the page's language. */
export const installState = (status: string): string => codeWord('installs.state', status);

/** A keyed text of the core (an error, a plan's summary) in the page's language. */
export function native(m: Pick<NativeMessage, 'key' | 'message'> & { args?: NativeMessage['args'] }): string {
  return renderNative(m, locale.value);
}

/** A text the core stored, from its keyed form when it kept one. */
export function stored(text: string, keyed: NativeMessage | null | undefined): string {
  return renderStored(text, keyed, locale.value);
}

/** A fixed sentence of the core (a status without a key of its own) in the page's language. */
export function sentence(text: string): string {
  return renderSentence(text, locale.value);
}

/** A review's warnings and notes in the page's language. */
export function review(warnings: readonly string[] | undefined, keyed?: readonly NativeMessage[]): ReviewText[] {
  return reviewTexts(warnings ?? [], keyed, locale.value);
}

export function applyLocale(answer: AppLocale): void {
  locale.value = answer.effective_locale in catalogs ? answer.effective_locale : fallbackLocale;
  document.documentElement.lang = locale.value;
}

export async function loadLocale(): Promise<void> {
  applyLocale(await core.get_app_locale());
}

/** Stores the choice (null: the system's language) and applies what the core then says is in effect. */
export async function chooseLocale(code: string | null): Promise<AppLocale> {
  const answer = await core.set_app_locale({ locale: code });
  applyLocale(answer);
  return answer;
}
