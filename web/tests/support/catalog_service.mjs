// The maker's plugin catalog on 127.0.0.1 over TLS, as the catalog client
// reads it: the games listing and each release's two files. The
// certificate is made by `openssl` for this run and is the one root the
// window is told to trust (TVL_TEST_PLUGIN_CATALOG_CA). A test changes a
// release's files at will (`setFile`), which is how a package changes under
// a preview; `close` takes the catalog down.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { adapterManifest } from './games_world.mjs';

const releasePath = (releaseId, file) => `/api/v1/manager-plugins/releases/${releaseId}/${file}`;
export const sha256 = (text) => createHash('sha256').update(text, 'utf8').digest('hex');
export const catalogSkill = (slug) => `---\nname: ${slug}\ndescription: Installs data files.\n---\nUse the Data folder.\n`;

/**
 * One release: a valid package of `slug` unless the test gives its texts.
 * The entry announces what adapterManifest writes (name, version,
 * platforms in order, no Steam app id).
 */
export function release({ pluginId, releaseId, slug, version = '1.0.0', adapter, skill, tags = ['tools'] }) {
  const entry = {
    id: String(pluginId),
    releaseId: String(releaseId),
    slug,
    name: `${slug} adapter`,
    gameName: 'Tvl Test Game',
    version,
    platforms: ['linux', 'windows'],
    description: `The ${slug} adapter.`,
    authorId: 9,
    authorName: 'Catalog Author',
    steamAppId: '',
    tags,
    hidden: false,
    adapterUrl: releasePath(releaseId, 'adapter.json'),
    skillUrl: releasePath(releaseId, 'SKILL.md'),
  };
  const manifest = adapter ?? JSON.stringify({ ...JSON.parse(adapterManifest(slug)), version });
  return { entry, files: { 'adapter.json': manifest, 'SKILL.md': skill ?? catalogSkill(slug) } };
}

/** `games`: [{ id, name, releases: [release(...)] }]. Answers the running catalog. */
export async function startCatalog(games) {
  const dir = mkdtempSync(join(tmpdir(), 'tvl-catalog-'));
  const key = join(dir, 'key.pem');
  const cert = join(dir, 'cert.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'],
  { stdio: 'ignore' });
  const files = new Map();
  const listing = {
    data: games.map((g, i) => ({
      id: String(g.id ?? i + 1),
      name: g.name,
      slug: g.slug ?? `game-${i + 1}`,
      aliases: g.aliases ?? [],
      steamAppId: '',
      plugins: g.releases.map((r) => {
        for (const [name, text] of Object.entries(r.files)) files.set(releasePath(r.entry.releaseId, name), text);
        return r.entry;
      }),
    })),
  };
  const body = JSON.stringify(listing);
  const requests = [];
  const server = createServer({ key: readFileSync(key), cert: readFileSync(cert) }, (req, res) => {
    requests.push(req.url);
    const path = req.url.split('?')[0];
    const text = path === '/api/v1/manager-plugins/games' ? body : files.get(path);
    if (req.method !== 'GET' || text === undefined) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { 'content-type': path.endsWith('.md') ? 'text/markdown; charset=utf-8' : 'application/json' });
    res.end(text);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `https://127.0.0.1:${server.address().port}`;
  let open = true;
  return {
    origin,
    env: { TVL_TEST_PLUGIN_CATALOG: origin, TVL_TEST_PLUGIN_CATALOG_CA: cert },
    requests,
    file: (releaseId, name) => files.get(releasePath(releaseId, name)),
    setFile: (releaseId, name, text) => files.set(releasePath(releaseId, name), text),
    close: async () => {
      if (open) {
        open = false;
        server.closeAllConnections();
        await new Promise((resolve) => server.close(resolve));
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
