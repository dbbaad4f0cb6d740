// The shipped executable's window never accepts a WebDriver session: the
// driver starts it as it starts the test copy, the window comes up, and no
// session comes of it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { closeWindow, openWindow, privateHome, startDriver, waitFor } from './support/window.mjs';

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
    const attempt = openWindow(driver.url, { binary: join(process.env.TVL_TEST_BINARY_DIR, 'tolvane'), timeoutMs: 20000 }).then(
      (s) => (session = s),
    );
    // The window itself starts and shows its page; a session the driver were
    // granted would come with it, well within the attempt's 20 s.
    await waitFor(() => read().includes('page loaded tvl://localhost/index.html'), 40000, 'the window');
    await assert.rejects(attempt);
    if (session) await closeWindow(session);
    assert.ok(!read().includes('automation session started'), read());
  } finally {
    await driver.stop();
    home.remove();
  }
});
