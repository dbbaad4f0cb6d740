// The shipped executable's window never accepts a WebDriver session: the
// driver starts it as it starts the test copy, the window comes up, and no
// session comes of it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { HANG, openWindow, privateHome, startDriver, waitFor } from './support/window.mjs';

test('the shipped window refuses automation', async () => {
  const home = privateHome();
  const probe = join(home.root, 'probe.txt');
  home.env.TVL_WEBVIEW_PROBE = probe;
  const driver = await startDriver(home);
  const read = () => {
    try {
      return readFileSync(probe, 'utf8');
    } catch {
      return '';
    }
  };
  try {
    let session = null;
    const attempt = openWindow(driver.url, { binary: join(process.env.TVL_TEST_BINARY_DIR, 'tolvane') }).then(
      (s) => (session = s),
      () => null,
    );
    // The window itself starts and shows its page, its web context made
    // without automation: no session can come of it after that.
    await waitFor(() => read().includes('automation refused') && read().includes('page loaded tvl://localhost/index.html'), HANG, 'the window');
    assert.ok(!read().includes('automation allowed'), read());
    // Ending the driver answers the attempt, whatever it was waiting for.
    await driver.stop();
    await attempt;
    assert.equal(session, null, 'no session came');
    assert.ok(!read().includes('automation session started'), read());
  } finally {
    await driver.stop();
    home.remove();
  }
});
