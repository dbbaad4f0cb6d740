// The maker site's stand-in for the window's tests: the MCP SDK's server of
// tests/support/mcp/peer.mjs in its maker mode, over HTTP on 127.0.0.1,
// logging every tool call. Its options can be changed while it runs.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const peer = join(root, 'tests', 'support', 'mcp', 'peer.mjs');
const nodeModules = join(root, 'scripts', 'npm', 'node_modules');

/** Starts the stand-in with `options`; answers its endpoint, its calls and its controls. */
export async function startMakerSite(options = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'tvl-maker-'));
  const log = join(dir, 'maker.log');
  const child = spawn(process.execPath, [peer, nodeModules, 'http', 'maker', JSON.stringify({ ...options, log })], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const port = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`the maker stand-in did not start: ${stderr}`)), 20000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /PORT (\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    child.once('exit', (code) => reject(new Error(`the maker stand-in ended (${code}): ${stderr}`)));
  });
  const base = `http://127.0.0.1:${port}`;
  return {
    endpoint: `${base}/api/v1/mcp`,
    /** The arguments of every call of `tool`, in order. */
    calls(tool) {
      if (!existsSync(log)) return [];
      const prefix = `call ${tool} `;
      return readFileSync(log, 'utf8')
        .split('\n')
        .filter((l) => l.startsWith(prefix))
        .map((l) => JSON.parse(l.slice(prefix.length)));
    },
    /** Changes options of the running stand-in. */
    async set(changes) {
      const r = await fetch(`${base}/options`, { method: 'POST', body: JSON.stringify(changes) });
      if (!r.ok) throw new Error(`the maker stand-in refused its options: ${r.status}`);
    },
    close() {
      return new Promise((resolve) => {
        if (child.exitCode !== null) return resolve();
        child.once('exit', resolve);
        child.kill('SIGKILL');
      }).finally(() => rmSync(dir, { recursive: true, force: true }));
    },
  };
}
