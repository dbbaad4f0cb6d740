// The first-run road in the real window: a fresh home opens on onboarding;
// the scripted model service's address and a key give the model list, one
// model is chosen, onboarding is finished, and after a restart the window
// lands on the main frame with that model configured and the key nowhere in
// "manager.db" in clear text. The catalog of model limits cannot be reached
// here, as for many a new user: that is a note, not an error.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { By, HANG, call, closeWindow, findFiles, freePort, go, openWindow, pressCss, privateHome, registered, screenshot, startDriver, until, waitReady } from './support/window.mjs';
import { startModelService } from './support/model_service.mjs';

let home;
let driver;
let service;
before(async () => {
  home = privateHome();
  // Nothing listens there.
  home.env.TVL_TEST_MODEL_CATALOG_URL = `http://127.0.0.1:${await freePort()}/models.json`;
  driver = await startDriver(home);
  service = await startModelService();
});
after(async () => {
  await service?.close();
  await driver?.stop();
  home?.remove();
});

async function click(w, css) {
  const el = await w.wait(until.elementLocated(By.css(css)), HANG);
  await w.wait(until.elementIsEnabled(el), HANG);
  await pressCss(w, css);
}

async function type(w, css, text) {
  const el = await w.wait(until.elementLocated(By.css(css)), HANG);
  await el.clear();
  await el.sendKeys(text);
}

test('from a fresh home through onboarding to a configured model', async (t) => {
  const key = `sk-test-${randomBytes(12).toString('hex')}`;
  let w = await openWindow(driver.url);
  try {
    await waitReady(w);
    const needed = ['get_bootstrap_state', 'get_settings'];
    for (const command of needed) {
      if (!(await registered(w, command))) {
        // Until then a fresh start lands on the frame, which shows the
        // core's refusal without breaking.
        assert.equal(await w.findElement(By.css('main')).getAttribute('data-page'), 'chat');
        t.skip(`${command} is not registered yet`);
        return;
      }
    }
    await w.wait(until.elementLocated(By.css('main[data-page="onboarding"]')), HANG);
    await click(w, 'button[name="begin"]');
    await click(w, 'button[name="next"]');
    await type(w, 'input[name="baseUrl"]', service.baseUrl);
    await type(w, 'input[name="apiKey"]', key);
    await click(w, 'button[name="listModels"]');
    await w.wait(until.elementLocated(By.css('[data-model="m-alpha"]')), HANG);
    assert.ok(service.seen.some((r) => r.authorization === `Bearer ${key}`), 'the key reached the service');
    await w.wait(until.elementLocated(By.css('[data-section="model"] [data-levels-note]')), HANG);
    assert.equal((await w.findElements(By.css('[data-section="model"] [data-field-error]'))).length, 0);
    await click(w, '[data-model="m-alpha"] input[type="checkbox"]');
    await click(w, '[data-model="m-alpha"] input[type="radio"]');
    await screenshot(w, 'onboarding');
    await click(w, 'button[name="saveModel"]');
    await w.wait(until.elementLocated(By.css('[data-onboarding-ready]')), HANG);
    await click(w, 'button[name="finish"]');
    await w.wait(until.elementLocated(By.css('main[data-page="chat"]')), HANG);
    // The key typed in never stays in the page.
    assert.equal(await w.executeScript('return JSON.stringify(localStorage) + location.href'), `{}${await w.getCurrentUrl()}`);
    assert.ok(!(await w.getPageSource()).includes(key));
  } finally {
    await closeWindow(w);
  }

  w = await openWindow(driver.url);
  try {
    await waitReady(w);
    await w.wait(until.elementLocated(By.css('main[data-page="chat"]')), HANG);
    const settings = await call(w, 'get_settings');
    assert.equal(settings.ok, true);
    assert.equal(settings.value.model, 'm-alpha');
    assert.equal(settings.value.base_url, service.baseUrl);
    assert.equal(settings.value.onboarding_completed, true);
    assert.notEqual(settings.value.api_key_ref, null);
  } finally {
    await closeWindow(w);
  }
  const databases = await findFiles(home.home, 'manager.db');
  assert.ok(databases.length > 0, 'manager.db exists');
  for (const db of databases) assert.ok(!readFileSync(db).includes(key), `${db} holds the key in clear text`);
});

test('a bad model address shows the core\'s error beside the field and changes nothing', async (t) => {
  const w = await openWindow(driver.url);
  try {
    await waitReady(w);
    if (!(await registered(w, 'get_settings'))) {
      t.skip('get_settings is not registered yet');
      return;
    }
    const before = await call(w, 'get_settings');
    await go(w, 'settings');
    const closed = service.baseUrl.replace(/:\d+\//, ':1/');
    // An unreachable service: the model list is refused beside the address.
    await type(w, 'input[name="baseUrl"]', closed);
    await click(w, 'button[name="listModels"]');
    const listError = await w.wait(until.elementLocated(By.css('#baseUrl-error')), HANG);
    assert.notEqual(await listError.getText(), '');
    // A refused address: the save is refused beside it, and nothing is stored.
    await go(w, 'storage');
    await go(w, 'settings');
    await type(w, 'input[name="baseUrl"]', 'not a url');
    await click(w, 'button[name="saveModel"]');
    const saveError = await w.wait(until.elementLocated(By.css('#baseUrl-error')), HANG);
    assert.notEqual(await saveError.getText(), '');
    assert.deepEqual(await call(w, 'get_settings'), before);
  } finally {
    await closeWindow(w);
  }
});
