// An English window walked as a new user meets it, refusals included, with
// the shared check of every page: no Chinese character outside user data and
// no code word or machine form. In one start of the window the user scans a
// launcher home with bad records in it, installs a mod over another one's
// file, inspects that one, imports an archive that is not one and an installer that asks for a
// choice, reads History and the trash, opens a game whose folder is gone,
// asks a failing model service for its models and one with credentials in
// its address, and reads a chat with a tool's result and a cancelled reply.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By, closeWindow, go, openWindow, pressCss, privateHome, startDriver, stable, until, waitFor } from './support/window.mjs';
import { installAdapter, must, steamGame } from './support/games_world.mjs';
import { approve, importArchive, planMappedInstall, zip } from './support/library.mjs';
import { release, startCatalog } from './support/catalog_service.mjs';
import { startModelService } from './support/model_service.mjs';
import { content, done, finish, reply, startChatService, toolCall, useChatService } from './support/chat_service.mjs';
import { goTo, look, showIn } from './support/look.mjs';

const theme = 'light';
const lang = 'en';
const pages = ['chat', 'game', 'library', 'history', 'plugins', 'catalog', 'trash', 'settings', 'storage', 'onboarding'];

let catalog;
let failing;
let chat;
before(async () => {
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

test('an English window, through its refusals, shows no Chinese outside user data and no code word', async () => {
  const home = privateHome();
  Object.assign(home.env, catalog.env);
  home.env.GTK_THEME = 'Adwaita';
  // The launcher home: the game, a Steam record whose folder climbs out of
  // the library, and a Heroic record the JSON reader cannot take.
  const folder = steamGame(home, { appId: '5153', installDir: 'WalkGame' });
  const apps = join(home.home, '.local/share/Steam/steamapps');
  writeFileSync(join(apps, 'appmanifest_777.acf'),
    '"AppState"\n{\n\t"appid"\t\t"777"\n\t"name"\t\t"Climber"\n\t"StateFlags"\t\t"4"\n\t"installdir"\t\t"../../../etc"\n}\n');
  mkdirSync(join(home.home, '.config/legendary'), { recursive: true });
  writeFileSync(join(home.home, '.config/legendary/installed.json'), '{"walk": [1, 2]}');

  const driver = await startDriver(home);
  const w = await openWindow(driver.url);
  try {
    await showIn(w, { size: { width: 1440, height: 920 }, lang });
    await installAdapter(w, 'tvltestgame', { steamAppId: '5153' });

    // A scan meets the bad records: each is a sentence in English, the
    // reader's own words behind Details; the game it finds says Steam.
    await go(w, 'game');
    await pressCss(w, 'button[name="startScan"]');
    await w.wait(async () => ['done', 'stopped'].includes(await w.findElement(By.css('[data-scan-progress]')).getAttribute('data-scan-phase')), 60000);
    await w.wait(until.elementLocated(By.css('[data-scan-warning][data-key="path.unsafe_component"]')), 20000);
    const parsed = await w.wait(until.elementLocated(By.css('[data-scan-warning][data-key="error.json"]')), 20000);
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
    await look(w, { theme, lang, page: 'a scan with bad records', shot: 'walk-scan' });

    const game = await must(w, 'register_game', { directory: folder, adapterSlug: 'tvltestgame' });
    await goTo(w, `#/game/${encodeURIComponent(game.id)}`, '[data-page-root="game"] [data-section="installs"]');
    assert.doesNotMatch(await textOf(w, '[data-page-root="game"]'), /Unknown platform/, 'a game the Steam scan found says Steam');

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
    const conflict = await w.wait(until.elementLocated(By.css('[data-section="install-planner"] [data-field-error]')), 30000);
    const refusal = await conflict.getText();
    assert.match(refusal, /First Mod 1\.2\.0/);
    assert.doesNotMatch(refusal, /inspect_install|install_[0-9a-f]/);
    await look(w, { theme, lang, page: 'an install over another mod\'s file', shot: 'walk-conflict' });

    // The installed mod inspected: its advice and the reasons for it in words.
    await goTo(w, `#/game/${encodeURIComponent(game.id)}`, '[data-page-root="game"] [data-section="installs"] button[name="inspectInstall"]');
    await pressCss(w, 'button[name="inspectInstall"]');
    await w.wait(until.elementLocated(By.css('[data-inspection] [data-action="safe_uninstall"]')), 20000);
    await look(w, { theme, lang, page: 'an inspected install', shot: 'walk-inspection' });

    // A file named as an archive that is none is refused in English.
    const junk = join(home.root, 'Broken.zip');
    writeFileSync(junk, 'this is not a zip archive at all, only text that pretends to be one');
    await importArchive(w, game.id, junk);
    await pressCss(w, 'button[name="previewFomod"]');
    const importErrors = async () => Promise.all((await w.findElements(By.css('[data-section="import"] [data-field-error]'))).map((e) => e.getText()));
    await waitFor(async () => (await importErrors()).some((text) => /7z/.test(text)), 30000, 'the refusal of the archive');
    await look(w, { theme, lang, page: 'an archive that is none', shot: 'walk-unsafe-archive' });

    // An installer that asks for one choice: its rule and warnings in words.
    await importArchive(w, game.id, zip(home.root, 'Walk Installer.zip', {
      'fomod/ModuleConfig.xml': fomodConfig, 'Small/small.dds': 's', 'Large/large.dds': 'l',
    }));
    await pressCss(w, 'button[name="previewFomod"]');
    await w.wait(until.elementLocated(By.css('[data-fomod] [data-fomod-group] [data-kind="SelectExactlyOne"]')), 30000);
    await look(w, { theme, lang, page: 'an installer asking for a choice', shot: 'walk-fomod' });

    // History: the installs, their times, and a change read as its plan.
    await go(w, 'history');
    await pressCss(w, 'button[name="tabInstalls"]');
    await w.wait(until.elementLocated(By.css('[data-history-install]')), 15000);
    await pressCss(w, 'button[name="readTransaction"], button[name="showTransaction"]');
    await w.wait(async () => (await w.findElements(By.css('button[name="readTransaction"]'))).length > 0, 15000);
    await pressCss(w, 'button[name="readTransaction"]');
    await w.wait(until.elementLocated(By.css('[data-transaction-plan] [data-plan-entry]')), 15000);
    assert.equal(await textOf(w, '[data-transaction-plan] [data-op="copy"]'), 'Copy');
    await look(w, { theme, lang, page: 'installs in History', shot: 'walk-history' });

    // The trash: a file of the game moved there, with its time.
    const loose = join(folder, 'Data', 'loose.esp');
    writeFileSync(loose, 'loose');
    const trashed = await must(w, 'trash_paths', { request: { paths: [loose], reason: 'walk', game_id: game.id } });
    await must(w, 'apply_plan', { planId: trashed.id });
    await go(w, 'trash');
    await w.wait(until.elementLocated(By.css('[data-trash-item]')), 15000);
    await look(w, { theme, lang, page: 'the trash', shot: 'walk-trash' });

    // A game whose folder was deleted: its page and its files.
    const goneFolder = steamGame(home, { appId: '5154', installDir: 'GoneGame' });
    const gone = await must(w, 'register_game', { directory: goneFolder, adapterSlug: 'tvltestgame' });
    rmSync(goneFolder, { recursive: true, force: true });
    await goTo(w, `#/game/${encodeURIComponent(gone.id)}`, '[data-page-root="game"]');
    await look(w, { theme, lang, page: 'a game whose folder is gone', shot: 'walk-gone' });
    await pressCss(w, 'button[name="tab-files"]');
    const goneError = await w.wait(until.elementLocated(By.css('[data-section="files"] [data-field-error]')), 15000);
    assert.match(await goneError.getText(), /missing|replaced/);
    await look(w, { theme, lang, page: 'the files of a game whose folder is gone', shot: 'walk-gone-files' });

    // The model settings: a service that fails, then an address with credentials.
    await go(w, 'settings');
    for (const [url, what, shot] of [[failing.baseUrl, /HTTP 500/, 'failing'], ['http://walker:secret@127.0.0.1:9/v1', /user name or password/, 'credentials']]) {
      await fill(w, 'input[name="baseUrl"]', url);
      await pressCss(w, 'button[name="listModels"]');
      await waitFor(async () => what.test(await textOf(w, '[data-section="model"] [data-field-error]')), 20000, `the refusal for ${url}`);
      await look(w, { theme, lang, page: `the model list of ${url}`, shot: `walk-models-${shot}` });
    }

    // A chat: a tool's result in a few words, then a reply cut short.
    await useChatService(w, chat, 'sk-walk');
    const conversation = await must(w, 'create_conversation', { title: 'Walk', category: null, workspaceGameIds: null });
    chat.answer(
      { pieces: [toolCall('call_w', 'list_games', {}), finish('tool_calls'), done] },
      { pieces: reply('Your games are listed.') },
      { pieces: [content('Partial answer')], hang: true },
    );
    await goTo(w, `#/chat/${encodeURIComponent(conversation.id)}`, '[data-composer]');
    const send = async (text) => {
      await fill(w, '[data-composer] textarea[name="message"]', text);
      await pressCss(w, '[data-composer] button[name="send"]');
    };
    await send('Which games do I have?');
    await w.wait(until.elementLocated(By.css('[data-tool="list_games"] [data-tool-summary]')), 30000);
    await w.wait(until.elementLocated(By.css('[data-conversation][data-running="false"] [data-turn-status]')), 30000);
    await send('Tell me more');
    await waitFor(async () => (await textOf(w, '[data-conversation]')).includes('Partial answer'), 30000, 'the partial reply');
    await pressCss(w, '[data-composer] button[name="cancel"]');
    await w.wait(until.elementLocated(By.css('[data-reply-cancelled]')), 30000);
    await look(w, { theme, lang, page: 'a chat with a tool and a cancelled reply', shot: 'walk-chat' });

    // Every page again, now that the core has written its texts for this window.
    for (const page of pages) {
      await go(w, page);
      await look(w, { theme, lang, page: `${page} after the walk`, shot: `walk-${page}` });
    }
  } finally {
    await closeWindow(w);
    await driver.stop();
    home.remove();
  }
});
