import { describe, expect, it } from 'vitest';
import type { JsonObject } from '../../ipc';
import { configFromForm, connectFacts, connectionRows, formFromConfig, isEditable, secretRows, secretWords, startupServers } from './mcp_form';
import { catalogs } from '../../i18n/locales';
import { renderSentence } from '../../i18n/native';

const stdio: JsonObject = {
  id: 'files',
  name: 'Files',
  description: null,
  transport: 'stdio',
  command: '/usr/bin/files-mcp',
  args: ['--root', 'a b'],
  url: null,
  credential_url: null,
  env_secret_refs: { TOKEN: 'mcp.files.token' },
  bearer_secret_ref: null,
  enabled: true,
  builtin: false,
  plugin_slug: null,
  future_key: 7,
};

describe('MCP edit form', () => {
  it('gives back the configuration unchanged when nothing is edited', () => {
    expect(configFromForm(formFromConfig(stdio), stdio)).toEqual({ config: stdio });
  });

  it('keeps the id and unshown keys, sorts the secret bindings and drops empty lines', () => {
    const form = { ...formFromConfig(stdio), name: ' Files 2 ', args: '--root\n\n a b \n', envSecretRefs: 'Z=mcp.z\n\n A = mcp.a ' };
    const answer = configFromForm(form, stdio);
    expect(answer).toEqual({
      config: { ...stdio, name: 'Files 2', args: ['--root', ' a b '], env_secret_refs: { A: 'mcp.a', Z: 'mcp.z' } },
    });
    expect(Object.keys((answer as { config: JsonObject }).config.env_secret_refs as JsonObject)).toEqual(['A', 'Z']);
  });

  it('clears the other transport\'s fields when the transport changes', () => {
    const form = { ...formFromConfig(stdio), transport: 'streamable_http' as const, url: 'https://tools.example/mcp', bearerSecretRef: 'mcp.files.bearer' };
    expect(configFromForm(form, stdio)).toMatchObject({
      config: { transport: 'streamable_http', command: null, args: [], url: 'https://tools.example/mcp', bearer_secret_ref: 'mcp.files.bearer' },
    });
  });

  it.each(['TOKEN', '=mcp.x', 'TOKEN mcp.x'])('refuses the secret binding line %j', (line) => {
    expect(configFromForm({ ...formFromConfig(stdio), envSecretRefs: `A=mcp.a\n${line}` }, stdio)).toEqual({ badLine: line });
  });

  it.each([
    [{}, true],
    [{ builtin: true }, true],
    [{ plugin_slug: 'skyrim-tools' }, false],
    [{ plugin_slug: '' }, true],
  ] as const)('tells %j editable: %s', (extra, editable) => {
    expect(isEditable({ ...stdio, ...extra })).toBe(editable);
  });
});

describe('stored secrets', () => {
  it('are each reference with whether it is set, and nothing for an answer of another shape', () => {
    expect(secretRows({ 'mcp.a.key': false, 'mcp.a.bearer': true })).toEqual([{ ref: 'mcp.a.key', set: false }, { ref: 'mcp.a.bearer', set: true }]);
    for (const odd of [null, [], 'x', { 'mcp.a.key': 'yes' }]) expect(secretRows(odd)).toEqual([]);
  });

  // A built-in server's key is named in words; a reference the user wrote, or another server's, is shown as written.
  it.each<[string, string, boolean, string | null]>([
    ['mcp.brennix_http.api_key', 'brennix_http', false, 'mcp.secret.api_key.unset'],
    ['mcp.brennix_r7q.api_key', 'brennix_r7q', true, 'mcp.secret.api_key.set'],
    ['mcp.modio.api_base_url', 'modio', false, 'mcp.secret.api_base_url.unset'],
    ['mcp.files.token', 'files', true, null],
    ['mcp.brennix_http.api_key', 'brennix_r7q', true, null],
    ['mcp.brennix_http.api_key.old', 'brennix_http', true, null],
  ])('%s of %s', (ref, server, set, key) => {
    expect(secretWords({ ref, set }, server)).toBe(key);
    if (key) for (const [code, texts] of Object.entries(catalogs)) expect(texts[key], code).toContain('{server}');
  });
});

describe('connections', () => {
  it('are each server with its tools, and the servers reconnected at start; nothing for answers of another shape', () => {
    expect(connectionRows([{ serverId: 'fs', tools: ['read', 'write'] }, { serverId: 'web' }, { tools: ['x'] }, null])).toEqual([
      { server: 'fs', tools: ['read', 'write'] },
      { server: 'web', tools: [] },
    ]);
    expect(startupServers(['fs', 3, 'web'])).toEqual(['fs', 'web']);
    for (const odd of [null, {}, 'x']) {
      expect(connectionRows(odd)).toEqual([]);
      expect(startupServers(odd)).toEqual([]);
    }
  });
});

describe('the configuration a connection is confirmed against', () => {
  it('names every member the form knows in words and keeps the rest under its own name', () => {
    expect(connectFacts({ ...stdio, transport: 'streamable_http', url: 'https://mcp.example.com' })).toEqual([
      { label: 'mcp.name', named: true, value: 'Files', code: false },
      { label: 'mcp.transport', named: true, value: 'streamable HTTP', code: false },
      { label: 'mcp.command', named: true, value: '/usr/bin/files-mcp', code: true },
      { label: 'mcp.args', named: true, value: '--root a b', code: true },
      { label: 'mcp.url', named: true, value: 'https://mcp.example.com', code: true },
      { label: 'mcp.envSecretRefs', named: true, value: 'TOKEN=mcp.files.token', code: true },
      { label: 'mcp.enabled', named: true, value: '', word: 'common.yes', code: false },
      { label: 'future_key', named: false, value: '7', code: true },
    ]);
  });

  it('shows a built-in server\'s description in the window\'s language, a description of the user\'s as written', () => {
    const cases: [string, string, string, string][] = [
      ['the browser preset', 'en', '在独立的浏览器会话中打开、浏览和操作网页。首次连接时自动下载 Chromium（若尚未安装），后续复用。',
        'Opens, browses and works with web pages in a separate browser session. Downloads Chromium on the first connection if it is not installed yet, then reuses it.'],
      ['a site preset', 'de', '查找 Nexus Mods 模组，查看项目和文件信息。', 'Mods auf Nexus Mods finden und Projekt- und Dateiinformationen ansehen.'],
      ['the user\'s own words', 'en', '我的文件服务器', '我的文件服务器'],
    ];
    for (const [name, locale, description, shown] of cases) {
      const fact = connectFacts({ ...stdio, description }).find((f) => f.label === 'mcp.description');
      expect(fact, name).toEqual({ label: 'mcp.description', named: true, value: description, code: false, sentence: true });
      expect(renderSentence(fact!.value, locale), name).toBe(shown);
    }
  });
});
