// An English window walked as a new user meets it, refusals included, with
// the shared check of every page: no Chinese character outside user data, no
// code word (snake_case, set in code or not), no ISO time stamp, no zero
// count or plural for one, no heading over nothing. In one start of the
// window, held to the permission bits as any user is, the user scans a
// launcher home with bad records in it, installs a mod over another one's
// file, inspects that one, leaves an install planned and reads what blocks a
// change on the Adapter tab, lists a mod's versions on the sites, imports an
// archive that is not one, a file of random bytes named as a 7z, and an
// installer that asks for a choice, reads History and the trash, opens a
// game whose folder is gone, registers a folder they may not read and plans
// an install into one they may not write, asks a failing model service for
// its models and one with credentials in its address, reads Settings with a
// site's key missing, approves an install the agent asks for in the chat,
// reads a tool's result and a cancelled reply, rolls one change back
// twice and opens the downloads panel. Every screen that breaks a rule is
// named at the end, all at once.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { chmodSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By, HANG, call, closeWindow, go, openWindow, pressCss, privateHome, startDriver, stable, until, waitFor } from './support/window.mjs';
import { installAdapter, must, steamGame } from './support/games_world.mjs';
import { approve, importArchive, planImport, planMappedInstall, zip } from './support/library.mjs';
import { release, startCatalog } from './support/catalog_service.mjs';
import { startModelService } from './support/model_service.mjs';
import { content, done, finish, reply, startChatService, toolCall, useChatService } from './support/chat_service.mjs';
import { startSites } from './support/sites.mjs';
import { goTo, look, problemsOf, showIn } from './support/look.mjs';

const theme = 'light';
const lang = 'en';
const pages = ['chat', 'game', 'library', 'history', 'plugins', 'catalog', 'trash', 'settings', 'storage', 'onboarding'];

let catalog;
let failing;
let chat;
let sites;
before(async () => {
  sites = await startSites();
  catalog = await startCatalog([
    { name: 'Tvl Test Game', aliases: ['TTG'], releases: [release({ pluginId: 31, releaseId: 301, slug: 'tvlwalkpkg' })] },
  ]);
  failing = await startModelService([], { failWith: 500 });
  chat = await startChatService();
});
after(async () => {
  await catalog?.close();
  await failing?.close();
  await chat?.close();
  await sites?.stop();
});

const fomodConfig = `<?xml version="1.0" encoding="UTF-8"?>
<config xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
  <moduleName>Walk Installer</moduleName>
  <installSteps order="Explicit"><installStep name="Main"><optionalFileGroups order="Explicit">
    <group name="Textures" type="SelectExactlyOne"><plugins order="Explicit">
      <plugin name="Small"><files><file source="Small/small.dds" destination="small.dds"/></files>
        <typeDescriptor><type name="Optional"/></typeDescriptor></plugin>
      <plugin name="Large"><files><file source="Large/large.dds" destination="large.dds"/></files>
        <typeDescriptor><type name="Optional"/></typeDescriptor></plugin>
    </plugins></group>
  </optionalFileGroups></installStep></installSteps>
</config>`;

const textOf = async (w, css) => stable(async () => w.findElement(By.css(css)).getText());

/** Types into a field from empty. */
async function fill(w, css, text) {
  await stable(async () => {
    const input = await w.findElement(By.css(css));
    await input.clear();
    await input.sendKeys(text);
  });
}

