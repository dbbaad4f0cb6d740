// The world of the game roads, made as the games tests make it: a Steam
// library in the private home with one game tree, and an adapter package
// for that game in the data folder.
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { call, startWindow } from './window.mjs';

/** A Steam library under ~/.local/share/Steam with one installed game; answers its folder. */
export function steamGame(home, { appId = '4242', name = 'Tvl Test Game', installDir = 'TvlTestGame', marker = 'tvltestgame.exe' } = {}) {
  const steam = join(home.home, '.local/share/Steam');
  const apps = join(steam, 'steamapps');
  const game = join(apps, 'common', installDir);
  mkdirSync(join(game, 'Data'), { recursive: true });
  mkdirSync(join(game, 'logs'), { recursive: true });
  writeFileSync(join(game, marker), 'x');
  writeFileSync(join(game, 'Data', 'base.dat'), 'base game data\n');
  writeFileSync(join(apps, 'libraryfolders.vdf'), `"libraryfolders"\n{\n\t"0"\n\t{\n\t\t"path"\t\t"${steam}"\n\t\t"label"\t\t""\n\t}\n}\n`);
  writeFileSync(
    join(apps, `appmanifest_${appId}.acf`),
    `"AppState"\n{\n\t"appid"\t\t"${appId}"\n\t"Universe"\t\t"1"\n\t"name"\t\t"${name}"\n\t"StateFlags"\t\t"4"\n\t"installdir"\t\t"${installDir}"\n}\n`,
  );
  return game;
}

/**
 * An adapter whose one required marker is "<slug>.exe", with a data mod type
 * and the game's logs; a scan suggests it only for its own Steam app id.
 * `modTypes` and `archiveRules` are added to the data type and its manual rule.
 */
export function adapterManifest(slug, { logs = ['logs/latest.log'], steamAppId = null, modTypes = [], archiveRules = [] } = {}) {
  return JSON.stringify({
    schemaVersion: 1,
    slug,
    name: `${slug} adapter`,
    version: '1.0.0',
    platforms: ['linux', 'windows'],
    markers: [{ path: `${slug}.exe`, kind: 'file', required: true, platforms: ['linux'] }],
    steamAppId,
    installRoots: [
      { id: 'game', kind: 'game', relativePath: '.', platforms: ['windows', 'linux'], discoveryHints: [], notes: '' },
      { id: 'data', kind: 'game', relativePath: 'Data', platforms: ['linux'], discoveryHints: [], notes: '' },
    ],
    modTypes: [{ id: 'data', name: 'Data files', root: 'data', extensions: ['dat', 'esp', 'txt'], notes: '' }, ...modTypes],
    archiveRules: [{ modType: 'data', layout: 'manual', requiredFiles: [], notes: '' }, ...archiveRules],
    loadOrder: { kind: 'none', paths: [], notes: '' },
    savePaths: [],
    logPaths: logs.map((path) => ({ root: 'game', path, platforms: ['linux'] })),
    uninstallNotes: ['Remove the data files.'],
    sources: [{ title: 'Guide', url: 'https://docs.example.com/guide', checkedAt: '2024-05-01' }],
  });
}

async function must(w, command, args) {
  const r = await call(w, command, args);
  if (!r.ok) throw new Error(`${command}: ${JSON.stringify(r.value)}`);
  return r.value;
}

/**
 * Installs the adapter package as the games tests do: its manifest in the
 * data folder's package directory and its row in the real "manager.db",
 * written with the sqlite3 program while the window runs.
 */
export async function installAdapter(w, slug, options) {
  const { dataRoot } = await must(w, 'get_bootstrap_state');
  const dir = join(dataRoot, 'plugins', 'games', slug);
  mkdirSync(dir, { recursive: true });
  const manifest = adapterManifest(slug, options);
  writeFileSync(join(dir, 'adapter.json'), manifest);
  const q = (v) => `'${String(v).replaceAll("'", "''")}'`;
  const now = new Date().toISOString();
  const sql = `INSERT INTO plugins(slug,name,game_name,version,source,enabled,validated,install_path,adapter_json,created_at,updated_at)
    VALUES (${q(slug)},${q(`${slug} adapter`)},${q('Tvl Test Game')},'1.0.0','external',1,1,${q(dir)},${q(manifest)},${q(now)},${q(now)});`;
  execFileSync('sqlite3', ['-cmd', '.timeout 10000', join(dataRoot, 'manager.db'), sql]);
}

/** Gives the installed adapter package another version, as an update would. */
export async function setAdapterVersion(w, slug, version) {
  const { dataRoot } = await must(w, 'get_bootstrap_state');
  const q = (v) => `'${String(v).replaceAll("'", "''")}'`;
  const sql = `UPDATE plugins SET version=${q(version)}, adapter_json=json_set(adapter_json,'$.version',${q(version)}) WHERE slug=${q(slug)};`;
  execFileSync('sqlite3', ['-cmd', '.timeout 10000', join(dataRoot, 'manager.db'), sql]);
}

/** A window in a private home with one Steam game registered and bound to the test adapter. */
export async function startGameWindow(steam) {
  const started = await startWindow();
  const folder = steamGame(started.home, steam);
  await installAdapter(started.w, 'tvltestgame');
  const game = await must(started.w, 'register_game', { directory: folder, adapterSlug: 'tvltestgame' });
  return { started, folder, game };
}

export { must };
