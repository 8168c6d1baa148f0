// The loading page in headless chromium: it waits through the loading-time handler's 404s, moves on
// to the room screen at the first 200, and closes its window when the program has gone away.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, startBrowser, until, screenshot } from './harness.mjs';

let browser;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
});

test('waits through 404s and moves on at the first 200', async () => {
  const server = await startServer({ loading: true });
  try {
    const ctx = await browser.newContext();
    const page = await ctx.newPage();
    await page.goto(server.base + '/screen');
    assert.equal(await page.textContent('.word'), 'Morvel');
    const polls = async () => (await server.cmd({ cmd: 'requests' })).requests.filter((r) => r.target === '/api/state').length;
    await until(async () => (await polls()) >= 3, 'three polls answered 404');
    assert.equal(new URL(page.url()).pathname, '/screen');
    assert.equal(await page.$('#main'), null);
    await screenshot(page, 'loading');
    await server.cmd({ cmd: 'ready' });
    await until(() => page.$('#main'), 'the room screen');
    assert.equal(new URL(page.url()).pathname, '/screen');
    assert.equal(await page.textContent('#main'), 'Start');
    await ctx.close();
  } finally {
    await server.stop();
  }
});

test('says goodbye when its window closes, and closes itself after 8 failed requests in a row', async () => {
  const server = await startServer({ loading: true });
  try {
    const ctx = await browser.newContext();
    const page = await ctx.newPage();
    await page.addInitScript(() => {
      window.__closed = 0;
      window.close = () => window.__closed++;
    });
    await page.goto(server.base + '/screen');
    await until(async () => (await server.cmd({ cmd: 'requests' })).requests.some((r) => r.target === '/api/state'), 'a poll');
    // Failures that a success interrupts start the count again; 8 in a row close the window.
    await server.cmd({ cmd: 'down' });
    await until(() => page.evaluate(() => window.__closed === 1), 'the window closed', 15000);
    // It stops asking after that.
    await server.cmd({ cmd: 'requests', clear: true });
    await server.cmd({ cmd: 'up' });
    await page.waitForTimeout(1500);
    assert.equal((await server.cmd({ cmd: 'requests' })).requests.length, 0);
    await ctx.close();
    // A loading page whose window closes says goodbye to the loading-time handler.
    const ctx2 = await browser.newContext();
    const p2 = await ctx2.newPage();
    await p2.goto(server.base + '/screen');
    await p2.waitForTimeout(300);
    const before = (await server.cmd({ cmd: 'state' })).win_bye;
    await p2.close({ runBeforeUnload: false });
    await until(async () => (await server.cmd({ cmd: 'state' })).win_bye > before, 'the goodbye');
    await ctx2.close();
  } finally {
    await server.stop();
  }
});
