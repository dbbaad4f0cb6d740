import { describe, expect, it } from 'vitest';
import type { AgentEvent, Json } from '../../ipc';
import { readFileSync } from 'node:fs';
import { applyEvent, fromMessages, planOperations, questionnaireAnswer, questionsOf, replyCancelNotes, replyText, summarize, waitClock, type StoredMessage } from './timeline';
import { AgentStates, sortConversations, statusAfter, type AgentState } from './list';
import { parseInline, parseMarkdown, safeHref } from './markdown';
import { agentTools, finishedKey, outsideToolOf, progressOf, registeredPart, resultWords, serverNamed, toolHeading } from './tool_words';
import { approvalFacts, type Fact } from './approval_facts';
import { catalogs } from '../../i18n/locales';
import { renderNative } from '../../i18n/native';

let seq = 0;
function ev(kind: string, payload: Json, messageId: string | null = 'a1', turnId = 'turn1'): AgentEvent {
  return { seq: ++seq, turnId, conversationId: 'c1', messageId, kind, payload, createdAt: '' };
}
const user = (id: string, content: string): StoredMessage => ({ id, role: 'user', content, reasoning: null, tool_calls: null, tool_call_id: null });

describe('timeline', () => {
  it('streams text and reasoning into the reply, applying each seq once', () => {
    seq = 0;
    const t = fromMessages([user('u1', 'hi')]);
    const start = ev('turn-start', { permissionMode: 'request_approval' }, 'u1');
    const a = ev('delta', { content: 'Hel', reasoning: 'think' });
    const b = ev('delta', { content: 'lo', reasoning: '' });
    for (const e of [start, a, a, b, b]) applyEvent(t, e);
    expect(t.messages.map((m) => [m.role, m.content, m.reasoning])).toEqual([['user', 'hi', ''], ['assistant', 'Hello', 'think']]);
    expect(t.running).toBe(true);
    expect(t.needsReload).toBe(false);
    applyEvent(t, ev('reply-reset', {}));
    applyEvent(t, ev('delta', { content: 'Hi', reasoning: '' }));
    applyEvent(t, ev('done', { status: 'cancelled', reason: 'stopped' }, null));
    expect(t.messages[1]).toMatchObject({ content: 'Hi', streaming: false });
    expect([t.running, t.lastStatus, t.lastReason]).toEqual([false, 'cancelled', 'stopped']);
  });

  it('asks for the stored form when a turn starts from a message it has not read, or restarts', () => {
    seq = 0;
    const t = fromMessages([user('u1', 'hi')]);
    applyEvent(t, ev('turn-start', {}, 'u2'));
    expect(t.needsReload).toBe(true);
    const r = fromMessages([user('u1', 'hi')]);
    applyEvent(r, ev('turn-start', { historyThroughSeq: 3 }, 'u1'));
    expect(r.needsReload).toBe(true);
  });

  it('follows a tool call from its start to its result, and approvals until resolved', () => {
    seq = 0;
    const t = fromMessages([]);
    applyEvent(t, ev('tool-start', { toolCallId: 'tool_1', providerCallId: 'call_1', name: 'plan_file_ops', arguments: { a: 1 } }));
    applyEvent(t, ev('approval-request', { approvalId: 'ap1', title: 'Plan', preview: { x: 1 }, toolCallId: 'tool_1' }, null));
    expect(t.approvals.map((a) => a.approvalId)).toEqual(['ap1']);
    applyEvent(t, ev('approval-resolved', { approvalId: 'ap1', status: 'approved' }, null));
    applyEvent(t, ev('tool-progress', { toolCallId: 'tool_1', done: 1 }, null));
    const keyed = { key: 'error.not_found', args: { detail: 'x' }, message: '未找到: x' };
    applyEvent(t, ev('tool-result', { toolCallId: 'tool_1', name: 'plan_file_ops', status: 'error', result: { error: '未找到: x' }, errorMessage: keyed }));
    expect(t.approvals).toEqual([]);
    expect(t.messages[0]?.tools[0]).toMatchObject({
      callId: 'call_1', status: 'error', result: { error: '未找到: x' }, errorMessage: keyed, progress: [{ toolCallId: 'tool_1', done: 1 }],
    });
    // The turn's own failure keeps its text and, when the event carries it, its keyed form.
    applyEvent(t, ev('error', { message: '未找到: x', error: keyed }));
    expect([t.error, t.errorMessage]).toEqual(['未找到: x', keyed]);
    applyEvent(t, ev('error', { message: 'plain' }));
    expect([t.error, t.errorMessage]).toEqual(['plain', null]);
  });

  it('finishes a card read from the stored messages after its start, by the call name its result carries', () => {
    seq = 0;
    // Read from the store between the call's start and its result: the
    // card knows only the model's name of the call.
    const assistant: StoredMessage = {
      id: 'a1', role: 'assistant', content: '', reasoning: null, tool_call_id: null,
      tool_calls: [{ id: 'call_1', type: 'function', function: { name: 'match_mod_install', arguments: '{}' } }],
    };
    const t = fromMessages([user('u1', 'hi'), assistant]);
    expect(t.messages[1]?.tools[0]).toMatchObject({ callId: 'call_1', toolCallId: null, status: 'running' });
    applyEvent(t, ev('tool-result', { toolCallId: 'tool_1', providerCallId: 'call_1', name: 'match_mod_install', status: 'done', result: { ok: true } }));
    expect(t.messages[1]?.tools[0]).toMatchObject({ toolCallId: 'tool_1', status: 'done', result: { ok: true } });
  });

  it('counts the wait for the service from the last event after which the service speaks, not while a tool or the user is awaited', () => {
    seq = 0;
    const t = fromMessages([user('u1', 'hi')]);
    const at = (kind: string, payload: Json, time: string, messageId: string | null = 'a1') => ({ ...ev(kind, payload, messageId), createdAt: time });
    const steps: Array<[ReturnType<typeof at>, number | null]> = [
      [at('turn-start', {}, '2026-12-17T10:00:00Z', 'u1'), Date.parse('2026-12-17T10:00:00Z')],
      [at('delta', { content: 'x' }, '2026-12-17T10:00:05Z'), Date.parse('2026-12-17T10:00:05Z')],
      [at('tool-start', { toolCallId: 't1', providerCallId: 'c1', name: 'x' }, '2026-12-17T10:00:06Z'), null],
      [at('approval-request', { approvalId: 'p1' }, '2026-12-17T10:00:07Z', null), null],
      [at('approval-resolved', { approvalId: 'p1' }, '2026-12-17T10:00:09Z', null), Date.parse('2026-12-17T10:00:09Z')],
      [at('tool-progress', { toolCallId: 't1' }, '2026-12-17T10:00:10Z', null), null],
      [at('tool-result', { toolCallId: 't1', status: 'done' }, '2026-12-17T10:00:11Z'), Date.parse('2026-12-17T10:00:11Z')],
      [at('done', { status: 'completed' }, '2026-12-17T10:00:20Z', null), null],
    ];
    for (const [e, since] of steps) {
      applyEvent(t, e);
      expect(t.waitingSince, e.kind).toBe(since);
    }
    const rows: Array<[number, string]> = [[0, '0:00'], [7_400, '0:07'], [750_000, '12:30'], [3_723_000, '1:02:03'], [-5, '0:00']];
    for (const [ms, shown] of rows) expect(waitClock(ms), String(ms)).toBe(shown);
  });

  it('reads stored tool calls with their results from the tool messages', () => {
    const t = fromMessages([
      user('u1', 'go'),
      { id: 'a1', role: 'assistant', content: '', reasoning: null, tool_call_id: null, origin: { kind: 'mcp' },
        tool_calls: [{ id: 'call_1', type: 'function', function: { name: 'read', arguments: '{"p":1}' } }] },
      { id: 't1', role: 'tool', content: '{"ok":true}', reasoning: null, tool_calls: null, tool_call_id: 'call_1' },
    ]);
    expect(t.messages).toHaveLength(2);
    expect(t.messages[1]).toMatchObject({ fromOutsideAgent: true, tools: [{ name: 'read', arguments: { p: 1 }, status: 'done', result: { ok: true } }] });
  });
});