// Faults the check must find, each shown once on a page that is otherwise
// clean, and texts it must let pass: user data, file and folder names.
const faults = [
  ['Chinese outside user data', '<p>文件计划 从模组库安装</p>', /^Chinese in an English window/],
  ['Chinese as a select\'s chosen option', '<select name="fault" aria-label="Source"><option>来源已启用</option></select>', /^Chinese in an English window/],
  ['a snake_case word in prose', '<p>Source: brennix_http</p>', /^a snake_case word: brennix_http$/],
  ['a snake_case word set in code', '<p><code>install_library_mod</code> finished</p>', /^a snake_case word: install_library_mod$/],
  ['an ISO time stamp', '<p>Installed 2026-12-29T21:15:36Z</p>', /^an ISO time stamp/],
  ['a zero count', '<p>Move 0 to the trash</p>', /^a count of zero: 0 to$/],
  ['a zero count of things', '<p>0 files selected</p>', /^a count of zero/],
  ['a plural for one that is in no list', '<p>Found 1 pages of games</p>', /^a plural for one: 1 pages$/],
  ['a setting reference', '<p>mcp.brennix_http.api_key not set</p>', /^a setting reference/],
  ['a heading over nothing', '<section><p>Running: none</p><h3>Finished downloads</h3><ul></ul></section>', /^a heading with nothing under it: Finished downloads$/],
  ['an internal path', '<p>/data/staging/import-1/a.zip</p>', /^an internal path/],
  ['a raw OS error', '<p>I/O error: Permission denied (os error 13): /games/x</p>', /^a raw OS error/],
];
const passes = [
  ['a user\'s file and folder names', '<p>Installed <code>/games/my_game/Data/my_mod.esp</code> from my_mod.zip.</p>'],
  ['user data in Chinese', '<p>Installed 天空 into Walk Game.</p>'],
  ['one of a thing whose word ends in s', '<p>1 class, 1 status, 10 pages, 1.1 files</p>'],
  ['a heading in a header over its text', '<section><header><h3>Mods</h3></header><p>Two mods</p></section>'],
];

/** The problems a snippet adds to the page it is shown on. */
async function added(w, html) {
  const before = (await problemsOf(w, { lang, hidden: ['/data/staging/'] })).problems;
  await w.executeScript("const box = document.createElement('div'); box.id = 'look-fixture'; box.innerHTML = arguments[0]; document.querySelector('main').prepend(box)", html);
  try {
    const { problems } = await problemsOf(w, { lang, userData: ['天空'], hidden: ['/data/staging/'] });
    return problems.filter((p) => !before.includes(p));
  } finally {
    await w.executeScript("document.getElementById('look-fixture')?.remove()");
  }
}

