import { describe, expect, it } from 'vitest';
import { toCommandError } from './errors';

describe('toCommandError', () => {
  it.each([
    {
      name: 'the error object of an application error',
      rejected: { key: 'error.invalid', args: { detail: 'x' }, message: '无效的模型名称' },
      form: 'error', key: 'error.invalid', code: null, message: '无效的模型名称',
    },
    {
      name: 'the attachment rejection',
      rejected: { code: 'too_large', message: 'The file is too large.' },
      form: 'attachment', key: null, code: 'too_large', message: 'The file is too large.',
    },
    {
      name: "the frame's plain string",
      rejected: 'invalid args `path` for command `read_file`: command read_file missing required key path',
      form: 'frame', key: null, code: null,
      message: 'invalid args `path` for command `read_file`: command read_file missing required key path',
    },
    { name: 'something else', rejected: 42, form: 'frame', key: null, code: null, message: '42' },
  ])('reads $name', ({ rejected, form, key, code, message }) => {
    const e = toCommandError('cmd', rejected);
    expect(e).toBeInstanceOf(Error);
    expect({ form: e.form, key: e.key, code: e.code, message: e.message, command: e.command }).toEqual({ form, key, code, message, command: 'cmd' });
  });

  it('knows the not-found text of a command the core does not register', () => {
    expect(toCommandError('get_settings', 'Command get_settings not found').isUnknownCommand).toBe(true);
    expect(toCommandError('get_settings', { key: 'error.not_found', args: {}, message: 'Command x not found' }).isUnknownCommand).toBe(false);
  });
});