describe('questionnaires', () => {
  it('reads the questions with the core\'s multiple-choice rule and answers in its shape', () => {
    const form = questionsOf({ title: 'Q', questions: [
      { question: 'Which? 可多选', options: ['a', 'b'] },
      { question: 'One', options: ['x', 'y'], multiSelect: false },
      { question: 'Why?' },
      { question: 'Skip me' },
    ] });
    expect(form?.questions.map((q) => q.multi)).toEqual([true, false, false, false]);
    expect(questionnaireAnswer(form?.questions ?? [], [['a', 'b'], 'y', '  because ', null])).toBe('[["a","b"],"y","because",null]');
    expect(questionnaireAnswer(form?.questions ?? [], [[], '', '   ', null])).toBe('[null,null,null,null]');
    expect(questionsOf({ path: 'x' })).toBeNull();
  });

  it('finds the operations of a reviewed plan only', () => {
    expect(planOperations({ id: 'txn_1', requires_review: true, entries: [{ op: 'move' }] })).toEqual([{ op: 'move' }]);
    expect(planOperations({ plan: { requires_review: true, entries: [] } })).toEqual([]);
    expect(planOperations({ requires_review: false, entries: [] })).toBeNull();
  });
});

describe('conversation list', () => {
  it('puts pinned first, then newest', () => {
    const c = (id: string, pinned: boolean, updated_at: string) => ({ id, pinned, updated_at } as never);
    expect(sortConversations([c('a', false, '1'), c('b', true, '0'), c('c', false, '2')]).map((x: { id: string }) => x.id)).toEqual(['b', 'c', 'a']);
  });

  it('keeps each agent state from the record and the events', () => {
    expect(statusAfter(null, { turn_id: 't', turn_status: 'running', event_seq: 1, pending: { approval_id: 'a', status: 'waiting-answer' } })).toBe('waiting-answer');
    expect(statusAfter(null, { turn_id: 't', turn_status: 'done', event_seq: 1, pending: null })).toBe('idle');
    expect(statusAfter(ev('approval-request', { preview: { questions: [] } }), null)).toBe('waiting-answer');
    expect(statusAfter(ev('approval-request', { preview: { path: 'x' } }), null)).toBe('waiting-approval');
    expect(statusAfter(ev('delta', {}), null, 'waiting-approval')).toBe('waiting-approval');
    expect(statusAfter(ev('done', {}), null, 'running')).toBe('idle');
  });

  it('lets no list read taken before an event undo what the event said', () => {
    const shown = new Map<string, AgentState>();
    const states = new AgentStates(shown);
    const record = (event_seq: number, pending: string | null) =>
      ({ turn_id: 't', turn_status: 'running', event_seq, pending: pending ? { approval_id: 'a', status: pending } : null });
    states.fromRecord('c', record(15, null));
    states.fromEvent('c', { ...ev('approval-request', { preview: { questions: [] } }), seq: 17 });
    // Read at 16, answered after 17 arrived.
    states.fromRecord('c', record(16, null));
    expect(shown.get('c')).toBe('waiting-answer');
    states.fromRecord('c', record(17, 'waiting-answer'));
    expect(shown.get('c')).toBe('waiting-answer');
    states.fromRecord('c', record(20, null));
    expect(shown.get('c')).toBe('running');
    states.forget('c');
    states.fromRecord('c', record(1, null));
    expect(shown.get('c')).toBe('running');
  });
});

