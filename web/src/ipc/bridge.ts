// The one place that touches window.__TVL__, the bridge the shell injects.
// Pages go through the command functions (./commands.ts), the shell calls
// (./shell.ts) and the event subscriptions (./events.ts).
import { reactive } from 'vue';
import { CommandError, toCommandError } from './errors';

interface PushedEvent {
  event: string;
  payload: unknown;
}

interface Bridge {
  invoke(command: string, args?: unknown, options?: { headers?: Record<string, string> }): Promise<unknown>;
  listen(name: string, callback: (event: PushedEvent) => void): Promise<() => void>;
}

declare global {
  interface Window {
    __TVL__?: Bridge;
  }
}

function bridge(command: string): Bridge {
  const b = window.__TVL__;
  if (!b) throw new CommandError(command, 'frame', 'IPC bridge unavailable');
  return b;
}

/** The calls still waiting for their answer, by command; the frame's status area shows them. */
export const pendingCalls = reactive(new Map<string, number>());

function track<T>(command: string, call: () => Promise<unknown>): Promise<T> {
  pendingCalls.set(command, (pendingCalls.get(command) ?? 0) + 1);
  const done = () => {
    const n = (pendingCalls.get(command) ?? 1) - 1;
    if (n <= 0) pendingCalls.delete(command);
    else pendingCalls.set(command, n);
  };
  let started: Promise<unknown>;
  try {
    started = call();
  } catch (e) {
    done();
    return Promise.reject(toCommandError(command, e));
  }
  return started.then(
    (value) => {
      done();
      return value as T;
    },
    (rejected: unknown) => {
      done();
      throw toCommandError(command, rejected);
    },
  );
}

export function invoke<T>(command: string, args: object = {}): Promise<T> {
  return track<T>(command, () => bridge(command).invoke(command, args));
}

export function invokeBytes<T>(command: string, bytes: Uint8Array, headers: Record<string, string>): Promise<T> {
  return track<T>(command, () => bridge(command).invoke(command, bytes, { headers }));
}

export async function listenRaw(name: string, callback: (payload: unknown) => void): Promise<() => void> {
  return bridge('plugin:event|listen').listen(name, (e) => callback(e.payload));
}
