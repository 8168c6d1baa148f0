// The setup page in headless chromium through a whole setup against the test update server: the start
// in English and Korean, the install, the download, phones refused and then allowed, the ready page and
// the open button's answer; screenshots in both languages, light and dark.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { startBrowser, until, screenshot } from './harness.mjs';

let browser;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
});

function startSetup(env = {}) {
  const bin = process.env.MORVEL_SETUP_TEST_SERVER;
  const child = spawn(bin, [], { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, ...env } });
  const lines = createInterface({ input: child.stdout });
  const out = [];
  const ended = new Promise((resolve) => child.on('exit', resolve));
  const url = new Promise((resolve, reject) => {
    lines.on('line', (l) => {
      out.push(l);
      const m = /^Morvel setup: (http:\/\/127\.0\.0\.1:\d+\/)$/.exec(l);
      if (m) resolve(m[1]);
    });
    ended.then((code) => reject(new Error(`the setup ended (${code}) before its page: ${out.join('\n')}`)));
    setTimeout(() => reject(new Error('the setup printed no address in 60 s')), 60000).unref();
  });
  return { child, url, out, ended };
}

const stageOf = (page) => page.evaluate(() => document.querySelector('section.on')?.id || '');

test('a whole setup, in English and Korean', async () => {
  const setup = startSetup();
  try {
    const url = await setup.url;
    const ctx = await browser.newContext({ locale: 'en-US', viewport: { width: 760, height: 580 } });
    const page = await ctx.newPage();
    await page.goto(url);
    await until(async () => (await stageOf(page)) === 'start', 'the start');
    await until(async () => /The download is 0\.0 GB\./.test(await page.textContent('#size')), 'the size');
    assert.match(await page.textContent('#fit'), /This computer has 2 processor cores\. Morvel is made for 4 or more\./);
    assert.equal(await page.textContent('#install'), 'Install');
    await screenshot(page, 'setup-start-en');
    await page.click('.langs button[data-lang="ko"]');
    assert.equal(await page.textContent('#install'), '설치');
    assert.match(await page.textContent('#size'), /다운로드는 0\.0GB예요\./);
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'ko');
    await screenshot(page, 'setup-start-ko');
    // The choice of language is kept over a reload.
    await page.reload();
    await until(async () => (await page.textContent('#install')) === '설치', 'Korean after a reload');
    await page.click('.langs button[data-lang="en"]');

    await page.click('#install');
    await until(async () => (await stageOf(page)) === 'download', 'the download');
    await until(async () => / of 0\.0 GB/.test(await page.textContent('#prog')), 'the progress');
    await until(async () => (await page.$$('#parts li')).length >= 2, 'the parts');
    assert.match(await page.getAttribute('#pic', 'aria-label'), /^Downloading Morvel, 0\.0 \/ 0\.0 GB$/);
    await page.waitForTimeout(700);
    await screenshot(page, 'setup-download-en');
    await until(async () => (await stageOf(page)) === 'phones', 'the phones question', 60000);
    assert.equal(await page.textContent('#allow'), 'Allow phones');
    await screenshot(page, 'setup-phones-en');
    await page.click('#allow');
    await until(async () => (await stageOf(page)) === 'ready', 'ready', 20000);
    await screenshot(page, 'setup-ready-en');
    await page.click('.langs button[data-lang="ko"]');
    assert.equal(await page.textContent('#open'), '모르벨 열기');
    await screenshot(page, 'setup-ready-ko');
    await ctx.close();
  } finally {
    setup.child.kill('SIGKILL');
    await setup.ended;
  }
});

test('the download picture, refused phones and goodbye', async () => {
  const setup = startSetup({ MORVEL_SETUP_DECLINE: '1' });
  try {
    const url = await setup.url;
    const ctx = await browser.newContext({ locale: 'ko-KR', viewport: { width: 760, height: 580 } });
    const page = await ctx.newPage();
    await page.goto(url);
    await until(async () => (await page.textContent('#install')) === '설치', 'Korean from the browser');
    await page.click('#install');
    await until(async () => (await stageOf(page)) === 'phones', 'the phones question', 60000);
    await page.click('#allow');
    await until(async () => (await page.textContent('#pwhy')) === 'Windows가 허용하지 않았어요.', 'the refusal');
    assert.equal(await page.isDisabled('#allow'), false);
    await screenshot(page, 'setup-phones-refused-ko');
    await page.click('#notnow');
    await until(async () => (await stageOf(page)) === 'ready', 'ready');
    // Leaving the page says goodbye; the setup then closes by itself.
    await page.close();
    await ctx.close();
    const code = await setup.ended;
    assert.equal(code, 0);
    assert.ok(setup.out.includes('setup: the window said goodbye'), setup.out.join('\n'));
    assert.ok(setup.out.some((l) => l.startsWith('setup: closing (the window closed or went to Morvel)')));
  } finally {
    if (setup.child.exitCode === null) setup.child.kill('SIGKILL');
  }
});