describe('markdown', () => {
  it('keeps raw HTML as text and only safe links and data images', () => {
    expect(parseInline('<img src=x onerror=alert(1)>')).toEqual([{ kind: 'text', text: '<img src=x onerror=alert(1)>' }]);
    expect(parseInline('[x](javascript:alert(1))')).toEqual([{ kind: 'text', text: '[x](javascript:alert(1))' }]);
    expect(parseInline('![p](https://example.invalid/a.png)')).toEqual([{ kind: 'link', href: 'https://example.invalid/a.png', children: [{ kind: 'text', text: 'p' }] }]);
    expect(parseInline('![p](data:image/png;base64,AAAA)')).toEqual([{ kind: 'image', src: 'data:image/png;base64,AAAA', alt: 'p' }]);
    expect(safeHref('mailto:a@b.c')).toBe('mailto:a@b.c');
    expect(safeHref('file:///etc/passwd')).toBeNull();
  });

  it('reads blocks: headings, lists, fences and paragraphs', () => {
    expect(parseMarkdown('# T\n\n- a\n- **b**\n\n```js\nx<y\n```\ntext `c`').map((b) => b.kind)).toEqual(['heading', 'list', 'code', 'paragraph']);
    expect(parseMarkdown('```\n<b>\n```')[0]).toEqual({ kind: 'code', text: '<b>', lang: '' });
  });
});