test('an English window, through its refusals, shows no Chinese outside user data and no code word', async () => {
  const home = privateHome();
  Object.assign(home.env, catalog.env, sites.env);
  home.env.GTK_THEME = 'Adwaita';
  // The launcher home: the game, a Steam record whose folder climbs out of
  // the library, and a Heroic record the JSON reader cannot take.
  const folder = steamGame(home, { appId: '5153', installDir: 'WalkGame', name: 'Walk Game' });
  const apps = join(home.home, '.local/share/Steam/steamapps');
  writeFileSync(join(apps, 'appmanifest_777.acf'),
    '"AppState"\n{\n\t"appid"\t\t"777"\n\t"name"\t\t"Climber"\n\t"StateFlags"\t\t"4"\n\t"installdir"\t\t"../../../etc"\n}\n');
  mkdirSync(join(home.home, '.config/legendary'), { recursive: true });
  writeFileSync(join(home.home, '.config/legendary/installed.json'), '{"walk": [1, 2]}');

  const driver = await startDriver(home, { heldToPermissions: true });
  const w = await openWindow(driver.url);
  // Every screen that breaks a rule, named at the end; so is a screen
  // another fix is still owed on, without ending the walk there.
  const broken = [];
  // Where the window stages an archive it imports: the import's review names the archive instead.
  let staging = [];
  const check = (page, shot, { importShown = false } = {}) =>
    look(w, { theme, lang, page, shot, hidden: importShown ? staging : [], failing: broken });
  // The stage the walk is in, named when a wait in it runs out.
  let stage = 'the start';
  const at = (name) => { stage = name; };
  const owed = async (page, what, probe) => {
    try {
      if (!(await probe())) broken.push({ page, problems: [what] });
    } catch (e) {
      broken.push({ page, problems: [`${what}: ${e.message.split('\n')[0]}`] });
    }
  };
  try {
    await showIn(w, { size: { width: 1440, height: 920 }, lang });
    const { dataRoot } = await must(w, 'get_bootstrap_state');
    staging = [join(dataRoot, 'staging')];
    await installAdapter(w, 'tvltestgame', { steamAppId: '5153' });
    // The organizer would ask the chat service about every install in the
    // background, in between the chat's own scripted answers: it is off.
    await must(w, 'set_skill_enabled', { name: 'system-mod-organize', enabled: false });

    at("the check's own faults");
    // The check itself: each fault is found, and user data passes.
    await go(w, 'game');
    for (const [name, html, problem] of faults) {
      const found = await added(w, html);
      assert.ok(found.length === 1 && problem.test(found[0]), `${name}: ${JSON.stringify(found)}`);
    }
    for (const [name, html] of passes) assert.deepEqual(await added(w, html), [], name);

    at('the scan');
    // A scan meets the bad records: each is a sentence in English, the
    // reader's own words behind Details; the game it finds says Steam.
    await pressCss(w, 'button[name="startScan"]');
    await w.wait(async () => ['done', 'stopped'].includes(await w.findElement(By.css('[data-scan-progress]')).getAttribute('data-scan-phase')), HANG);
    await w.wait(until.elementLocated(By.css('[data-scan-warning][data-key="path.unsafe_component"]')), HANG);
    const parsed = await w.wait(until.elementLocated(By.css('[data-scan-warning][data-key="error.json"]')), HANG);
    const detail = await parsed.findElement(By.css('details code'));
    assert.equal(await detail.isDisplayed(), false, 'the reader\'s words are not the sentence');
    const disclose = (open) => w.executeScript('arguments[0].open = arguments[1]', parsed.findElement(By.css('details')), open);
    await disclose(true);
    assert.equal(await detail.isDisplayed(), true);
    assert.match(await detail.getText(), /^invalid type: /, 'the reader\'s words are behind Details');
    await disclose(false);
    const found = await textOf(w, `[data-virtual-list="candidates"]`);
    assert.match(found, /Steam/);
    assert.doesNotMatch(found, /Unknown platform/);
    await check('a scan with bad records', 'walk-scan');

    const game = await must(w, 'register_game', { directory: folder, adapterSlug: 'tvltestgame' });
    await goTo(w, `#/game/${encodeURIComponent(game.id)}`, '[data-page-root="game"] [data-section="installs"]');
    assert.doesNotMatch(await textOf(w, '[data-page-root="game"]'), /Unknown platform/, 'a game the Steam scan found says Steam');

    at("an install over another mod's file");
    // One mod is installed; another one's install over its file is refused
    // in words that say where to look, naming no tool and no record.
    const first = await must(w, 'plan_import_archive', { path: zip(home.root, 'First.zip', { 'shared.esp': 'first' }) });
    await must(w, 'apply_plan', { planId: first.plan.id });
    const installed = await must(w, 'plan_install', { request: {
      gameId: game.id, artifactPath: first.artifactPath, filename: 'First.zip', name: 'First Mod 1.2.0', version: '1.2.0', modType: 'data',
      mappings: [{ source: 'shared.esp', destination: 'shared.esp' }], source: 'local',
    } });
    await must(w, 'apply_plan', { planId: installed.plan.id });
    await importArchive(w, game.id, zip(home.root, 'Second.zip', { 'shared.esp': 'second' }));
    await pressCss(w, 'button[name="installImport"]');
    await planMappedInstall(w, ['shared.esp']);
    const conflict = await w.wait(until.elementLocated(By.css('[data-section="install-planner"] [data-field-error]')), HANG);
    const refusal = await conflict.getText();
    assert.match(refusal, /First Mod 1\.2\.0/);
    assert.doesNotMatch(refusal, /inspect_install|install_[0-9a-f]/);
    await check('an install over another mod\'s file', 'walk-conflict', { importShown: true });

    at('the inspection');
    // The installed mod inspected: its advice and the reasons for it in words.
    await goTo(w, `#/game/${encodeURIComponent(game.id)}`, '[data-page-root="game"] [data-section="installs"] button[name="inspectInstall"]');
    await pressCss(w, 'button[name="inspectInstall"]');
    await w.wait(until.elementLocated(By.css('[data-inspection] [data-action="safe_uninstall"]')), HANG);
    await check('an inspected install', 'walk-inspection');

    at('the Adapter tab');
    // An install planned and never approved blocks a change of adapter: the
    // Adapter tab says what that plan would do, in words. It stays planned,
    // in a game of its own that the rest of the walk leaves alone.
    const plannedGame = await must(w, 'register_game', {
      directory: steamGame(home, { appId: '5156', installDir: 'PlannedGame', name: 'Planned Game' }), adapterSlug: 'tvltestgame',
    });
    const third = await must(w, 'plan_import_archive', { path: zip(home.root, 'Third.zip', { 'third.esp': 'third' }) });
    await must(w, 'apply_plan', { planId: third.plan.id });
    await must(w, 'plan_install', { request: {
      gameId: plannedGame.id, artifactPath: third.artifactPath, filename: 'Third.zip', name: 'Third Mod', version: '2.0', modType: 'data',
      mappings: [{ source: 'third.esp', destination: 'third.esp' }], source: 'local',
    } });
    await goTo(w, `#/game/${encodeURIComponent(plannedGame.id)}`, '[data-page-root="game"] button[name="tab-adapter"]');
    await pressCss(w, 'button[name="tab-adapter"]');
    await w.wait(until.elementLocated(By.css('[data-section="adapter"] [data-conflict]')), HANG);
    await check('the Adapter tab with a planned install', 'walk-adapter');

    at('the sites');
    // The sites: a search, then one project's versions with their kinds and the site's state.
    await goTo(w, `#/library/${encodeURIComponent(game.id)}`, '[data-page-root="library"] input[name="searchQuery"]');
    await fill(w, 'input[name="searchQuery"]', 'lantern');
    await pressCss(w, 'button[name="searchMods"]');
    await w.wait(until.elementLocated(By.css('[data-source-status]')), HANG);
    await check('a search of the mod sites', 'walk-search');
    await pressCss(w, '[data-search-hit][data-project="AbCd1234"] button[name="listVersions"]');
    await w.wait(until.elementLocated(By.css('[data-version]')), HANG);
    await check('a mod\'s versions', 'walk-versions');

    at('the archives that are none');
    // A file named as an archive that is none is told so at import in English, and so
    // is a file of random bytes named as a 7z: not an archive, not unsafe, with nothing to approve.
    const problems = async () => Promise.all((await w.findElements(By.css('[data-section="import"] [data-import-problem]'))).map((e) => e.getText()));
    const junk = join(home.root, 'Broken.zip');
    writeFileSync(junk, 'this is not a zip archive at all, only text that pretends to be one');
    await planImport(w, game.id, junk);
    await waitFor(async () => (await problems()).some((text) => /not an archive the app can read/.test(text)), HANG, 'the refusal of the archive');
    await check('an archive that is none', 'walk-unsafe-archive', { importShown: true });
    await pressCss(w, '[data-section="import"] button[name="discardImport"]');
    await waitFor(async () => (await problems()).length === 0, HANG, 'the refusal put away');
    const noise = join(home.root, 'Noise.7z');
    writeFileSync(noise, randomBytes(4096));
    await planImport(w, game.id, noise);
    await waitFor(async () => (await problems()).some((text) => text !== ''), HANG, 'the refusal of the random bytes');
    await owed('random bytes named as a 7z', 'the refusal calls them unsafe', async () => !/[Uu]nsafe/.test((await problems()).join('\n')));
    await check('random bytes named as a 7z', 'walk-noise-archive', { importShown: true });
    await pressCss(w, '[data-section="import"] button[name="discardImport"]');

    at('the installer');
    // An installer that asks for one choice: its rule and warnings in words.
    await importArchive(w, game.id, zip(home.root, 'Walk Installer.zip', {
      'fomod/ModuleConfig.xml': fomodConfig, 'Small/small.dds': 's', 'Large/large.dds': 'l',
    }));
    await pressCss(w, 'button[name="previewFomod"]');
    await w.wait(until.elementLocated(By.css('[data-fomod] [data-fomod-group] [data-kind="SelectExactlyOne"]')), HANG);
    await check('an installer asking for a choice', 'walk-fomod', { importShown: true });

    at('History');
    // History: the installs, their times, and a change read as its plan.
    await go(w, 'history');
    await pressCss(w, 'button[name="tabInstalls"]');
    const firstRow = `[data-history-install][data-install-id="${installed.installId}"]`;
    await w.wait(until.elementLocated(By.css(`${firstRow} button[name="showTransaction"]`)), HANG);
    await pressCss(w, `${firstRow} button[name="showTransaction"]`);
    await pressCss(w, `${firstRow} button[name="readTransaction"][data-transaction="${installed.plan.id}"]`);
    await w.wait(until.elementLocated(By.css('[data-transaction-plan] [data-plan-entry]')), HANG);
    assert.equal(await textOf(w, '[data-transaction-plan] [data-op="copy"]'), 'Copy');
    await check('installs in History', 'walk-history-installs');

    at('the trash');
    // The trash: a file of the game moved there, with its time.
    const loose = join(folder, 'Data', 'loose.esp');
    writeFileSync(loose, 'loose');
    const trashed = await must(w, 'trash_paths', { request: { paths: [loose], reason: 'walk', game_id: game.id } });
    await must(w, 'apply_plan', { planId: trashed.id });
    await go(w, 'trash');
    await w.wait(until.elementLocated(By.css('[data-trash-item]')), HANG);
    await check('the trash', 'walk-trash-item');

    at('the gone folder');
    // A game whose folder was deleted with a mod installed in it: its page and its files.
    const goneFolder = steamGame(home, { appId: '5154', installDir: 'GoneGame', name: 'Gone Game' });
    const gone = await must(w, 'register_game', { directory: goneFolder, adapterSlug: 'tvltestgame' });
    const goneMod = await must(w, 'plan_import_archive', { path: zip(home.root, 'Gone.zip', { 'gone.esp': 'gone' }) });
    await must(w, 'apply_plan', { planId: goneMod.plan.id });
    const goneInstall = await must(w, 'plan_install', { request: {
      gameId: gone.id, artifactPath: goneMod.artifactPath, filename: 'Gone.zip', name: 'Gone Mod', version: '1.0', modType: 'data',
      mappings: [{ source: 'gone.esp', destination: 'gone.esp' }], source: 'local',
    } });
    await must(w, 'apply_plan', { planId: goneInstall.plan.id });
    rmSync(goneFolder, { recursive: true, force: true });
    await goTo(w, `#/game/${encodeURIComponent(gone.id)}`, '[data-page-root="game"]');
    await check('a game whose folder is gone', 'walk-gone');
    await pressCss(w, 'button[name="tab-files"]');
    await w.wait(until.elementLocated(By.css('[data-root-gone-tab][data-tab="files"]')), HANG);
    await check('the files of a game whose folder is gone', 'walk-gone-files');

    at('the unreadable folder');
    // A folder the user may not read, registered from the games page: refused at once, in words.
    const closed = join(home.root, 'games', 'Closed Game');
    mkdirSync(closed, { recursive: true });
    writeFileSync(join(closed, 'tvltestgame.exe'), 'x');
    chmodSync(closed, 0o000);
    await go(w, 'game');
    await fill(w, 'input[name="gameFolder"]', closed);
    await pressCss(w, 'button[name="registerFolder"]');
    await owed('an unreadable folder registered', 'no refusal at registration that names the folder', async () =>
      (await (await w.wait(until.elementLocated(By.css('[data-page-root="game"] [data-field-error]')), HANG)).getText()).includes(closed));
    await check('an unreadable folder registered', 'walk-unreadable');
    chmodSync(closed, 0o755);

    at('the unwritable folder');
    // An install planned into a folder the user may not write: refused at planning, in words.
    const lockedFolder = steamGame(home, { appId: '5155', installDir: 'LockedGame', name: 'Locked Game' });
    const locked = await must(w, 'register_game', { directory: lockedFolder, adapterSlug: 'tvltestgame' });
    chmodSync(join(lockedFolder, 'Data'), 0o555);
    await importArchive(w, locked.id, zip(home.root, 'Locked.zip', { 'locked.esp': 'locked' }));
    await pressCss(w, 'button[name="installImport"]');
    await planMappedInstall(w, ['locked.esp']);
    await owed('an install into an unwritable folder', 'no refusal at planning that names the folder', async () =>
      (await (await w.wait(until.elementLocated(By.css('[data-section="install-planner"] [data-field-error]')), HANG)).getText()).includes('LockedGame'));
    await check('an install into an unwritable folder', 'walk-unwritable', { importShown: true });
    chmodSync(join(lockedFolder, 'Data'), 0o755);

    at('the model settings');
    // The model settings: a service that fails, then an address with credentials.
    await go(w, 'settings');
    for (const [url, what, shot] of [[failing.baseUrl, /HTTP 500/, 'failing'], ['http://walker:secret@127.0.0.1:9/v1', /user name or password/, 'credentials']]) {
      await fill(w, 'input[name="baseUrl"]', url);
      await pressCss(w, 'button[name="listModels"]');
      await waitFor(async () => what.test(await textOf(w, '[data-section="model"] [data-field-error]')), HANG, `the refusal for ${url}`);
      await check(`the model list of ${url}`, `walk-models-${shot}`);
    }

    at("the sites' keys");
    // Settings with the sites' keys missing: each site and the maker's server by name, its key in words.
    // Asked for by its address, as a site's state links to it: the page brings the keys into view.
    await goTo(w, '#/settings/sources', '[data-section="source-keys"]');
    await w.wait(until.elementLocated(By.css('[data-site-key="r7q"][data-key-state="unset"]')), HANG);
    await w.wait(until.elementLocated(By.css('[data-server="brennix_http"] [data-secret]')), HANG);
    assert.match(await textOf(w, '[data-server="brennix_http"] [data-server-secrets]'), /The Brennix API key is not set\./);
    await check('Settings with a site\'s key missing', 'walk-settings-keys');

    at('the chat');
    // A chat: a tool's result in a few words, an install the agent asks
    // for, approved from its card and told as what went where, then a reply cut short.
    await useChatService(w, chat, 'sk-walk');
    const chatMod = await must(w, 'plan_import_archive', { path: zip(home.root, 'Chat Mod.zip', { 'chat.esp': 'chat' }) });
    await must(w, 'apply_plan', { planId: chatMod.plan.id });
    const entry = await must(w, 'register_imported_mod', { gameId: game.id, transactionId: chatMod.plan.id });
    const conversation = await must(w, 'create_conversation', { title: 'Walk', category: null, workspaceGameIds: null });
    chat.answer(
      { pieces: [toolCall('call_w', 'list_games', {}), finish('tool_calls'), done] },
      { pieces: reply('Your games are listed.') },
      { pieces: [toolCall('call_i', 'install_library_mod', { request: {
        gameId: game.id, artifactId: entry.artifactId, mode: 'approvedMappings', modType: 'data', sourceKind: 'archive',
        mappings: [{ source: 'chat.esp', destination: 'chat.esp' }],
      } }), finish('tool_calls'), done] },
      { pieces: reply('The mod is installed.') },
      { pieces: [content('Partial answer')], hang: true },
    );
    await goTo(w, `#/chat/${encodeURIComponent(conversation.id)}`, '[data-composer]');
    const send = async (text) => {
      await fill(w, '[data-composer] textarea[name="message"]', text);
      await pressCss(w, '[data-composer] button[name="send"]');
    };
    const idle = () => w.wait(until.elementLocated(By.css('[data-conversation][data-running="false"] [data-turn-status]')), HANG);
    await send('Which games do I have?');
    await w.wait(until.elementLocated(By.css('[data-tool="list_games"] [data-tool-summary]')), HANG);
    await idle();
    assert.match(await textOf(w, '[data-tool="list_games"]'), /List the games[\s\S]*\d+ games/);
    await send('Install Chat Mod');
    await w.wait(until.elementLocated(By.css('[data-approval] [data-plan="approval"] [data-plan-entry]')), HANG);
    assert.match(await textOf(w, '[data-approval] h3'), /^Approval needed: Install from the mod library$/);
    await check('a chat with an install to approve', 'walk-chat-approval');
    await pressCss(w, '[data-approval] button[name="approve"]');
    await w.wait(until.elementLocated(By.css('[data-tool="install_library_mod"][data-tool-status="done"] [data-tool-summary]')), HANG);
    await idle();
    const told = `Installed Chat Mod.zip into ${game.name}.`;
    await waitFor(async () => (await textOf(w, '[data-tool="install_library_mod"] [data-tool-summary]')) === told, HANG, `"${told}"`);
    await send('Tell me more');
    await waitFor(async () => (await textOf(w, '[data-conversation]')).includes('Partial answer'), HANG, 'the partial reply');
    await pressCss(w, '[data-composer] button[name="cancel"]');
    await w.wait(until.elementLocated(By.css('[data-reply-cancelled]')), HANG);
    await check('a chat with tools, an approved install and a cancelled reply', 'walk-chat-tools');

    at('the second roll back');
    // A change rolled back from the game's page, then once more: the second
    // time is no roll back, and the page offers none.
    await goTo(w, `#/game/${encodeURIComponent(game.id)}`, '[data-page-root="game"] [data-section="installs"]');
    const change = `[data-section="installs"] [data-change][data-transaction-id="${installed.plan.id}"]`;
    await pressCss(w, `${change} button[name="rollbackChange"]`);
    await w.wait(until.elementLocated(By.css('[data-rollback-done]')), HANG);
    await w.wait(until.elementLocated(By.css(`${change}[data-rolled-back="true"]`)), HANG);
    await owed('a change rolled back', 'a second roll back is offered', async () => (await w.findElements(By.css(`${change} button[name="rollbackChange"]`))).length === 0);
    const again = await call(w, 'rollback_transaction', { transactionId: installed.plan.id });
    await owed('a change rolled back', 'a second roll back is answered as done', () => again.ok === false);
    await check('a change rolled back', 'walk-rolled-back');
    await go(w, 'history');
    await pressCss(w, 'button[name="tabInstalls"]');
    await w.wait(until.elementLocated(By.css('[data-history-install]')), HANG);
    await check('History after a roll back', 'walk-history-rolled-back');

    at('the downloads panel');
    // The downloads panel, opened from the navigation with nothing downloaded.
    await pressCss(w, 'button[name="toggleDownloads"]');
    await w.wait(until.elementLocated(By.css('aside[data-downloads-panel]')), HANG);
    await check('the downloads panel with nothing downloaded', 'walk-downloads');
    await pressCss(w, 'aside[data-downloads-panel] button[name="closeDownloads"]');

    at('every page again');
    // Every page again, now that the core has written its texts for this window.
    for (const page of pages) {
      await go(w, page);
      await check(`${page} after the walk`, `walk-${page}`);
    }
    assert.deepEqual(broken, [], `screens that break a rule:\n${broken.map((f) => `${f.page}:\n  ${f.problems.join('\n  ')}`).join('\n')}`);
  } catch (e) {
    e.message = `${stage}: ${e.message}`;
    if (process.env.TVL_WALK_DEBUG) {
      e.message += `\n${await w.executeScript("return document.querySelector('main').innerText").catch(() => '')}`;
      e.message += `\n${JSON.stringify(chat.requests.map((r) => (r.messages ?? []).map((m) => [m.role, (m.content ?? '').toString().slice(0, 200), m.tool_calls ? 'calls' : ''])), null, 1)}`;
    }
    throw e;
  } finally {
    await closeWindow(w);
    await driver.stop();
    home.remove();
  }
});
