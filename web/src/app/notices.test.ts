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
});