describe('a reply cut short by cancelling', () => {
  it('knows the core\'s note in every language a turn runs in', () => {
    const core = readFileSync(new URL('../../../../src/agent/chat_strings/chat_strings.cpp', import.meta.url), 'utf8');
    expect(replyCancelNotes).toHaveLength(10);
    for (const note of replyCancelNotes) expect(core, note).toContain(`"${note}"`);
  });

  it.each([
    ['Partial answer\n\n[Reply incomplete: cancelled]', 'Partial answer', true],
    ['\n\n[本轮回复未完成：已取消]', '', true],
    ['[Réponse incomplète : annulée]', '', true],
    ['A list:\n\n[Reply incomplete: cancelled] and more', 'A list:\n\n[Reply incomplete: cancelled] and more', false],
    ['Quoted [Reply incomplete: cancelled]', 'Quoted [Reply incomplete: cancelled]', false],
    ['Plain answer', 'Plain answer', false],
  ])('%j', (content, text, cancelled) => {
    expect(replyText(content)).toEqual({ text, cancelled });
  });
});

describe('a tool result in a few words', () => {
  it.each<[string, Json, ReturnType<typeof summarize>]>([
    ['a text, its first line', 'Found 3 games\nmore detail', { kind: 'text', text: 'Found 3 games' }],
    ['a list', [{ id: 'a' }, { id: 'b' }], { kind: 'items', count: 2 }],
    ['an object holding one list', { games: [{ id: 'a' }], truncated: false }, { kind: 'items', count: 1 }],
    ['a plan\'s keyed summary', { plan: { summary: '卸载 A', summary_message: { key: 'plan.uninstall', args: { name: 'A' }, message: '卸载 A' } } },
      { kind: 'keyed', message: { key: 'plan.uninstall', args: { name: 'A' }, message: '卸载 A' } }],
    ['a message', { ok: true, message: 'Saved.' }, { kind: 'text', text: 'Saved.' }],
    ['nothing to say', { ok: true, id: 'x' }, { kind: 'finished' }],
    ['an empty text', '  ', { kind: 'finished' }],
    ['null', null, { kind: 'finished' }],
  ])('%s', (_name, result, summary) => {
    expect(summarize(result)).toEqual(summary);
  });

  it('cuts a long line short', () => {
    const s = summarize('x'.repeat(500));
    expect(s.kind === 'text' && s.text.length).toBe(200);
  });
});

