// The page's language: the core's effective locale chooses it, and a change
// through set_app_locale applies at once.
import { ref } from 'vue';
import { core } from '../ipc';
import type { AppLocale } from '../ipc';
import { catalogs, fallbackLocale, lookup } from './locales';

export const locale = ref<string>(fallbackLocale);

export function t(key: string, params?: Record<string, string | number>): string {
  return lookup(locale.value, key, params);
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
