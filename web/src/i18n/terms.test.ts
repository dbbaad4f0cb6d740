import { describe, expect, it } from 'vitest';
import { catalogs } from './locales';
import errorCatalog from '../../../src/base/error/catalog.json';
import textCatalog from '../../../src/base/error/texts.json';

// One word for the mod and the mod library in each language: the word the
// language uses, and the forms that would mix another in. A product's own
// name is no term of ours and is left out before the check.
const terms: Record<string, { term: string; mixed: RegExp }> = {
  'zh-CN': { term: '模组', mixed: /(?<![A-Za-z.])mods?(?![A-Za-z.])/i },
  ja: { term: 'Mod', mixed: /(?<![A-Za-z.])MODS?(?![A-Za-z.])|モッド/ },
  ko: { term: '모드', mixed: /(?<![A-Za-z.])mods?(?![A-Za-z.])/i },
  ru: { term: 'мод', mixed: /(?<![A-Za-z.])mods?(?![A-Za-z.])/i },
};
const productNames = /Nexus Mods|mod\.io|Modrinth|FOMOD/g;
const placeholders = /\{\w+\}/g;

type Catalog = Record<string, Record<string, string>>;

// Every text of a language: the pages' own, and both catalogs of the core.
function textsOf(locale: string): [string, string][] {
  const core = (c: Catalog) => Object.entries(c).flatMap(([key, t]) => (typeof t[locale] === 'string' ? [[key, t[locale]!] as [string, string]] : []));
  return [...Object.entries(catalogs[locale]!), ...core(errorCatalog as unknown as Catalog), ...core(textCatalog as unknown as Catalog)];
}

export function mixedTerms(locale: string, texts: [string, string][]): string[] {
  const rule = terms[locale];
  if (!rule) return [];
  return texts.filter(([, text]) => rule.mixed.test(text.replace(productNames, '').replace(placeholders, ''))).map(([key, text]) => `${key}: ${text}`);
}

describe('terms', () => {
  it.each(Object.keys(terms))('%s names mods and the mod library with one word', (locale) => {
    const texts = textsOf(locale);
    expect(texts.some(([, text]) => text.includes(terms[locale]!.term)), locale).toBe(true);
    expect(mixedTerms(locale, texts)).toEqual([]);
  });

  it('finds a mixed term, and leaves product names and placeholders alone', () => {
    expect(mixedTerms('zh-CN', [['a', '打开 Mod 文件夹'], ['b', '模组库'], ['c', '查找 Nexus Mods 模组'], ['d', '已将 {mod} 安装到 {game}。'], ['e', 'mod.io 上的模组']])).toEqual(['a: 打开 Mod 文件夹']);
    expect(mixedTerms('ja', [['a', 'MODサイトのキー'], ['b', 'Modサイトのキー'], ['c', 'FOMOD インストーラー']])).toEqual(['a: MODサイトのキー']);
    expect(mixedTerms('ko', [['a', 'Mod 찾기'], ['b', '모드 찾기']])).toEqual(['a: Mod 찾기']);
  });
});
