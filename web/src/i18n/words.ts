// Wording that follows the language's own rules: a count's plural form, a
// time as the user's locale writes it, a code word of the core in words,
// and a name that already carries its version.
import { catalogs, fallbackLocale, format, lookup } from './locales';

const pluralRules = new Map<string, Intl.PluralRules>();

function pluralCategory(locale: string, count: number): string {
  let rules = pluralRules.get(locale);
  if (!rules) {
    rules = new Intl.PluralRules(locale);
    pluralRules.set(locale, rules);
  }
  return rules.select(count);
}

/**
 * The text of `key` for `count`, with `{count}` filled: the catalog's form
 * for the language's plural category ("key.one", "key.few", …) where it has
 * one, else `key` itself, which holds the general ("other") form.
 */
export function pluralText(locale: string, key: string, count: number, params: Record<string, string | number> = {}): string {
  const category = pluralCategory(locale, count);
  for (const code of [locale, fallbackLocale]) {
    const texts = catalogs[code];
    const text = texts?.[`${key}.${category}`] ?? texts?.[key];
    if (text !== undefined) return format(text, { count, ...params });
  }
  return key;
}

const timeFormats = new Map<string, Intl.DateTimeFormat>();

/** A time stamp of the core as the locale writes a date and time; a text that is not a time stays as it came. */
export function formatTime(at: string | null | undefined, locale: string): string {
  if (at === null || at === undefined || at === '') return '—';
  const d = new Date(at);
  if (Number.isNaN(d.getTime())) return at;
  let f = timeFormats.get(locale);
  if (!f) {
    f = new Intl.DateTimeFormat(locale, { dateStyle: 'medium', timeStyle: 'short' });
    timeFormats.set(locale, f);
  }
  return f.format(d);
}

/** A code word the core sends, in words under the catalog's `group`; one the window has no word for is shown as sent. */
export function wordFor(locale: string, group: string, value: string): string {
  const key = `${group}.${value}`;
  const text = lookup(locale, key);
  return text === key ? value : text;
}

/** A name with its version beside it, once: a name that already ends in the version is not given it twice. */
export function withVersion(name: string, version: string | null | undefined): string {
  const v = version?.trim();
  if (!v) return name;
  const n = name.trimEnd();
  if (n === v || n.endsWith(` ${v}`) || n.endsWith(` v${v}`)) return n;
  return `${n} ${v}`;
}
