import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { CLOCK_START, clockedPage, Harness } from '../harness';

let h: Harness;
before(async () => {
  h = await Harness.start();
});
after(() => h.close());

test('fake clock: a set-up slowed past a second still starts the page at the start time, paused', async () => {
  const context = await h.newContext();
  const page = await clockedPage(context, 1500);
  await page.goto(`${h.server.url}/index.html`);
  const now = () => page.evaluate(() => Date.now());
  const fired = () => page.evaluate(() => (window as any).__fired as boolean);
  assert.equal(await now(), CLOCK_START);
  await page.evaluate(() => {
    (window as any).__fired = false;
    setTimeout(() => ((window as any).__fired = true), 10);
  });
  // Real time passes; the page's does not.
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(await fired(), false);
  assert.equal(await now(), CLOCK_START);
  await page.clock.runFor(10);
  assert.equal(await fired(), true);
  assert.equal(await now(), CLOCK_START + 10);
  await assert.rejects(clockedPage(context), /a context of its own/);
  await context.close();
});
