// Every command of the core's table is called by at least one part of the
// window (its pages, their components or the frame), so that none is left
// without a road. Names that no page calls yet are listed below; the list
// only shrinks, and a listed name that some page does call fails too.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import * as commands from './commands';

const notYetCalled = new Set<string>([]);

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.(vue|ts)$/.test(name) && !/\.test\.ts$/.test(name) ? [path] : [];
  });
}

describe('command coverage', () => {
  const root = fileURLToPath(new URL('..', import.meta.url));
  const text = ['pages', 'components', 'app', 'i18n'].flatMap((d) => sources(join(root, d))).map((f) => readFileSync(f, 'utf8')).join('\n');
  const names = Object.keys(commands);

  it('knows the whole table', () => {
    expect(names.length).toBe(138);
  });

  it('reaches every command from the window', () => {
    const called = (name: string) => new RegExp(`\\bcore\\s*\\.${name}\\(`).test(text);
    const missing = names.filter((n) => !called(n) && !notYetCalled.has(n));
    expect(missing).toEqual([]);
    const stale = [...notYetCalled].filter(called);
    expect(stale).toEqual([]);
  });
});
