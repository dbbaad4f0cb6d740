import type { Json, NativeMessage } from './types';

/**
 * Every rejection of a call, in one shape. The core rejects in three forms:
 * the error object {key, args, message} of an application error, the
 * {code, message} of the attachment commands, and a plain string when the
 * frame itself failed (unknown command, missing or mistyped argument). Pages
 * show `message` and may branch on `key` or `code`.
 */
export class CommandError extends Error {
  readonly command: string;
  readonly form: 'error' | 'attachment' | 'frame';
  readonly key: string | null;
  readonly code: string | null;
  readonly args: { [name: string]: Json };

  constructor(command: string, form: CommandError['form'], message: string, fields: Partial<Pick<CommandError, 'key' | 'code' | 'args'>> = {}) {
    super(message);
    this.name = 'CommandError';
    this.command = command;
    this.form = form;
    this.key = fields.key ?? null;
    this.code = fields.code ?? null;
    this.args = fields.args ?? {};
  }

  /** The frame's text for a name the core does not register. */
  get isUnknownCommand(): boolean {
    return this.form === 'frame' && /^Command .* not found$/.test(this.message);
  }
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

/** Turns whatever the bridge rejected with into a CommandError. */
export function toCommandError(command: string, rejected: unknown): CommandError {
  if (rejected instanceof CommandError) return rejected;
  if (typeof rejected === 'string') return new CommandError(command, 'frame', rejected);
  if (isRecord(rejected)) {
    const message = typeof rejected.message === 'string' ? rejected.message : JSON.stringify(rejected);
    if (typeof rejected.key === 'string') {
      const args = isRecord(rejected.args) ? (rejected.args as NativeMessage['args']) : {};
      return new CommandError(command, 'error', message, { key: rejected.key, args });
    }
    if (typeof rejected.code === 'string') return new CommandError(command, 'attachment', message, { code: rejected.code });
    return new CommandError(command, 'frame', message);
  }
  if (rejected instanceof Error) return new CommandError(command, 'frame', rejected.message);
  return new CommandError(command, 'frame', String(rejected));
}