describe('a tool by its title', () => {
  it('has a title in every language for each of the agent\'s own tools', () => {
    for (const [code, texts] of Object.entries(catalogs))
      expect(agentTools.filter((name) => !texts[`chat.tools.${name}`]), code).toEqual([]);
  });

  it.each<[string, string, Json, ReturnType<typeof toolHeading>]>([
    ['an agent tool', 'install_library_mod', null, { kind: 'agent', key: 'chat.tools.install_library_mod' }],
    ['an outside tool its approval named', 'mcp__brennix_ht__get_work_f_0123456789abcdef0123456789abcdef',
      { tool: 'get_work_file_download', server: { id: 'brennix_http', name: 'Brennix' }, arguments: {} },
      { kind: 'outside', server: 'Brennix', tool: 'get_work_file_download' }],
    ['an outside tool by its registered name', 'mcp__files__list_files_0123456789abcdef0123456789abcdef', null,
      { kind: 'outside', server: 'files', tool: 'list_files' }],
    ['an outside server without a name', 'mcp__files__x_0123456789abcdef0123456789abcdef', { tool: 'x', server: { id: 'files' } },
      { kind: 'outside', server: 'files', tool: 'x' }],
    ['a name this window does not know', 'future_tool', null, { kind: 'unknown', name: 'future_tool' }],
  ])('%s', (_case, name, preview, heading) => {
    expect(toolHeading(name, outsideToolOf(preview))).toEqual(heading);
  });

  it('finds the server a registered name carries by its display name, when one server alone fits', () => {
    const servers = [{ id: 'brennix_http', name: 'Brennix' }, { id: 'files-one-long', name: 'Files A' }, { id: 'files-one-longer', name: 'Files B' }, { id: 'plain', name: '' }];
    expect(registeredPart('brennix_http')).toBe('brennix_ht');
    expect(registeredPart('files-one-long')).toBe('files_one_');
    expect(serverNamed('brennix_ht', servers)).toBe('Brennix');
    expect(serverNamed('files_one_', servers)).toBeNull();
    expect(serverNamed('plain', servers)).toBe('plain');
    expect(serverNamed('other', servers)).toBeNull();
  });

  it('keeps the outside tool its approval named on the call\'s card', () => {
    seq = 0;
    const t = fromMessages([]);
    applyEvent(t, ev('tool-start', { toolCallId: 'tool_9', providerCallId: 'call_9', name: 'mcp__files__list_0123456789abcdef0123456789abcdef', arguments: {} }));
    applyEvent(t, ev('approval-request', { approvalId: 'ap9', title: 'mcp__files__list_0123456789abcdef0123456789abcdef',
      preview: { tool: 'list_everything', server: { id: 'files', name: 'File Server' } }, toolCallId: 'tool_9' }, null));
    expect(t.messages[0]?.tools[0]?.outside).toEqual({ server: 'File Server', tool: 'list_everything' });
    // The approval may come first: the call's start takes the names from it.
    const later = fromMessages([]);
    applyEvent(later, ev('approval-request', { approvalId: 'ap8', title: 'mcp__files__list_0123456789abcdef0123456789abcdef',
      preview: { tool: 'list_everything', server: { id: 'files', name: 'File Server' } }, toolCallId: 'tool_8' }, null));
    applyEvent(later, ev('tool-start', { toolCallId: 'tool_8', providerCallId: 'call_8', name: 'mcp__files__list_0123456789abcdef0123456789abcdef', arguments: {} }));
    expect(later.messages[0]?.tools[0]?.outside).toEqual({ server: 'File Server', tool: 'list_everything' });
  });
});

