// The window side of bench_library_view (window_world.mjs): a registered
// game whose library holds many archives (rows written into "manager.db"
// with the sqlite3 program, as the browser tests install adapters: the page
// is measured, not the filing). The sides:
//   page    from another page, the game's library page opened
//           ("#/library/<id>") until its list shows every entry, then
//           scrolled to its end until the last row is drawn
//   calls   the same list_games and list_mod_library calls from the page's
//           script, nothing rendered
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { must } from '../../web/tests/support/games_world.mjs';
import { serveSides } from './window_world.mjs';

const entries = Number(process.env.TVL_BENCH_LIBRARY_ENTRIES ?? 10000);

// Rows of one game, each with its own id, file and digest, newest first by
// creation time as the listing orders them.
function fill(database, gameId) {
  const sql = `INSERT OR IGNORE INTO mod_library_categories(key, directory) VALUES ('bench', 'Bench');
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ${entries})
    INSERT INTO mod_library_entries(id, category_key, game_name, game_name_key, game_id, name, filename,
      archive_relative_path, payload_relative_path, size, sha256, sha512, source_id, project_id, version_id, version,
      integrity_verified, project_page, author_hint, created_at, state)
    SELECT printf('00000000-0000-4000-8000-%012d', i), 'bench', 'Tvl Test Game', 'tvl test game', '${gameId}',
      printf('Bench mod %05d', i), printf('bench-%05d.zip', i), printf('Mods/Bench/bench-%05d.zip', i),
      printf('Mods/Bench/.payload/bench-%05d.zip', i), 1000 + i, printf('%064x', i), NULL, 'modrinth',
      printf('Pr%06d', i), printf('Vv%06d', i), '1.0.' || i, 1, NULL, NULL,
      strftime('%Y-%m-%dT%H:%M:%fZ', 1700000000 + i, 'unixepoch'), 'ready'
    FROM n;`;
  execFileSync('sqlite3', ['-cmd', '.timeout 10000', database, sql]);
}

const page = `const done = arguments[arguments.length - 1];
  const [gameId, count] = [arguments[0], arguments[1]];
  const start = performance.now();
  let scrolled = false;
  location.hash = '#/library/' + encodeURIComponent(gameId);
  const check = () => {
    const list = document.querySelector('[data-virtual-list="library"]');
    if (list && Number(list.dataset.count) === count) {
      if (!scrolled) {
        list.scrollTop = list.scrollHeight;
        scrolled = true;
      }
      // The last row is in the document: one more frame draws it.
      if (list.querySelector('[data-row="' + (count - 1) + '"]'))
        return requestAnimationFrame(() => done({ seconds: (performance.now() - start) / 1000 }));
    }
    const error = document.querySelector('[data-page-root="library"] [data-field-error]');
    if (error && error.textContent) return done({ error: error.textContent });
    requestAnimationFrame(check);
  };
  check();`;

const calls = `const done = arguments[arguments.length - 1];
  const [gameId, count] = [arguments[0], arguments[1]];
  (async () => {
    const start = performance.now();
    await window.__TVL__.invoke('list_games', {});
    const list = await window.__TVL__.invoke('list_mod_library', { gameId });
    const seconds = (performance.now() - start) / 1000;
    return list.length === count ? { seconds } : { error: list.length + ' entries instead of ' + count };
  })().then(done, (e) => done({ error: JSON.stringify(e) }));`;

// Every measured opening starts from another page.
const away = `const done = arguments[arguments.length - 1];
  location.hash = '#/settings';
  const check = () => (document.querySelector('main[data-page="settings"] [data-page-root="settings"]') ? done(true) : setTimeout(check, 10));
  check();`;

await serveSides({
  appId: '7171',
  installDir: 'LibraryBench',
  async prepare({ w, game }) {
    const { dataRoot } = await must(w, 'get_bootstrap_state');
    fill(join(dataRoot, 'manager.db'), game.id);
    return {
      page: async () => {
        await w.executeAsyncScript(away);
        return w.executeAsyncScript(page, game.id, entries);
      },
      calls: async () => w.executeAsyncScript(calls, game.id, entries),
    };
  },
});
