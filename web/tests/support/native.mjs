// How the page words an error object of the core in English: from its key
// through the core's own catalogs, its arguments as the core gave them, and
// its message where the catalogs have no entry for the key.
import { readFileSync } from 'node:fs';

const read = (name) => JSON.parse(readFileSync(new URL(`../../../src/base/error/${name}`, import.meta.url), 'utf8'));
const entries = { ...read('catalog.json'), ...read('texts.json') };

export function inEnglish(error) {
  const entry = entries[error.key];
  if (!entry || error.key === 'error.raw') return error.message;
  return entry.en.replace(/\{(\w+)\}/g, (whole, name) => (name in (error.args ?? {}) ? error.args[name] : whole));
}
