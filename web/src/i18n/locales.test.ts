import { describe, expect, it } from 'vitest';
import { readdirSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { join } from 'node:path';
import { catalogs, format, installStates, lookup, planImpacts, supportedLocales } from './locales';
import { allActivities } from '../app/activity';

const srcDir = fileURLToPath(new URL('..', import.meta.url));

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = join(dir, e.name);
    if (e.isDirectory()) return sources(p);
    return /\.(vue|ts)$/.test(e.name) && !e.name.endsWith('.test.ts') ? [p] : [];
  });
}

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe('message catalogs', () => {
  it('are the ten languages the core supports', () => {
    expect(supportedLocales).toEqual(['zh-CN', 'en', 'ja', 'ko', 'de', 'fr', 'es', 'pt-BR', 'ru', 'it']);
  });

  it('each have every key, with the same placeholders, and nothing else', () => {
    const reference = catalogs['zh-CN']!;
    for (const [code, messages] of Object.entries(catalogs)) {
      expect(Object.keys(messages).sort(), code).toEqual(Object.keys(reference).sort());
      for (const [key, text] of Object.entries(messages)) {
        expect(text.trim(), `${code} ${key}`).not.toBe('');
        expect(placeholders(text), `${code} ${key}`).toEqual(placeholders(reference[key]!));
      }
    }
  });

  it('hold every key the pages ask for', () => {
    const used = new Set<string>();
    for (const file of sources(srcDir)) {
      const text = readFileSync(file, 'utf8');
      for (const m of text.matchAll(/\bt\('([\w.]+)'/g)) used.add(m[1]!);
      for (const m of text.matchAll(/label: '([\w.]+)'/g)) used.add(m[1]!);
    }
    // Keys built from a value: every value the core can send.
    for (const mode of ['request_approval', 'auto_approve', 'full_trust']) used.add(`permission.${mode}`);
    for (const s of ['idle', 'checking', 'downloading', 'ready', 'upToDate', 'error', 'unsupported']) used.add(`updates.${s}`);
    for (const a of allActivities) used.add(`status.${a}`);
    for (const s of installStates) used.add(`installs.state.${s}`);
    for (const i of planImpacts) used.add(`plan.impacts.${i}`);
    for (const k of ['system', 'plugin', 'standalone', 'unknown']) used.add(`skills.kind.${k}`);
    const missing = [...used].filter((k) => !(k in catalogs['zh-CN']!));
    expect(missing).toEqual([]);
  });
});

describe('counted texts', () => {
  const forms = ['one', 'few', 'many'];
  const counted = Object.keys(catalogs.en!).filter((k) => k.endsWith('.one')).map((k) => k.slice(0, -'.one'.length));

  it('have every plural form beside the general one', () => {
    for (const key of counted) for (const k of [key, ...forms.map((f) => `${key}.${f}`)]) expect(catalogs.en, k).toHaveProperty([k]);
  });

  it('are asked for by their count, never as a plain text', () => {
    const plain: string[] = [];
    for (const file of sources(srcDir))
      for (const m of readFileSync(file, 'utf8').matchAll(/\bt\('([\w.]+)'/g)) if (counted.includes(m[1]!)) plain.push(`${file}: ${m[1]}`);
    expect(plain).toEqual([]);
  });
});

describe('lookup', () => {
  it('fills placeholders and falls back to English, then to the key', () => {
    expect(lookup('en', 'frame.recovered', { count: 2 })).toBe('2 interrupted file changes were rolled back at start-up.');
    expect(lookup('xx', 'nav.settings')).toBe('Settings');
    expect(lookup('de', 'no.such.key')).toBe('no.such.key');
    expect(format('{a} and {b}', { a: 1 })).toBe('1 and {b}');
  });
});
