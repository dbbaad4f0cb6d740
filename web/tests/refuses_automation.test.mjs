// The shipped executable's window never accepts a WebDriver session: the
// driver starts it as it starts the test copy, and no session comes of it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { openWindow, privateHome, startDriver, closeWindow } from './support/window.mjs';

test('the shipped window refuses automation', async () => {
  const home = privateHome();
  const driver = await startDriver(home);
  try {
    let session = null;
    await assert.rejects(async () => {
      session = await openWindow(driver.url, { binary: join(process.env.TVL_TEST_BINARY_DIR, 'tolvane'), timeoutMs: 45000 });
    });
    if (session) await closeWindow(session);
  } finally {
    await driver.stop();
    home.remove();
  }
});