describe('a tool result in words', () => {
  const install = { request: { gameId: 'game_1', artifactId: 'art_1', mode: 'adapter', modType: 'data' } };
  it.each<[string, string, Json, Json, ReturnType<typeof resultWords>]>([
    ['a library install', 'install_library_mod', install, { status: 'committed', transactionId: 'tx', installId: 'inst_1', fileCount: 3 },
      { kind: 'install', gameId: 'game_1', installId: 'inst_1', modName: '', fileCount: 3 }],
    ['an installer\'s automatic install', 'install_mod', { request: { gameId: 'game_1', name: 'Walk Installer' } }, { status: 'committed', transactionId: 'tx', fileCount: 2 },
      { kind: 'install', gameId: 'game_1', installId: null, modName: 'Walk Installer', fileCount: 2 }],
    ['an install that only planned', 'install_library_mod', install, { plan: { id: 'p' }, status: 'planned' }, null],
    ['a roll back', 'rollback_transaction', { transaction_id: 'tx' }, { status: 'rolled_back' }, { kind: 'text', key: 'chat.result.rolledBack', params: {} }],
    ['a forgotten record', 'forget_uninstalled_mod', {}, { status: 'removed', gameId: 'g', installId: 'i' }, { kind: 'text', key: 'chat.result.recordRemoved', params: {} }],
    ['a registered game', 'register_game', {}, { status: 'registered', gameId: 'g', gameName: 'Alpha' }, { kind: 'text', key: 'chat.result.registered', params: { game: 'Alpha' } }],
    ['a game removed from the list', 'remove_game', {}, { status: 'removed', gameId: 'g', gameName: 'Alpha' }, { kind: 'text', key: 'chat.result.gameRemoved', params: { game: 'Alpha' } }],
    ['a started game', 'launch_game', {}, { status: 'launch_requested', gameId: 'g', gameName: 'Alpha' }, { kind: 'text', key: 'chat.result.launched', params: { game: 'Alpha' } }],
    ['an adapter bound', 'set_game_adapter', {}, { status: 'bound', gameId: 'g', gameName: 'Alpha', adapterSlug: 'x' }, { kind: 'text', key: 'chat.result.bound', params: { game: 'Alpha' } }],
    ['a page of games counts them all', 'list_games', {}, { games: [{ id: 'a' }], total: 4, next_offset: 1 }, { kind: 'text', key: 'chat.result.games', params: {}, count: 4 }],
    ['no game at all', 'list_games', {}, { games: [], total: 0, next_offset: null }, { kind: 'text', key: 'chat.result.none.games', params: {} }],
    ['installed mods', 'list_installs', {}, [{ id: 'a' }, { id: 'b' }], { kind: 'text', key: 'chat.result.installs', params: {}, count: 2 }],
    ['an empty library', 'list_mod_library', {}, [], { kind: 'text', key: 'chat.result.none.archives', params: {} }],
    ['a search of the sites', 'search_mods', {}, { mods: [{ id: 'a' }, { id: 'b' }, { id: 'c' }], sources: [] }, { kind: 'text', key: 'chat.result.mods', params: {}, count: 3 }],
    ['a scan that found nothing', 'scan_games', {}, { candidates: [], warnings: [], nextCursor: null }, { kind: 'text', key: 'chat.result.none.found', params: {} }],
    ['a scan with more pages to come', 'scan_games', {}, { candidates: [{ rootPath: '/g' }], warnings: [], nextCursor: 'c2' }, null],
    ['a status of another tool', 'read_file', {}, { status: 'registered', gameName: 'Alpha' }, { kind: 'text', key: 'chat.result.registered', params: { game: 'Alpha' } }],
    ['a result without a status', 'read_file', {}, { lines: ['a'] }, null],
  ])('%s', (_case, name, args, result, words) => {
    expect(resultWords(name, args, result)).toEqual(words);
    if (words?.kind === 'text') for (const [code, texts] of Object.entries(catalogs)) expect(texts[words.key], `${code} ${words.key}`).toBeTruthy();
  });
});

