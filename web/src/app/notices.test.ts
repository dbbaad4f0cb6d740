import { describe, expect, it } from 'vitest';
import { CommandError } from '../ipc';
import { errorText, keyedArgs } from './notices';
import { locale } from '../i18n';

describe('keyedArgs', () => {
  it('puts a stored text sent in keyed form in the page language, and keeps the rest as sent', () => {
    const summary = JSON.stringify({ key: 'error.raw', args: {}, message: 'Install Lantern' });
    const cases: Array<[string, Record<string, string>, Record<string, string>]> = [
      ['keyed form', { change: '安装 Lantern', changeMessage: summary, path: '/g/a.esp' }, { change: 'Install Lantern', path: '/g/a.esp' }],
      ['empty keyed form', { change: '安装 Lantern', changeMessage: '' }, { change: '安装 Lantern' }],
      ['not a keyed message', { change: '安装 Lantern', changeMessage: '{"nope":1}' }, { change: '安装 Lantern' }],
      ['not JSON', { summary: 'x', summaryMessage: 'not json' }, { summary: 'x' }],
    ];
    for (const [name, args, expected] of cases) {
      const out = keyedArgs(args);
      for (const [k, v] of Object.entries(expected)) expect(out[k], `${name}: ${k}`).toBe(v);
    }
  });

  it('gives a refusal naming a later change in the page language', () => {
    locale.value = 'en';
    const summary = JSON.stringify({ key: 'error.raw', args: {}, message: 'Install Lantern' });
    const refused = new CommandError('rollback_transaction', 'error', '不能完成此更改的回滚', {
      key: 'transaction.finish_held_by_later',
      args: { change: '安装 Lantern', changeMessage: summary, path: '/games/g/Data/a.esp' },
    });
    const text = errorText(refused);
    expect(text).toContain('Install Lantern');
    expect(text).toContain('/games/g/Data/a.esp');
    expect(text).not.toMatch(/[\u4e00-\u9fff]/);
  });

  it('writes the time of the change a refusal names as the page writes times, never in the core\'s machine form', () => {
    const at = '2024-05-01T12:30:00Z';
    for (const lang of ['en', 'zh-CN']) {
      locale.value = lang;
      const shown = new Intl.DateTimeFormat(lang, { dateStyle: 'medium', timeStyle: 'short' }).format(new Date(at));
      const out = keyedArgs({ when: '2024-05-01 12:30:00 UTC', thenWhen: '2024-05-01 12:30:00 UTC', path: '/g/2024-05-01 12:30:00 UTC', when2: 'soon' });
      expect([out.when, out.thenWhen], lang).toEqual([shown, shown]);
      expect([out.path, out.when2], 'other arguments as sent').toEqual(['/g/2024-05-01 12:30:00 UTC', 'soon']);
      const text = errorText(new CommandError('rollback_transaction', 'error', '', {
        key: 'install.rollback_uninstalled_since',
        args: { change: 'Uninstall Lantern', when: '2024-05-01 12:30:00 UTC' },
      }));
      expect(text, lang).toContain(shown);
      expect(text, lang).not.toMatch(/\d{4}-\d{2}-\d{2} \d{2}:\d{2}/);
    }
    locale.value = 'en';
  });
});
