import { describe, expect, it } from 'vitest';
import { levelOf, parserDetail, renderNative, renderSentence, renderStored, reviewTexts } from './native';
import type { NativeMessage } from '../ipc/types';
import errorCatalog from '../../../src/base/error/catalog.json';
import textCatalog from '../../../src/base/error/texts.json';

type Case = { name: string; m: Pick<NativeMessage, 'key' | 'message'> & { args?: NativeMessage['args'] }; locale: string; text: string };

describe('renderNative', () => {
  it.each<Case>([
    {
      name: 'a generic error in the locale, its detail as the core has it',
      m: { key: 'error.unsafe_archive', args: { detail: 'entry 3: 名称' }, message: '不安全归档: entry 3: 名称' },
      locale: 'en', text: 'Unsafe archive: entry 3: 名称',
    },
    {
      name: 'an archive reader\'s fixed detail in the locale',
      m: { key: 'error.unsafe_archive', args: { detail: '无效或不受支持的 ZIP 中央目录' }, message: '不安全归档: 无效或不受支持的 ZIP 中央目录' },
      locale: 'en', text: 'Unsafe archive: the ZIP file\'s central directory is invalid or not supported',
    },
    {
      name: 'a conflict with another install: the mod and the file, what to do on the page, no tool and no record id',
      m: {
        key: 'install.owned_by_other', args: { name: 'Lantern Paths', path: 'Data/coolmod.esp' },
        message: '冲突: 涉及其他已安装或部分恢复 Mod「Lantern Paths」的文件：Data/coolmod.esp。请用 inspect_install 核对安装记录 install_1 的文件归属。',
      },
      locale: 'en',
      text: 'This touches a file of another installed or partly restored mod, “Lantern Paths”: Data/coolmod.esp. Look at that mod\'s files under Installed mods on the game\'s page, or uninstall it first.',
    },
    {
      name: 'the same conflict in a zh-CN window names no tool either',
      m: {
        key: 'install.owned_by_other', args: { name: 'A', path: 'x.esp' },
        message: '冲突: 涉及其他已安装或部分恢复 Mod「A」的文件：x.esp。请用 inspect_install 核对安装记录 install_1 的文件归属。',
      },
      locale: 'zh-CN', text: '涉及其他已安装或部分恢复的模组「A」的文件：x.esp。请在游戏页面的已安装模组中查看它的文件，或先卸载它。',
    },
    {
      name: 'a refused model address in a zh-CN window: a sentence about the service address, not the setting\'s field',
      m: { key: 'settings.invalid_model_url', args: {}, message: '无效输入: 无效的模型 base_url' },
      locale: 'zh-CN', text: '服务地址无效，请输入完整的网址，例如 https://api.example.com/v1。',
    },
    {
      name: 'a scan warning about a Steam manifest, re-keyed by its exact text',
      m: { key: 'scan.steam_manifest_mismatch', args: {}, message: '无效输入: manifest 文件名与 AppState App ID 不一致' },
      locale: 'en', text: 'This Steam app manifest names another app than its file name does, so it was skipped.',
    },
    {
      name: 'a failed model list, its label one of the core\'s fixed sentences',
      m: { key: 'model.fetch_status', args: { label: '读取模型列表', status: '500', reason: 'Internal Server Error' }, message: '读取模型列表失败 (HTTP 500 Internal Server Error)' },
      locale: 'en', text: 'Reading the model list failed (HTTP 500 Internal Server Error).',
    },
    {
      name: 'a re-keyed error without arguments',
      m: { key: 'game.no_adapter', args: {}, message: '未找到: 游戏尚未绑定适配包' },
      locale: 'de', text: 'Diesem Spiel ist noch kein Adapter zugeordnet.',
    },
    {
      name: 'a detail that is one of the core\'s fixed sentences',
      m: { key: 'error.unsupported', args: { detail: '此版本未配置签名更新。' }, message: '不支持: 此版本未配置签名更新。' },
      locale: 'en', text: 'Not supported: This build has no signed updates configured.',
    },
    {
      name: 'a plan summary with user data as it is',
      m: { key: 'plan.install', args: { name: 'Small.zip', game: 'ReadOnlyGame' }, message: '安装 Small.zip 到 ReadOnlyGame' },
      locale: 'en', text: 'Install Small.zip into ReadOnlyGame',
    },
    {
      name: 'zh-CN, exactly what the core rendered',
      m: { key: 'plan.import_archive', args: { filename: 'CoolMod.zip' }, message: '导入本地归档到管理器：CoolMod.zip' },
      locale: 'zh-CN', text: '导入本地归档到管理器：CoolMod.zip',
    },
    {
      name: 'a refusal whose message names an agent tool: the window\'s own text, in zh-CN too',
      m: { key: 'install.entry_active', args: { installId: 'i1' }, message: '冲突: 该模组库归档已有活动安装记录（i1）。请用 inspect_install 检查现有文件和归属，再按检查结果处理。' },
      locale: 'zh-CN', text: '该模组库归档已有活动安装记录（i1）。请在游戏页面打开这条安装，查看其文件和建议的处理方式。',
    },
    {
      name: 'a key the catalog does not have: the message',
      m: { key: 'sources.missing_key', args: { source: 'x' }, message: '未配置来源 API Key' },
      locale: 'en', text: '未配置来源 API Key',
    },
    {
      name: 'a passed-through text: the message',
      m: { key: 'error.raw', args: {}, message: 'something odd' },
      locale: 'fr', text: 'something odd',
    },
    {
      name: 'a passed-through text that is one of the core\'s fixed sentences',
      m: { key: 'error.raw', args: {}, message: '无法检查应用更新，请稍后重试。' },
      locale: 'en', text: 'Could not check for app updates. Try again later.',
    },
    {
      name: 'a locale without the text: English',
      m: { key: 'error.cancelled', args: {}, message: '已取消' },
      locale: 'sv', text: 'Cancelled',
    },
    {
      name: 'a missing argument stays as written, a value is not expanded again',
      m: { key: 'plan.install', args: { name: '{game}' }, message: '安装 {game} 到 {game}' },
      locale: 'en', text: 'Install {game} into {game}',
    },
    {
      name: 'no args member at all',
      m: { key: 'error.not_found', message: '未找到: {detail}' },
      locale: 'en', text: 'Not found: {detail}',
    },
  ])('renders $name', ({ m, locale, text }) => {
    expect(renderNative(m, locale)).toBe(text);
  });

  it('renders every catalog key in every language without a Chinese character outside the arguments', () => {
    // A fixed sentence filled in for every placeholder, so only the catalog's words are left.
    const args = new Proxy({}, { get: () => 'X', has: () => true }) as Record<string, string>;
    const keys = [...Object.keys(errorCatalog), ...Object.keys(textCatalog)];
    expect(keys).toContain('import.no_space');
    for (const locale of ['en', 'ja', 'ko', 'de', 'fr', 'es', 'pt-BR', 'ru', 'it']) {
      for (const key of keys) {
        // A text of its own in the language, not the fallback's.
        expect((errorCatalog as Record<string, Record<string, string>>)[key]?.[locale]
          ?? (textCatalog as Record<string, Record<string, string>>)[key]?.[locale], `${locale} ${key}`).toBeTruthy();
        const text = renderNative({ key, args, message: '' }, locale);
        expect(text, `${locale} ${key}`).not.toBe('');
        if (locale !== 'ja') expect(text, `${locale} ${key}`).not.toMatch(/[\u4e00-\u9fff]/);
        if (locale !== 'ja' && locale !== 'ko') expect(text, `${locale} ${key}`).not.toMatch(/[\u3040-\u30ff\uac00-\ud7af]/);
      }
    }
  });
});

