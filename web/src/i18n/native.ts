// The core's own texts in the page's language. The core sends every error,
// and the other texts it writes for the window (plan summaries, a review's
// warnings and notes), as a catalog key with named arguments beside its
// zh-CN rendering; the page renders the key from the core's compiled-in
// catalogs, read here from the core's files so the two never drift apart.
import errorCatalog from '../../../src/base/error/catalog.json';
import textCatalog from '../../../src/base/error/texts.json';
import type { Json, NativeMessage } from '../ipc/types';
import { fallbackLocale } from './locales';

type Entry = Record<string, string | undefined>;
const entries: Readonly<Record<string, Entry>> = { ...(errorCatalog as Record<string, Entry>), ...(textCatalog as Record<string, Entry>) };

/** The key under which a text passes through unchanged. */
export const rawKey = 'error.raw';

// Fixed sentences by their zh-CN text, so that a detail argument the core
// wrote as one of them reads in the page's language too (the page's side of
// the core's re-keying of exact catalog sentences).
const bySentence = new Map<string, Entry>();
for (const entry of Object.values(entries)) {
  const zh = entry['zh-CN'];
  if (zh !== undefined && !zh.includes('{')) bySentence.set(zh, entry);
}

function inLocale(entry: Entry, locale: string): string | undefined {
  return entry[locale] ?? entry[fallbackLocale];
}

function argText(value: Json | undefined, locale: string): string | undefined {
  if (value === undefined) return undefined;
  if (typeof value !== 'string') return value === null ? '' : JSON.stringify(value);
  const sentence = bySentence.get(value);
  return (sentence && inLocale(sentence, locale)) ?? value;
}

/** Fills "{name}" left to right as the core does: a value is never scanned again, an unknown name stays as written. */
function fill(text: string, args: NativeMessage['args'], locale: string): string {
  let out = '';
  let pos = 0;
  for (;;) {
    const open = text.indexOf('{', pos);
    const close = open < 0 ? -1 : text.indexOf('}', open + 1);
    if (close < 0) break;
    out += text.slice(pos, open);
    const value = argText(args[text.slice(open + 1, close)], locale);
    out += value ?? text.slice(open, close + 1);
    pos = close + 1;
  }
  return out + text.slice(pos);
}

/** A keyed text in `locale`; `message` when the catalog has no entry for the key (or the key passes text through). */
export function renderNative(m: Pick<NativeMessage, 'key' | 'message'> & { args?: NativeMessage['args'] }, locale: string): string {
  if (m.key === rawKey) return renderSentence(m.message, locale);
  const entry = entries[m.key];
  const text = entry ? inLocale(entry, locale) : undefined;
  return text === undefined ? m.message : fill(text, m.args ?? {}, locale);
}

/** One of the core's fixed sentences (no placeholders) in `locale`; any other text as it is. */
export function renderSentence(text: string, locale: string): string {
  const entry = bySentence.get(text);
  return (entry && inLocale(entry, locale)) ?? text;
}

/** A stored text with its keyed form when the core kept one; without, the text as stored. */
export function renderStored(text: string, keyed: NativeMessage | null | undefined, locale: string): string {
  return keyed ? renderNative(keyed, locale) : text;
}

export type TextLevel = 'note' | 'warning';

/** How a review shows a text the core added to a plan: a note informs, a warning asks to be read. */
export function levelOf(keyed: Pick<NativeMessage, 'key'> | null | undefined): TextLevel {
  return keyed?.key.startsWith('note.') ? 'note' : 'warning';
}

export interface ReviewText {
  text: string;
  level: TextLevel;
}

/**
 * A review's warnings, each in the page's language with its level; texts
 * without a key are warnings as stored, and an empty one (an adapter that
 * wrote no notes) is left out.
 */
export function reviewTexts(warnings: readonly string[], keyed: readonly NativeMessage[] | undefined, locale: string): ReviewText[] {
  return warnings.flatMap((w, i) => {
    if (w.trim() === '') return [];
    const m = keyed?.[i];
    const usable = m && m.message === w ? m : null;
    return [{ text: renderStored(w, usable, locale), level: levelOf(usable) }];
  });
}

/** Keys whose detail is a parser's own words: shown as a plain sentence, with the detail behind it. */
const parserKeys = new Set(['error.json']);

/** The parser's own text of a keyed message whose detail is one, else null. */
export function parserDetail(m: Pick<NativeMessage, 'key' | 'args'> | null | undefined): string | null {
  if (!m || !parserKeys.has(m.key)) return null;
  const detail = m.args?.detail;
  return typeof detail === 'string' && detail !== '' ? detail : null;
}