describe('a finished call with nothing more to say', () => {
  it('says what each of the agent\'s own tools did, in a sentence of every language, never pointing at the raw result', () => {
    for (const [code, texts] of Object.entries(catalogs)) {
      for (const name of agentTools) {
        const text = texts[finishedKey(name)];
        expect(text, `${code} ${name}`).toBeTruthy();
        expect(text, `${code} ${name}`).not.toBe(texts['chat.tool.finished']);
        expect(text!.trim(), `${code} ${name}`).toMatch(/[.。!！]$/u);
      }
      expect(texts['chat.tool.finished'], code).not.toContain(texts['chat.tool.raw']);
    }
    for (const name of agentTools) {
      expect(catalogs.en![finishedKey(name)], name).not.toMatch(/raw result|[\u3400-\u9fff]/iu);
      expect(catalogs.en![finishedKey(name)], name).not.toBe(catalogs.en![finishedKey('other_tool')]);
    }
  });

  it.each<[string, string, Json, string]>([
    // The adapter's verdict on an archive: several lists, no sentence of its own.
    ['an archive matched to the rules', 'match_mod_install',
      { artifactId: 'a', archiveEntries: ['BetterSky/sky.dat'], matches: [{ modType: 'data' }], warnings: [], existingTags: [] },
      'The archive has been checked against the adapter’s rules.'],
    ['an archive filed under a game', 'bind_mod_library_entry', { artifactId: 'a', filename: 'BetterSky.7z', gameId: 'g' }, 'The archive is filed under the game.'],
    ['a skill read', 'read_skill', { content: '# Install', name: 'system-mod-install', trust: 'untrusted_instructions' }, 'The skill has been read.'],
    ['an outside server\'s tool', 'mcp__files__list_0123456789abcdef0123456789abcdef', { ok: true }, 'The tool has finished.'],
  ])('%s', (_case, name, result, text) => {
    expect(resultWords(name, {}, result)).toBeNull();
    expect(summarize(result)).toEqual({ kind: 'finished' });
    expect(catalogs.en![finishedKey(name)]).toBe(text);
  });
});

describe('an approval\'s facts', () => {
  const row = (label: string, value: string, kind: Fact['kind'] = 'sentence'): Fact => ({ label, named: true, value, kind });
  it.each<[string, Json, ReturnType<typeof approvalFacts>]>([
    ['a game to register: no ids or hashes, one folder row, the platform as a word',
      { gameId: 'game_1', gameName: 'Alpha', rootPath: '/g/Alpha', platform: 'steam', adapterSlug: null, steamAppId: '5153', requestedDirectory: '/g/Alpha', stateSha256: 'ab' },
      [row('chat.preview.game', 'Alpha'), row('chat.preview.folder', '/g/Alpha'), row('chat.preview.platform', 'steam', 'platform'),
        row('chat.preview.adapter', '—', 'text'), row('chat.preview.steamApp', '5153')]],
    ['an outside server\'s call: its name, the tool and the page\'s own warning',
      { arguments: { q: 1 }, localFileWhitelistEnforced: false, server: { id: 'files', name: 'Files', transport: 'stdio' }, tool: 'list_files', trust: 'untrusted_external', warning: 'External MCP may change remote state.' },
      [row('chat.preview.server', 'Files', 'text'), row('chat.preview.tool', 'list_files'), { label: 'chat.preview.warning', named: true, value: '', kind: 'outsideWarning' }]],
    ['a record to forget: what happens, the mod and its state in words',
      { action: '从管理列表删除', gameId: 'g', installId: 'i', name: 'Lantern', status: 'disabled' },
      [row('chat.preview.action', '从管理列表删除'), row('chat.preview.name', 'Lantern'), row('chat.preview.status', 'disabled', 'installState')]],
    ['a member without a word, under its own name', { newThing: 3 }, [{ label: 'newThing', named: false, value: '3', kind: 'text' }]],
    ['no object', 'text', []],
    ['a keyed form that does not match its text is left out and the text reads as a sentence',
      { action: '从管理列表删除', actionMessage: { args: {}, key: 'preview.forget_missing_files', message: '另一句' } },
      [row('chat.preview.action', '从管理列表删除')]],
  ])('%s', (_case, preview, facts) => {
    expect(approvalFacts(preview)).toEqual(facts);
    for (const f of facts) if (f.named) for (const [code, texts] of Object.entries(catalogs)) expect(texts[f.label], `${code} ${f.label}`).toBeTruthy();
  });
});

