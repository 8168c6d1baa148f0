// The room screen in headless chromium against the real handlers: the state poll (phones, codes,
// updates, transcripts, the down line), the direction switch, the computer's microphone with its
// errors, the browser's microphone fed by chromium's fake capture of a sine, one window feeding at a
// time, the Wi-Fi code, the words, the captions, the goodbye beacon and what counts as closing the window.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startServer, startBrowser, until, screenshot, sineWav, fakeMicArgs, tempDir, sineFrequency } from './harness.mjs';

let server, browser, wavDir;
// The app window's size.
const view = { viewport: { width: 1100, height: 720 } };
before(async () => {
  server = await startServer();
  wavDir = tempDir();
  const wav = sineWav(join(wavDir, 'sine.wav'), { rate: 48000, freq: 440, seconds: 4, amp: 0.5 });
  browser = await startBrowser({ extraArgs: fakeMicArgs(wav) });
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

async function openScreen(ctx, host = '127.0.0.1') {
  await server.cmd({ cmd: 'mic', on: false });
  const page = await ctx.newPage();
  await page.goto(`http://${host}:${server.port}/screen`);
  await until(() => page.locator('#count').textContent().then((t) => t.length > 0), 'the first poll');
  return page;
}
const state = () => server.cmd({ cmd: 'state' });
const requests = async (clear = true) => (await server.cmd({ cmd: 'requests', clear })).requests;
const bodyHas = (page, cls) => page.evaluate((c) => document.body.classList.contains(c), cls);

test('the poll shows phones, codes, the listener count, updates and transcripts', async () => {
  await server.cmd({ cmd: 'set', phones: false, computer: true, addresses: [] });
  await server.cmd({ cmd: 'update', stage: 0 });
  const ctx = await browser.newContext(view);
  const page = await openScreen(ctx);
  // Kept to this computer: "Allow phones" instead of the program's code.
  assert.equal(await bodyHas(page, 'nophones'), true);
  assert.equal(await page.isVisible('#allow'), true);
  assert.equal(await page.isVisible('#prog'), false);
  // The page's own event stream is not a phone: with no phone, none is counted.
  await until(() => page.textContent('#count').then((t) => t === '0 phones'), 'the phone count');
  await screenshot(page, 'screen-nophones');

  // A refused administrator prompt, then an allowed one.
  await server.cmd({ cmd: 'set', allow: 'declined' });
  await page.click('#allow');
  await until(() => page.textContent('#note').then((t) => t === 'The administrator did not allow it.'), 'the refusal');
  await server.cmd({ cmd: 'set', allow: 'no process' });
  await page.click('#allow');
  await until(() => page.textContent('#note').then((t) => t === 'The administrator did not allow it: no process'), 'the reason');
  await server.cmd({ cmd: 'set', allow: '', addresses: ['192.0.2.7'] });
  await page.click('#allow');
  await until(async () => !(await bodyHas(page, 'nophones')), 'phones allowed');
  assert.equal((await state()).phones, true);

  const url = `http://192.0.2.7:${server.port}`;
  await until(() => page.textContent('#prog-addr').then((t) => t === `192.0.2.7:${server.port}`), 'the address');
  assert.equal(await page.getAttribute('#prog-img', 'src'), '/qr.svg?text=' + encodeURIComponent(url));
  assert.equal(await page.getAttribute('#side-img', 'src'), '/qr.svg?text=' + encodeURIComponent(url));
  await until(() => page.$eval('#prog-img', (i) => i.complete && i.naturalWidth > 0), 'the code image');
  assert.equal(await page.isVisible('.scan'), true);

  // Updates and transcripts show on the PC only.
  assert.equal(await page.isVisible('#up'), false);
  await page.click('#setup');
  await until(() => page.isVisible('#up'), 'the updates block');
  assert.equal(await page.textContent('#up-status'), 'Morvel 2.1');
  assert.equal(await page.textContent('#up-btn'), 'Check for updates');
  assert.equal(await page.isVisible('#tr'), true);
  assert.match(await page.textContent('#tr-path'), /transcripts$/);
  await server.cmd({ cmd: 'update', stage: 3, new: '2.2' });
  await server.cmd({ cmd: 'mic', on: true, dev: 'mic1' });
  await until(() => page.textContent('#up-btn').then((t) => t === 'Restart with 2.2'), 'the restart button');
  await until(() => page.isDisabled('#up-btn'), 'restart disabled while listening');
  await server.cmd({ cmd: 'mic', on: false });
  await until(() => page.isEnabled('#up-btn'), 'restart enabled');
  await page.click('#up-btn');
  await until(async () => (await state()).restart, 'the restart asked for');
  await server.cmd({ cmd: 'update', stage: 4 });
  await until(() => page.textContent('#up-status').then((t) => t === 'Morvel 2.1 is the newest'), 'newest');
  await page.click('#up-btn');
  await until(async () => (await state()).up_check, 'the check asked for');
  await until(() => page.textContent('#up-status').then((t) => t === 'Checking'), 'checking');
  await server.cmd({ cmd: 'update', stage: 0 });
  await screenshot(page, 'screen-setup');
  await page.click('#done');

  // The server goes away: the down line; it comes back: gone again.
  await server.cmd({ cmd: 'down' });
  await until(() => page.isVisible('#down'), 'the down line', 8000);
  await server.cmd({ cmd: 'up' });
  await until(async () => !(await page.isVisible('#down')), 'the down line hidden', 8000);
  await screenshot(page, 'screen-welcome');
  await ctx.close();
});

// A replay shows captions at once, so the welcome area (and its "Allow phones") never shows: the Setup
// panel offers the same step. Every file the page loads is there (the icon too).
test('during a replay, Setup lets phones in', async () => {
  const replay = await startServer({ replay: true });
  const ctx = await browser.newContext(view);
  try {
    await replay.cmd({ cmd: 'set', phones: false, computer: true, addresses: [] });
    const page = await ctx.newPage();
    const missing = [];
    page.on('response', (r) => {
      if (r.request().method() === 'GET' && r.status() >= 400) missing.push(`${r.status()} ${r.url()}`);
    });
    await page.goto(`http://127.0.0.1:${replay.port}/screen`);
    await until(() => bodyHas(page, 'replay'), 'the replay state');
    await until(() => bodyHas(page, 'nophones'), 'phones kept out');
    assert.equal(await bodyHas(page, 'idle'), false);
    assert.equal(await page.isVisible('#allow'), false);
    await page.click('#setup');
    assert.equal(await page.isVisible('#allow-setup'), true);
    assert.equal(await page.textContent('#ph .line'), 'This computer keeps phones out.');
    await screenshot(page, 'screen-replay-setup-nophones');

    await replay.cmd({ cmd: 'set', allow: 'declined' });
    await page.click('#allow-setup');
    await until(() => page.textContent('#note').then((t) => t === 'The administrator did not allow it.'), 'the refusal');
    await until(() => page.isEnabled('#allow-setup'), 'the button back');
    await replay.cmd({ cmd: 'set', allow: '', addresses: ['192.0.2.7'] });
    await page.click('#allow-setup');
    await until(async () => !(await bodyHas(page, 'nophones')), 'phones allowed');
    assert.equal((await replay.cmd({ cmd: 'state' })).phones, true);
    assert.equal(await page.isVisible('#ph'), false);
    await page.click('#done');
    // The side column now shows the phones' code beside the captions.
    await until(() => page.textContent('#side-addr').then((t) => t === `192.0.2.7:${replay.port}`), 'the address');
    assert.equal(await page.isVisible('#side'), true);
    assert.deepEqual(missing, []);
  } finally {
    await ctx.close();
    await replay.stop();
  }
});

test('a screen opened by another name (another device) shows the talk but cannot act', async () => {
  await server.cmd({ cmd: 'set', computer: true, phones: true, addresses: ['192.0.2.7'] });
  await server.cmd({ cmd: 'update', stage: 4 });
  const ctx = await browser.newContext(view);
  const page = await openScreen(ctx, 'morvel.test');
  await page.click('#setup');
  // Not the PC: no updates, no transcripts; the microphone list is refused, so the page would carry
  // the sound itself, which a page over plain HTTP on another name may not.
  assert.equal(await page.isVisible('#up'), false);
  assert.equal(await page.isVisible('#tr'), false);
  const st = await page.evaluate(() => fetch('/api/state').then((r) => r.json()));
  assert.equal(st.update, null);
  assert.equal(st.transcripts, '');
  assert.equal(await page.$$eval('#dev option', (o) => o.length), 1);
  await page.click('#done');
  await page.click('#main');
  await until(() => page.textContent('#note').then((t) => t.startsWith('Browsers only allow the microphone on the Morvel computer itself. Open localhost:')), 'the insecure-page note');
  assert.equal(await page.textContent('#note'), `Browsers only allow the microphone on the Morvel computer itself. Open localhost:${server.port}/screen there.`);
  const was = (await state()).listening;
  const refused = await page.evaluate(() => fetch('/api/set?listening=0', { method: 'POST' }).then((r) => r.text().then((t) => [r.status, t])));
  assert.deepEqual(refused, [403, 'only on the computer running Morvel']);
  assert.equal((await state()).listening, was);
  // The talk still shows.
  await server.cmd({ cmd: 'said', id: 950, english: false, heard: '멀리서', tr: 'From afar' });
  await until(() => page.$('#c950'), 'the caption');
  assert.equal(await page.textContent('#c950 .big'), 'From afar');
  await ctx.close();
});

test('the direction switch asks for the other direction and follows the program', async () => {
  await server.cmd({ cmd: 'set', spoken: 'ko' });
  await server.cmd({ cmd: 'clear_run_stop' });
  const ctx = await browser.newContext(view);
  const page = await openScreen(ctx);
  assert.equal(await page.isVisible('.voice'), true);
  await page.click('.switch button[data-v="ko"]');  // the selected part does nothing
  await page.waitForTimeout(200);
  assert.equal((await state()).run_stop, false);
  await page.click('.switch button[data-v="en"]');
  await until(async () => (await state()).english_wanted, 'English asked for');
  assert.equal((await state()).run_stop, true);
  assert.equal(await bodyHas(page, 'en'), true);
  assert.equal(await page.isVisible('.voice'), false);
  // Changed elsewhere: the screen follows without asking again.
  await server.cmd({ cmd: 'clear_run_stop' });
  await server.cmd({ cmd: 'set', spoken: 'ko' });
  await until(() => page.getAttribute('.switch button[data-v="ko"]', 'class').then((c) => c === 'sel'), 'Korean shown');
  assert.equal(await bodyHas(page, 'en'), false);
  assert.equal((await state()).run_stop, false);
  // The Voice toggle.
  await page.click('.voice');
  await until(async () => !(await state()).voice, 'voice off');
  await page.click('.voice');
  await until(async () => (await state()).voice, 'voice on');
  await ctx.close();
});

test("the computer's microphone starts, stops, fails and stops by itself", async () => {
  await server.cmd({ cmd: 'set', computer: true, phones: true, addresses: ['192.0.2.7'] });
  const ctx = await browser.newContext(view);
  const page = await openScreen(ctx);
  const options = await page.$$eval('#dev option', (os) => os.map((o) => [o.value, o.textContent]));
  assert.deepEqual(options, [['', 'Default input'], ['mic1', 'Desk mic'], ['bad', 'Broken mic'], ['out:spk', 'PC sound: Speakers']]);

  await page.selectOption('#dev', 'bad');
  await page.click('#main');
  const err = (await server.cmd({ cmd: 'mic', on: true, dev: 'bad' })).error;
  assert.ok(err);
  await until(() => page.textContent('#note').then((t) => t === err), 'the capture error');
  assert.equal(await page.textContent('#main'), 'Start');
  assert.equal(await bodyHas(page, 'idle'), true);

  await page.selectOption('#dev', 'mic1');
  await requests();
  await page.click('#main');
  await until(() => page.textContent('#main').then((t) => t === 'Stop'), 'Stop shown');
  assert.equal(await page.isVisible('#note'), false);
  let s = await state();
  assert.equal(s.mic_running, true);
  assert.equal(s.listening, true);
  assert.equal(await page.getAttribute('#main', 'class'), 'stop');
  assert.equal(await bodyHas(page, 'idle'), false);
  await server.cmd({ cmd: 'set', level: -30 });
  await until(() => page.$eval('#fill', (f) => f.style.width === '50%'), 'the level meter');
  const seen = await until(async () => {
    const rs = await requests(false);
    return rs.filter((r) => r.target === '/api/level').length >= 2 && rs;
  }, 'level polls');
  assert.ok(seen.some((r) => r.method === 'POST' && r.target === '/api/mic?on=1&dev=mic1'));

  // Captions in arrival order, at most 8.
  await server.cmd({ cmd: 'said', id: 905, english: false, heard: '첫째', tr: 'First' });
  await server.cmd({ cmd: 'said', id: 903, english: true, heard: 'Second', tr: '둘째' });
  await until(() => page.$('#c903'), 'two captions');
  assert.deepEqual((await page.$$eval('#caps .c', (c) => c.map((e) => e.id))).slice(-2), ['c905', 'c903']);
  assert.equal(await page.textContent('#c905 .big'), 'First');
  assert.equal(await page.textContent('#c905 .small'), '첫째');
  assert.equal(await page.textContent('#c903 .big'), '둘째');
  assert.equal(await page.textContent('#c903 .small'), 'Second');
  await server.cmd({ cmd: 'writing', id: 910, english: false, text: '<b>Being</b> written' });
  await until(() => page.$('#c910'), 'the caption being written');
  assert.equal(await page.textContent('#c910 .big'), '<b>Being</b> written');
  assert.equal(await page.$$eval('#caps b', (b) => b.length), 0);
  for (let id = 911; id < 919; id++)
    await server.cmd({ cmd: 'said', id, english: false, heard: `한국어 문장 ${id}`, tr: `The English translation of sentence ${id}, as the room reads it` });
  await until(() => page.$('#c918'), 'the last caption');
  const caps = await page.$$eval('#caps .c', (c) => c.map((e) => e.id));
  assert.equal(caps.length, 8);
  assert.equal(caps[0], 'c911');
  await screenshot(page, 'screen-captions');

  await page.click('#main');
  // The stop ends the capture, then the listening.
  await until(async () => {
    const st = await state();
    return !st.mic_running && !st.listening;
  }, 'the microphone stopped');
  assert.equal(await page.textContent('#main'), 'Start');
  assert.equal(await page.$eval('#fill', (f) => f.style.width), '0%');

  // Started again, then the device goes away: after the 3 s grace the poll ends the run and says why.
  // The page must have taken the start's answer before the loss, or its Start is the one from before.
  await page.click('#main');
  await until(async () => (await state()).mic_running, 'running again');
  await until(() => page.textContent('#main').then((t) => t === 'Stop'), 'Stop shown again');
  await server.cmd({ cmd: 'lose', id: 'mic1' });
  await until(async () => !(await state()).mic_running, 'the capture ended');
  await until(() => page.textContent('#main').then((t) => t === 'Start'), 'Start after the loss', 10000);
  assert.equal(await page.textContent('#note'), 'The microphone stopped. Check it is plugged in, then press Start.');
  await ctx.close();
});

test("the browser's microphone sends the sine it hears, one window at a time", async () => {
  await server.cmd({ cmd: 'set', computer: false, phones: true, addresses: ['192.0.2.7'] });
  const ctx = await browser.newContext(view);
  await ctx.addInitScript(() => {
    window.__tracks = [];
    const md = navigator.mediaDevices, gum = md.getUserMedia.bind(md);
    md.getUserMedia = (c) => gum(c).then((s) => { window.__tracks.push(s.getAudioTracks()[0]); return s; });
  });
  const page = await openScreen(ctx);
  assert.equal(await page.$$eval('#dev option', (o) => o[0].textContent), 'Default input');
  await server.cmd({ cmd: 'mic_sound' });
  const before = (await server.cmd({ cmd: 'mic_sound' })).samples.length;
  await requests();
  await page.click('#main');
  await until(() => page.textContent('#main').then((t) => t === 'Stop'), 'Stop shown');
  // The page shows Stop as it asks for listening, not once the program has it.
  await until(async () => (await state()).listening, 'listening');
  await until(async () => (await server.cmd({ cmd: 'mic_sound' })).samples.length > before + 32000, 'two seconds of sound', 20000);
  const got = await server.cmd({ cmd: 'mic_sound' });
  const rate = Number(got.rates.at(-1));
  assert.ok(rate >= 8000 && rate <= 192000, `rate ${rate}`);
  assert.ok(got.rates.every((r) => r === got.rates[0]), 'one rate');
  const samples = got.samples.slice(before).slice(Math.round(rate / 2));  // past the start
  const f = sineFrequency(samples, rate);
  assert.ok(Math.abs(f - 440) < 5, `frequency ${f}`);
  const peak = Math.max(...samples.map(Math.abs));
  assert.ok(peak > 0.4 * 32768 && peak < 0.6 * 32768, `peak ${peak}`);
  // The interpreter gets it at 16 kHz.
  const pushed = got.pushed.slice(-16000);
  const fp = sineFrequency(pushed, 16000);
  assert.ok(Math.abs(fp - 440) < 5, `pushed frequency ${fp}`);
  const seen = await requests();
  assert.ok(seen.some((r) => r.method === 'POST' && r.target === '/api/set?listening=1'));
  assert.ok(seen.filter((r) => r.target.startsWith('/mic?rate=')).every((r) => r.body > 0 && r.body % 2 === 0));
  await until(() => page.$eval('#fill', (f) => parseFloat(f.style.width) > 50), 'the meter');

  // A microphone that goes away while running.
  await page.evaluate(() => window.__tracks.at(-1).dispatchEvent(new Event('ended')));
  await until(() => page.textContent('#note').then((t) => t === 'The microphone stopped. Check it is plugged in, then press Start.'), 'the note');
  assert.equal(await page.textContent('#main'), 'Start');
  await until(async () => (await requests(false)).some((r) => r.target === '/api/set?listening=0'), 'listening off');
  await page.click('#main');
  await until(() => page.textContent('#main').then((t) => t === 'Stop'), 'running again');

  // A second window takes over; the first stops and says so.
  const second = await openScreen(ctx);
  await second.click('#main');
  await until(() => second.textContent('#main').then((t) => t === 'Stop'), 'the second window running');
  await until(() => page.textContent('#note').then((t) => t === 'Morvel is listening in another window now.'), 'the first window told');
  assert.equal(await page.textContent('#main'), 'Start');
  await second.click('#main');
  await until(async () => (await requests()).some((r) => r.target === '/api/set?listening=0'), 'listening off asked');
  await until(async () => !(await state()).listening, 'listening off');
  await ctx.close();
});

test('the Wi-Fi code, the words and the goodbye beacon', async () => {
  await server.cmd({ cmd: 'set', computer: true });
  const ctx = await browser.newContext(view);
  const page = await openScreen(ctx);
  assert.equal(await page.isVisible('#wifi'), false);
  await page.click('#setup');
  await page.fill('#ssid', ' a;b ');
  const text = 'WIFI:T:nopass;S:a\\;b;;';
  await until(async () => (await page.getAttribute('#wifi-img', 'src')) === '/qr.svg?text=' + encodeURIComponent(text), 'the Wi-Fi code');
  assert.equal(await page.textContent('#wifi-name'), 'a;b');
  await page.fill('#pw', 'p:w"1');
  const text2 = 'WIFI:T:WPA;S:a\\;b;P:p\\:w\\"1;;';
  assert.equal(await page.getAttribute('#wifi-img', 'src'), '/qr.svg?text=' + encodeURIComponent(text2));
  assert.equal(await page.textContent('#wifi-name'), 'a;b · p:w"1');
  await until(() => page.$eval('#wifi-img', (i) => i.complete && i.naturalWidth > 0), 'the Wi-Fi image');
  await page.reload();
  await until(() => page.isVisible('#wifi'), 'the Wi-Fi code after reload');
  assert.equal(await page.textContent('#wifi-name'), 'a;b · p:w"1');

  await page.click('#setup');
  const words = '사사기 = Judges\n은혜 = grace';
  await page.fill('#words', words);
  await page.click('#save');
  await until(() => page.textContent('#save').then((t) => t === 'Saved'), 'Saved');
  assert.equal((await state()).terms, words);
  await until(() => page.textContent('#save').then((t) => t === 'Save words'), 'Save words again', 5000);
  // A fresh screen fills the box from the program.
  const other = await openScreen(ctx);
  await until(() => other.inputValue('#words').then((v) => v === words), 'the words box filled');
  await other.close();

  // Closing the window says goodbye.
  const before = (await state()).win_bye;
  await page.close({ runBeforeUnload: false });
  await until(async () => (await state()).win_bye > before, 'the goodbye');
  await ctx.close();
});

// Morvel's window is the tab that showed the room screen: going from it to the phone page, reloading
// either page and coming back keep the program running (each goodbye is followed, within the 3 s the
// program waits, by a poll saying the window is still there); closing the tab, whichever Morvel page it
// shows, ends the program.
test('leaving the room screen for another Morvel page keeps the program; closing its tab ends it', async () => {
  const ctx = await browser.newContext(view);
  const page = await openScreen(ctx);
  await server.cmd({ cmd: 'window_reset' });
  const base = `http://127.0.0.1:${server.port}`;
  const kept = async (what, act) => {
    const before = (await state()).win_bye;
    await act();
    const bye = await until(async () => {
      const s = await state();
      return s.win_bye > before && s.win_bye;
    }, `the goodbye when ${what}`);
    await until(async () => (await state()).watched_at > bye + 3.5, `the window check 3.5 s after ${what}`);
    const s = await state();
    assert.equal(s.window_closed, false, `the program stopped after ${what}`);
    assert.ok(s.win_seen >= bye, `no sign of the window after ${what}`);
  };
  await kept('going to the phone page', () => page.goto(base + '/'));
  await kept('reloading the phone page', () => page.reload());
  await kept('going back to the room screen', () => page.goto(base + '/screen'));
  await kept('reloading the room screen', () => page.reload());
  await kept('going to the phone page again', () => page.goto(base + '/index.html'));
  // A phone page in a tab of its own is no window of Morvel's: open beside it, it does not keep the
  // program from stopping when the window's tab closes.
  const other = await ctx.newPage();
  await other.goto(base + '/');
  await page.close({ runBeforeUnload: false });
  await until(async () => (await state()).window_closed, 'the program stopping once its window closed');
  await ctx.close();
});

test("the browser microphone's errors, and the projector", async () => {
  await server.cmd({ cmd: 'set', computer: false });
  const ctx = await browser.newContext(view);
  const page = await openScreen(ctx);
  const cases = [
    ['NotAllowedError', 'Permission denied by system', 'This computer is blocking the microphone. Open System Settings, Privacy & Security, Microphone, turn on this browser, then close the browser, open it again and press Start.'],
    ['NotAllowedError', 'Permission denied', 'The browser blocked the microphone. Allow it from the icon in the address bar, then press Start.'],
    ['SecurityError', '', 'The browser blocked the microphone. Allow it from the icon in the address bar, then press Start.'],
    ['NotFoundError', '', 'No microphone found. Plug one in, then press Start.'],
    ['OverconstrainedError', '', 'No microphone found. Plug one in, then press Start.'],
    ['NotReadableError', 'busy', 'Another program is using the microphone. Close it, then press Start.'],
    ['AbortError', '', 'Another program is using the microphone. Close it, then press Start.'],
    ['TypeError', 'odd', 'The microphone could not start: odd'],
    ['TypeError', '', 'The microphone could not start.'],
  ];
  for (const [name, message, want] of cases) {
    await page.evaluate(([n, m]) => {
      navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException(m, n));
    }, [name, message]);
    await page.click('#main');
    await until(() => page.textContent('#note').then((t) => t === want), `${name} (${message})`);
    assert.equal(await page.textContent('#main'), 'Start');
  }
  // The projector: only the content; Escape leaves.
  await page.click('#proj');
  assert.equal(await bodyHas(page, 'proj'), true);
  assert.equal(await page.isVisible('#bar'), false);
  await page.keyboard.press('Escape');
  await until(async () => !(await bodyHas(page, 'proj')), 'the projector left');
  assert.equal(await page.isVisible('#bar'), true);
  await ctx.close();
});