describe('stored texts and review levels', () => {
  it('reads a fixed sentence of the core in the locale, any other text as it is', () => {
    expect(renderSentence('此版本未配置签名更新。', 'en')).toBe('This build has no signed updates configured.');
    expect(renderSentence('此版本未配置签名更新。', 'zh-CN')).toBe('此版本未配置签名更新。');
    // A mod site's status detail.
    expect(renderSentence('需要 Thunderstore community 标识符，如 valheim', 'en')).toBe('Needs the game\'s Thunderstore community, such as valheim');
    // A site that cannot list versions, and a resolved file's warning.
    expect(renderSentence('此来源暂不支持列出版本', 'de')).toBe('Diese Seite kann noch keine Versionen auflisten');
    expect(renderSentence('来源未提供 SHA-256/SHA-512；请审查归档和依赖兼容性', 'en')).toMatch(/^The site gives no SHA-256 or SHA-512 checksum/);
    expect(renderSentence('安装 {name} 到 {game}', 'en')).toBe('安装 {name} 到 {game}');
    expect(renderSentence('my own text', 'en')).toBe('my own text');
  });

  it('shows a record stored without a key as it was stored', () => {
    expect(renderStored('卸载 CoolMod.zip', undefined, 'en')).toBe('卸载 CoolMod.zip');
    expect(renderStored('卸载 CoolMod.zip', { key: 'plan.uninstall', args: { name: 'CoolMod.zip' }, message: '卸载 CoolMod.zip' }, 'en')).toBe('Uninstall CoolMod.zip');
  });

  it.each([
    { key: 'note.import_snapshot', level: 'note' },
    { key: 'warning.library_sha256', level: 'warning' },
    { key: 'error.raw', level: 'warning' },
  ])('reads $key as a $level', ({ key, level }) => {
    expect(levelOf({ key })).toBe(level);
  });

  it('pairs each warning with its keyed form, keeps a text whose keyed form does not match, and leaves out empty ones', () => {
    const texts = reviewTexts(
      ['', '已从验证过的 FOMOD 配置生成确定性文件映射，仍需审核', 'adapter notes', 'stale'],
      [
        { key: 'error.raw', args: {}, message: '' },
        { key: 'note.fomod_mappings', args: {}, message: '已从验证过的 FOMOD 配置生成确定性文件映射，仍需审核' },
        { key: 'error.raw', args: {}, message: 'adapter notes' },
        { key: 'warning.loader', args: {}, message: 'something else' },
      ],
      'en',
    );
    expect(texts).toEqual([
      { text: 'File mappings were generated from the verified FOMOD configuration. Review them all the same.', level: 'note' },
      { text: 'adapter notes', level: 'warning' },
      { text: 'stale', level: 'warning' },
    ]);
    expect(reviewTexts(['a'], undefined, 'en')).toEqual([{ text: 'a', level: 'warning' }]);
  });
});

describe('parserDetail', () => {
  it.each([
    ['a parser\'s words behind a data error', { key: 'error.json', args: { detail: 'invalid type: sequence, expected a string at line 1 column 9' } }, 'invalid type: sequence, expected a string at line 1 column 9'],
    ['an empty detail', { key: 'error.json', args: { detail: '' } }, null],
    ['any other key', { key: 'error.io', args: { detail: 'No such file or directory' } }, null],
    ['no message', null, null],
  ])('%s', (_name, m, detail) => {
    expect(parserDetail(m)).toBe(detail);
  });
});