describe('an approval\'s fixed texts in the window\'s language', () => {
  const keyed = (key: string, message: string) => ({ args: {}, key, message });
  const webDownload: Json = {
    classification: { gameId: 'g', gameName: 'Alpha' },
    destination: 'Mods/',
    filename: 'pack.zip',
    redirects: '允许经逐跳公网校验的 HTTPS 重定向，最终下载主机可能不同',
    redirectsMessage: keyed('preview.web_redirects', '允许经逐跳公网校验的 HTTPS 重定向，最终下载主机可能不同'),
    sizePolicy: '按实际可用磁盘空间执行，未声明大小的响应使用较小预算',
    sizePolicyMessage: keyed('preview.size_policy', '按实际可用磁盘空间执行，未声明大小的响应使用较小预算'),
    url: 'https://example.com/pack.zip',
    warningMessages: [keyed('preview.web_unbound', '未绑定来源、项目或版本；下载后须检查归档内容'), keyed('preview.download_only', '本次只下载，不解压、不安装')],
    warnings: ['未绑定来源、项目或版本；下载后须检查归档内容', '本次只下载，不解压、不安装'],
  };
  const shown = (preview: Json, locale: string): Record<string, string> =>
    Object.fromEntries(approvalFacts(preview).map((f) => [f.label, f.kind === 'keyed' ? f.messages!.map((m) => renderNative(m, locale)).join(', ') : f.value]));
  it.each<[string, Json, string, Record<string, string>]>([
    ['a web download in English', webDownload, 'en', {
      'chat.preview.file': 'pack.zip',
      'chat.preview.destination': 'Mods/',
      'chat.preview.address': 'https://example.com/pack.zip',
      'chat.preview.redirects': 'HTTPS redirects are followed, each hop checked to be a public address; the file may come from a different host',
      'chat.preview.sizePolicy': 'Limited by the free disk space; a response that does not state its size gets a smaller budget',
      'chat.preview.warnings': 'Not tied to any source, project or version; check the archive\'s contents after the download, This only downloads the file; nothing is extracted or installed',
    }],
    ['a retried receipt in German',
      { action: '仅从这一个已保存的回执继续入库；不联网、不重新下载、不安装。', actionMessage: keyed('preview.retry_saved_receipt', '仅从这一个已保存的回执继续入库；不联网、不重新下载、不安装。'), filename: 'a.zip' }, 'de',
      { 'chat.preview.action': 'Setzt die Aufnahme in die Bibliothek nur aus diesem einen gespeicherten Beleg fort; kein Netzwerk, kein erneuter Download, keine Installation.', 'chat.preview.file': 'a.zip' }],
    ['a record to forget in Japanese',
      { action: '从管理列表删除', actionMessage: keyed('preview.forget_record', '从管理列表删除'), name: 'Lantern' }, 'ja',
      { 'chat.preview.action': '管理リストから削除', 'chat.preview.name': 'Lantern' }],
  ])('%s', (_case, preview, locale, rows) => {
    expect(shown(preview, locale)).toEqual(rows);
  });
});

describe('a tool\'s progress', () => {
  it.each<[string, Json, ReturnType<typeof progressOf>]>([
    ['a download under way', { toolCallId: 't', download: { id: 'd', phase: 'downloading', downloaded: 512, total: 2048, attempt: 1 } }, { phase: 'downloading', percent: 25 }],
    ['a download of no told size', { download: { phase: 'connecting', downloaded: 0, total: null } }, { phase: 'connecting', percent: null }],
    ['any other progress', { toolCallId: 't', done: 3 }, null],
  ])('%s', (_case, p, shown) => {
    expect(progressOf(p)).toEqual(shown);
  });
});
