import { describe, expect, it } from 'vitest';
import { formatTime, pluralText, wordFor, withVersion } from './words';

describe('pluralText', () => {
  it.each([
    ['en', 1, '1 operation, 2 B'],
    ['en', 2, '2 operations, 2 B'],
    ['en', 0, '0 operations, 2 B'],
    ['fr', 0, '0 opération, 2 B'],
    ['fr', 1, '1 opération, 2 B'],
    ['ru', 1, '1 операция, 2 B'],
    ['ru', 3, '3 операции, 2 B'],
    ['ru', 5, '5 операций, 2 B'],
    ['ru', 21, '21 операция, 2 B'],
    ['zh-CN', 1, '1 项操作，2 B'],
    ['xx', 1, '1 operation, 2 B'],
  ])('%s, %d', (locale, count, text) => {
    expect(pluralText(locale, 'plan.totals', count, { size: '2 B' })).toBe(text);
  });

  it('a key without forms is its own text, and an unknown key stays as written', () => {
    expect(pluralText('en', 'downloads.attempt', 1, { attempt: 2 })).toBe('attempt 2');
    expect(pluralText('en', 'no.such.key', 2)).toBe('no.such.key');
  });
});

describe('formatTime', () => {
  const at = '2026-12-19T11:53:51.123Z';
  it('writes a time stamp as the locale does, never in its machine form', () => {
    for (const locale of ['en', 'de', 'zh-CN', 'ja']) {
      const shown = formatTime(at, locale);
      expect(shown, locale).not.toContain('T11');
      expect(shown, locale).toMatch(/2026/);
      expect(shown, locale).toBe(new Intl.DateTimeFormat(locale, { dateStyle: 'medium', timeStyle: 'short' }).format(new Date(at)));
    }
    expect(formatTime(at, 'en')).not.toBe(formatTime(at, 'de'));
  });

  it('leaves a text that is not a time as it came, and says nothing for none', () => {
    expect(formatTime('later', 'en')).toBe('later');
    expect(formatTime(null, 'en')).toBe('—');
    expect(formatTime('', 'en')).toBe('—');
  });
});

describe('wordFor', () => {
  it.each([
    ['plan.ops', 'copy', 'en', 'Copy'],
    ['plan.ops', 'mkdir', 'de', 'Ordner anlegen'],
    ['downloads.phase', 'completed', 'en', 'Finished'],
    ['downloads.phase', 'completed', 'zh-CN', '已完成'],
    ['fomod.kind', 'SelectExactlyOne', 'en', 'Choose exactly one'],
    ['installs.action', 'safe_uninstall', 'en', 'Uninstall it: its files are its own'],
    ['plugins.sourceName', 'external', 'en', 'Added by you'],
    ['plan.ops', 'teleport', 'en', 'teleport'],
  ])('%s %s in %s', (group, value, locale, text) => {
    expect(wordFor(locale, group, value)).toBe(text);
  });
});

describe('withVersion', () => {
  it.each([
    ['Lantern Paths', '1.2.0', 'Lantern Paths 1.2.0'],
    ['Lantern Paths 1.2.0', '1.2.0', 'Lantern Paths 1.2.0'],
    ['Lantern Paths v1.2.0', '1.2.0', 'Lantern Paths v1.2.0'],
    ['Lantern Paths 11.2.0', '1.2.0', 'Lantern Paths 11.2.0 1.2.0'],
    ['Lantern Paths', null, 'Lantern Paths'],
    ['Lantern Paths', '', 'Lantern Paths'],
  ])('%s with %s', (name, version, text) => {
    expect(withVersion(name, version)).toBe(text);
  });
});
