// Pushed events by exact name, with their payload types. A page subscribes
// while it is shown: useEvent() unsubscribes when the page's component goes.
import { onBeforeUnmount, onMounted } from 'vue';
import { listenRaw } from './bridge';
import type { Json } from './types';

export interface DownloadProgress {
  id: string;
  phase: string;
  downloaded: number;
  total: number | null;
  attempt: number;
}

export interface AgentEvent {
  seq: number;
  turnId: string;
  conversationId: string;
  messageId: string | null;
  kind: string;
  payload: Json;
  createdAt: string;
}

/** The fixed event names and their payloads. */
export interface EventPayloads {
  'download://progress': { progress: DownloadProgress; taskId: string };
  'mcp://restore-progress': null;
  'mod://organized': { gameId: string; installId: string };
  'plugin://catalog-updated': string;
}

export type EventName = keyof EventPayloads;

/** The per-conversation agent event stream: "agent://" and the conversation id. */
export function agentEventName(conversationId: string): `agent://${string}` {
  return `agent://${conversationId}`;
}

export function subscribe<N extends EventName>(name: N, callback: (payload: EventPayloads[N]) => void): Promise<() => void>;
export function subscribe(name: `agent://${string}`, callback: (payload: AgentEvent) => void): Promise<() => void>;
export function subscribe(name: string, callback: (payload: never) => void): Promise<() => void> {
  return listenRaw(name, callback as (payload: unknown) => void);
}

/** Subscribes while the calling component is mounted. */
export function useEvent<N extends EventName>(name: N, callback: (payload: EventPayloads[N]) => void): void {
  let stop: (() => void) | null = null;
  let gone = false;
  onMounted(() => {
    void subscribe(name, callback).then((unlisten) => {
      if (gone) unlisten();
      else stop = unlisten;
    });
  });
  onBeforeUnmount(() => {
    gone = true;
    stop?.();
  });
}
