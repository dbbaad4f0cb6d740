// How the page words an error object of the core in English: from its key
// through the core's own catalogs, its arguments as the core gave them (one
// that is a fixed sentence of the catalogs in its English words too), and
// its message where the catalogs have no entry for the key.
import { readFileSync } from 'node:fs';

const read = (name) => JSON.parse(readFileSync(new URL(`../../../src/base/error/${name}`, import.meta.url), 'utf8'));
const entries = { ...read('catalog.json'), ...read('texts.json') };
const sentences = new Map(Object.values(entries).filter((e) => !e['zh-CN'].includes('{')).map((e) => [e['zh-CN'], e.en]));

export function inEnglish(error) {
  const entry = entries[error.key];
  if (error.key === 'error.raw') return sentences.get(error.message) ?? error.message;
  if (!entry) return error.message;
  return entry.en.replace(/\{(\w+)\}/g, (whole, name) => (name in (error.args ?? {}) ? sentences.get(error.args[name]) ?? error.args[name] : whole));
}
