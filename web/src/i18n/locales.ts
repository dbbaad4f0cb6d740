// The ten interface languages the core supports, in its order, and the
// message catalogs of the pages' own texts, one file per language.
import zhCN from './messages/zh-CN.json';
import en from './messages/en.json';
import ja from './messages/ja.json';
import ko from './messages/ko.json';
import de from './messages/de.json';
import fr from './messages/fr.json';
import es from './messages/es.json';
import ptBR from './messages/pt-BR.json';
import ru from './messages/ru.json';
import it from './messages/it.json';

export type Messages = Record<string, string>;

export const catalogs: Readonly<Record<string, Messages>> = {
  'zh-CN': zhCN, en, ja, ko, de, fr, es, 'pt-BR': ptBR, ru, it,
};

export const supportedLocales = Object.keys(catalogs);

/** The language the texts fall back to when a locale is not one of the ten. */
export const fallbackLocale = 'en';

/** Every status an install can have, as the core sends it ("installed": rows older than the derived statuses). */
export const installStates = [
  'enabled', 'installed', 'planned', 'superseded', 'partially_restored', 'uninstalled', 'removed_missing', 'rolled_back', 'purged',
  'partly_rolled_back',
] as const;

/** Every one-word impact a plan entry can have. */
export const planImpacts = ['add', 'move', 'overwrite'] as const;

/** Replaces {name} placeholders; an unknown one stays as written. */
export function format(text: string, params: Record<string, string | number> = {}): string {
  return text.replace(/\{(\w+)\}/g, (whole, name: string) => (name in params ? String(params[name]) : whole));
}

export function lookup(locale: string, key: string, params?: Record<string, string | number>): string {
  const text = catalogs[locale]?.[key] ?? catalogs[fallbackLocale]?.[key] ?? key;
  return format(text, params);
}
