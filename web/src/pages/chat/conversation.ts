// One open conversation, kept in step with the core: its stored messages,
// then every event after them, live. Opening reads the messages between two
// readings of the conversation's last event seq until both agree (the core
// stores each piece of streamed text and its event together, so equal seqs
// mean the messages are exactly the state at that seq); the events after it
// come from the replay and the live stream, each applied once by its seq.
import { ref, type Ref } from 'vue';
import { agentEventName, core, subscribe, type AgentEvent, type Json } from '../../ipc';
import { applyEvent, fromMessages, type ConversationRecord, type StoredMessage, type Timeline } from './timeline';

export const replayPage = 2000;

interface Detail {
  conversation: ConversationRecord;
  messages: StoredMessage[];
}

async function statusOf(id: string, archived: boolean): Promise<ConversationRecord | null> {
  const list = (await core.list_conversations({ archived })) as unknown as ConversationRecord[];
  return list.find((c) => c.id === id) ?? null;
}

async function replayAll(id: string, after: number, apply: (e: AgentEvent) => void): Promise<void> {
  for (let from = after; ; ) {
    const page = (await core.replay_agent_events({ conversationId: id, after: from, limit: replayPage })) as unknown as AgentEvent[];
    for (const e of page) apply(e);
    if (page.length < replayPage) return;
    from = page[page.length - 1]?.seq ?? from;
  }
}

// The request of an approval still waiting lies before the snapshot: looked
// for backwards, one page at a time.
async function findApprovalRequest(id: string, seq: number, approvalId: string): Promise<AgentEvent | null> {
  for (let end = seq; end > 0; end -= replayPage) {
    const after = Math.max(0, end - replayPage);
    const page = (await core.replay_agent_events({ conversationId: id, after, limit: replayPage })) as unknown as AgentEvent[];
    const found = page.filter((e) => e.seq <= end && e.kind === 'approval-request').reverse()
      .find((e) => typeof e.payload === 'object' && e.payload !== null && (e.payload as { approvalId?: Json }).approvalId === approvalId);
    if (found) return found;
  }
  return null;
}

export interface OpenConversation {
  record: Ref<ConversationRecord | null>;
  timeline: Ref<Timeline | null>;
  loading: Ref<boolean>;
  error: Ref<string | null>;
  reload: () => Promise<void>;
  close: () => void;
}

export function openConversation(id: string, archived: boolean, onError: (e: unknown) => string): OpenConversation {
  const record = ref<ConversationRecord | null>(null);
  // Deeply reactive: a delta changes one message's text and only its view.
  const timeline = ref<Timeline | null>(null) as Ref<Timeline | null>;
  const loading = ref(true);
  const error = ref<string | null>(null);
  let queued: AgentEvent[] = [];
  let busy = false;
  let again = false;
  let closed = false;
  let unlisten: (() => void) | null = null;

  function apply(e: AgentEvent): void {
    const t = timeline.value;
    if (!t) return;
    applyEvent(t, e);
    if (t.needsReload || e.kind === 'done') void reload();
  }

  function onEvent(e: AgentEvent): void {
    if (busy || !timeline.value) queued.push(e);
    else apply(e);
  }

  async function load(): Promise<void> {
    let before = await statusOf(id, archived);
    let detail = (await core.get_conversation({ id })) as unknown as Detail;
    for (let attempt = 0; attempt < 20; ++attempt) {
      const after = await statusOf(id, archived);
      if ((after?.agent_status?.event_seq ?? 0) === (before?.agent_status?.event_seq ?? 0)) break;
      before = after;
      detail = (await core.get_conversation({ id })) as unknown as Detail;
    }
    const status = before?.agent_status;
    const t = fromMessages(detail.messages);
    t.seq = status?.event_seq ?? 0;
    t.turnId = status?.turn_id ?? null;
    t.running = status?.turn_status === 'running';
    if (t.running) {
      const last = t.messages[t.messages.length - 1];
      if (last?.role === 'assistant') last.streaming = true;
    }
    if (status?.turn_status && !t.running) {
      // How the last turn ended (its reason and error text) is in its last
      // events, just before the snapshot.
      const tail = (await core.replay_agent_events({ conversationId: id, after: Math.max(0, t.seq - 50), limit: 50 })) as unknown as AgentEvent[];
      const ending = tail.filter((e) => e.seq <= t.seq && e.turnId === status.turn_id && (e.kind === 'done' || e.kind === 'error'));
      const seq = t.seq;
      t.seq = 0;
      for (const e of ending) applyEvent(t, e);
      t.seq = seq;
      t.lastStatus ??= status.turn_status;
    }
    if (status?.pending) {
      const request = await findApprovalRequest(id, t.seq, status.pending.approval_id);
      if (request) {
        const p = request.payload as { approvalId: string; title?: string; preview?: Json; toolCallId?: string };
        t.approvals.push({ approvalId: p.approvalId, title: p.title ?? '', preview: p.preview ?? null, toolCallId: p.toolCallId ?? null });
      }
    }
    record.value = detail.conversation;
    const pending = queued;
    queued = [];
    await replayAll(id, t.seq, (e) => applyEvent(t, e));
    for (const e of pending.sort((a, b) => a.seq - b.seq)) applyEvent(t, e);
    // A turn read while it runs, with no event since: it waits at least from now.
    if (t.running && t.waitingSince === null && t.approvals.length === 0 && !t.messages.some((m) => m.tools.some((c) => c.status === 'running'))) {
      t.waitingSince = Date.now();
    }
    t.needsReload = false;
    timeline.value = t;
  }

  async function reload(): Promise<void> {
    if (closed) return;
    if (busy) {
      again = true;
      return;
    }
    busy = true;
    try {
      do {
        again = false;
        await load();
        error.value = null;
      } while (again && !closed);
    } catch (e) {
      error.value = onError(e);
    } finally {
      busy = false;
      loading.value = false;
    }
    const rest = queued;
    queued = [];
    for (const e of rest.sort((a, b) => a.seq - b.seq)) apply(e);
  }

  void subscribe(agentEventName(id), onEvent).then((stop) => {
    if (closed) stop();
    else unlisten = stop;
    void reload();
  });

  return {
    record, timeline, loading, error, reload,
    close: () => {
      closed = true;
      unlisten?.();
    },
  };
}
