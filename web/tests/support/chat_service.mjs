// A scripted chat-completions service on 127.0.0.1 for the chat page: the
// model list, and one scripted answer per chat request in order, each an
// event stream sent piece by piece (with an optional pause between pieces,
// or held after `holdAfter` pieces until the test calls `release()`),
// finished, or left hanging until the turn gives up on it; or (`silent`)
// no answer at all: the request is taken and nothing, not even the status
// line, comes back. Every request body is kept, so a test can read what the
// agent sent next.
import { createServer } from 'node:http';
import { call } from './window.mjs';

const event = (data) => `data: ${typeof data === 'string' ? data : JSON.stringify(data)}\n\n`;
export const content = (text) => event({ choices: [{ index: 0, delta: { content: text } }] });
export const reasoning = (text) => event({ choices: [{ index: 0, delta: { reasoning_content: text } }] });
export const finish = (reason = 'stop') => event({ choices: [{ index: 0, delta: {}, finish_reason: reason }] });
export const done = event('[DONE]');
export const toolCall = (id, name, args) =>
  event({ choices: [{ index: 0, delta: { tool_calls: [{ index: 0, id, type: 'function', function: { name, arguments: JSON.stringify(args) } }] } }] });

/** A whole reply streamed in `pieces`. */
export function reply(text, { pieces = 1, thinking = '' } = {}) {
  const out = thinking ? [reasoning(thinking)] : [];
  const size = Math.ceil(text.length / pieces);
  for (let i = 0; i < text.length; i += size) out.push(content(text.slice(i, i + size)));
  return [...out, finish('stop'), done];
}

export async function startChatService(models = ['m-chat']) {
  const requests = [];
  const script = [];
  const hanging = new Set();
  // Streams held after some of their pieces, each waiting for release().
  const held = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', async () => {
      if (req.method === 'GET' && req.url.endsWith('/models')) {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ object: 'list', data: models.map((id) => ({ id, object: 'model' })) }));
        return;
      }
      if (req.method !== 'POST' || !req.url.endsWith('/chat/completions')) {
        res.writeHead(404, { 'content-type': 'application/json' });
        res.end('{"error":{"message":"not found"}}');
        return;
      }
      let parsed = null;
      try {
        parsed = JSON.parse(body);
      } catch {
        // Kept as text below.
      }
      requests.push(parsed ?? body);
      const answer = script.shift() ?? { pieces: reply('(no script left)') };
      if (answer.silent) {
        hanging.add(res);
        res.on('close', () => hanging.delete(res));
        return;
      }
      if (answer.status) {
        res.writeHead(answer.status, { 'content-type': answer.contentType ?? 'application/json' });
        res.end(answer.body ?? '{"error":{"message":"scripted failure"}}');
        return;
      }
      res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
      let gone = false;
      res.on('close', () => (gone = true));
      for (const [i, piece] of answer.pieces.entries()) {
        if (gone) return;
        res.write(piece);
        if (answer.pauseMs) await new Promise((r) => setTimeout(r, answer.pauseMs));
        if (answer.holdAfter === i + 1) await new Promise((r) => held.push(r));
      }
      if (answer.hang) {
        hanging.add(res);
        res.on('close', () => hanging.delete(res));
        return;
      }
      res.end();
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    baseUrl: `http://127.0.0.1:${port}/v1`,
    models,
    requests,
    /** Queues answers for the next chat requests. */
    answer: (...answers) => script.push(...answers),
    pending: () => script.length,
    /** Lets every held stream go on with its remaining pieces. */
    release: () => held.splice(0).forEach((go) => go()),
    /** Drops answers a test queued and no request took. */
    clear: () => script.splice(0),
    close: () => {
      held.splice(0).forEach((go) => go());
      for (const res of hanging) res.destroy();
      server.closeAllConnections?.();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

/** Makes the service the window's model (its first model, asking for approval), with `key` as its API key. */
export async function useChatService(w, service, key) {
  const must = async (command, args) => {
    const r = await call(w, command, args);
    if (!r.ok) throw new Error(`${command}: ${JSON.stringify(r.value)}`);
  };
  const id = service.models[0];
  await must('set_settings', {
    settings: {
      base_url: service.baseUrl,
      model: id,
      models: [{ display_name: id, id, reasoning_levels: [] }],
      permission_mode: 'request_approval',
      api_key_ref: 'model.api_key',
      onboarding_completed: true,
    },
  });
  await must('set_secret', { key: 'model.api_key', value: key });
}
