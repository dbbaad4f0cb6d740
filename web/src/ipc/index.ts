// The pages' way to the core: commands, shell calls, events and the error type.
export * as core from './commands';
export * as shell from './shell';
export { subscribe, useEvent, agentEventName } from './events';
export type { EventName, EventPayloads, AgentEvent, DownloadProgress } from './events';
export { CommandError } from './errors';
export { pendingCalls } from './bridge';
export * from './types';
