// The request loop of a window benchmark's driver script
// (bench/support/window_driver.h): once `setUp` is done it says "ready",
// then answers each request line with the line `answer` gives for it, until
// `answer` gives null (an unknown request, "quit") or the input ends. A
// failure is answered "error <its first line>"; `tearDown` runs in any case.
import { createInterface } from 'node:readline';

const errorLine = (e) => `error ${String(e?.message ?? e).split('\n')[0]}`;

export async function serveRequests(setUp, answer, tearDown) {
  try {
    await setUp();
    process.stdout.write('ready\n');
    for await (const line of createInterface({ input: process.stdin })) {
      let out;
      try {
        out = await answer(line);
      } catch (e) {
        out = errorLine(e);
      }
      if (out === null) break;
      process.stdout.write(`${out}\n`);
    }
  } catch (e) {
    process.stdout.write(`${errorLine(e)}\n`);
  } finally {
    await tearDown();
  }
}
