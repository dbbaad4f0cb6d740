// The mod-site stand-in for the browser tests: the built `site-stand-in`
// (web/tests/automation/site_stand_in.cpp), the tests' own SiteServer over
// TLS on 127.0.0.1. Its `env` goes into the window's environment before the
// driver starts it; routes are added while it runs.
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

const binaryDir = process.env.TVL_TEST_BINARY_DIR ?? '';

/** Starts the stand-in; `downloadHosts` are the hosts whose downloads the window resolves to it. */
export async function startSites(downloadHosts = []) {
  const child = spawn(join(binaryDir, 'site-stand-in'), downloadHosts, { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const exited = new Promise((_, reject) => child.once('exit', (code) => reject(new Error(`site-stand-in ended (${code})`))));
  exited.catch(() => {});
  const next = async () => {
    const line = await Promise.race([lines.next(), exited]);
    if (line.done) throw new Error('site-stand-in closed its output');
    return line.value;
  };
  // One request at a time: each answer is the next line.
  let queue = Promise.resolve();
  const ask = (request) => {
    const answer = queue.then(async () => {
      child.stdin.write(`${JSON.stringify(request)}\n`);
      const reply = await next();
      if (reply.startsWith('error')) throw new Error(`site-stand-in: ${reply}`);
      return reply;
    });
    queue = answer.catch(() => {});
    return answer;
  };
  const { env, origins } = JSON.parse(await next());
  return {
    env,
    origins,
    /** Serves a text at `path` (any host). */
    text: (path, text, contentType = 'application/json') => ask({ route: path, text, contentType }),
    /** Serves a file's bytes at `path`, in `pieces` writes `gapMs` apart. */
    file: (path, file, { pieces = 1, gapMs = 0, contentType = 'application/octet-stream' } = {}) =>
      ask({ route: path, file, pieces, gapMs, contentType }),
    /** The paths requested of `host` so far. */
    requests: async (host) => JSON.parse(await ask({ requests: host })),
    stop: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null) return resolve();
        child.once('exit', resolve);
        child.stdin.end();
      }),
  };
}
