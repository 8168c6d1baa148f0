// The phone page in headless chromium against the real handlers: captions, their order and limit,
// the translation's direction, live writing, text as text, the size and heard-line settings across
// reloads, Listen with sound and the phone's Korean voice, and reconnecting after the server restarts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, startBrowser, until, screenshot } from './harness.mjs';

let server, browser;
// A phone's screen.
const view = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true };
before(async () => {
  server = await startServer();
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

// Records what the page schedules and speaks instead of sounding it.
const instrument = () => {
  window.__starts = [];
  const start = AudioBufferSourceNode.prototype.start;
  AudioBufferSourceNode.prototype.start = function (when, ...rest) {
    if (this.buffer && this.buffer.length > 1)
      window.__starts.push({ when, duration: this.buffer.duration, now: this.context.currentTime, rate: this.buffer.sampleRate });
    return start.call(this, when, ...rest);
  };
  window.__spoken = [];
  // Headless chromium may have no speech synthesis: a stand-in that records and never finishes.
  const fakeKo = { lang: 'ko-KR', name: 'Korean', voiceURI: 'ko', localService: true, default: false };
  const synth = {
    speak: (u) => window.__spoken.push({ text: u.text, lang: u.lang, voice: u.voice && u.voice.name, volume: u.volume }),
    cancel: () => window.__spoken.push({ cancel: true }),
    getVoices: () => [{ lang: 'en-US', name: 'English' }, fakeKo],
  };
  Object.defineProperty(window, 'speechSynthesis', { value: synth, configurable: true });
  window.SpeechSynthesisUtterance = class { constructor(text) { this.text = text; this.lang = ''; this.volume = 1; this.voice = null; } };
  window.__streams = [];
  const ES = window.EventSource;
  window.EventSource = class extends ES {
    constructor(url, ...rest) { super(url, ...rest); window.__streams.push(String(url)); }
  };
};

async function openPhone(ctx) {
  const page = await ctx.newPage();
  await page.addInitScript(instrument);
  await page.goto(server.base + '/');
  await until(() => page.locator('#state').textContent().then((t) => t === 'live'), 'the stream to open');
  return page;
}

const ids = (page) => page.$$eval('#list .s', (els) => els.map((e) => Number(e.id.slice(1))));
const line = (page, id, cls) => page.$eval(`#s${id} .${cls}`, (e) => e.textContent);

test('sentences show in id order, the translation large, and at most 60 stay', async () => {
  const ctx = await browser.newContext(view);
  const page = await openPhone(ctx);
  assert.equal(await page.textContent('#empty'), 'The English appears here as he speaks.');
  await page.click('#go-read');
  assert.equal(await page.$('#start'), null);
  // Korean spoken: English large, Korean under it. English spoken: the other way round.
  await server.cmd({ cmd: 'said', id: 5, english: false, heard: '안녕하세요', tr: 'Hello' });
  await server.cmd({ cmd: 'said', id: 7, english: true, heard: 'Grace to you', tr: '여러분에게 은혜가' });
  await server.cmd({ cmd: 'said', id: 6, english: false, heard: '감사합니다', tr: 'Thank you' });
  await until(async () => (await ids(page)).length === 3, 'three sentences');
  assert.deepEqual(await ids(page), [5, 6, 7]);
  assert.equal(await page.$('#empty'), null);
  assert.equal(await line(page, 5, 'en'), 'Hello');
  assert.equal(await line(page, 5, 'ko'), '안녕하세요');
  assert.equal(await line(page, 7, 'en'), '여러분에게 은혜가');
  assert.equal(await line(page, 7, 'ko'), 'Grace to you');
  // The heard line shows only with "한".
  assert.equal(await page.isVisible('#s5 .ko'), false);
  await page.click('#ko');
  assert.equal(await page.isVisible('#s5 .ko'), true);
  await screenshot(page, 'phone-captions');

  for (let id = 100; id <= 160; id++) await server.cmd({ cmd: 'said', id, english: false, heard: `문장 ${id}`, tr: `Sentence ${id}` });
  await until(async () => (await ids(page)).at(-1) === 160, 'sentence 160');
  let shown = await ids(page);
  assert.equal(shown.length, 60);
  assert.equal(shown[0], 101);
  // An id below every one shown goes in first and out again at once.
  await server.cmd({ cmd: 'said', id: 50, english: false, heard: 'x', tr: 'y' });
  await server.cmd({ cmd: 'said', id: 161, english: false, heard: 'x', tr: 'last' });
  await until(async () => (await ids(page)).at(-1) === 161, 'sentence 161');
  shown = await ids(page);
  assert.equal(shown.length, 60);
  assert.equal(shown[0], 102);
  assert.ok(!shown.includes(50));

  // Scrolled back: new sentences no longer pull the page down, and "↓ Live" brings it back.
  const atBottom = () => page.evaluate(() => innerHeight + scrollY >= document.documentElement.scrollHeight - 2);
  await until(atBottom, 'following the newest');
  assert.equal(await page.isVisible('#live'), false);
  await page.evaluate(() => window.scrollTo(0, 0));
  await until(() => page.isVisible('#live'), '"↓ Live" shown');
  assert.equal(await page.evaluate(() => document.body.classList.contains('scrolled')), false);
  await server.cmd({ cmd: 'said', id: 162, english: false, heard: 'x', tr: 'not followed' });
  await until(() => page.$('#s162'), 'sentence 162');
  assert.equal(await page.evaluate(() => window.scrollY), 0);
  await page.click('#live');
  await until(atBottom, 'back at the newest');
  assert.equal(await page.isVisible('#live'), false);
  await until(() => page.evaluate(() => document.body.classList.contains('scrolled')), 'the top bar');
  await ctx.close();
});

test('the translation being written and the finished one share a line; markup shows as text', async () => {
  const ctx = await browser.newContext(view);
  const page = await openPhone(ctx);
  await page.click('#go-read');
  await server.cmd({ cmd: 'writing', id: 300, english: false, text: 'In the beginning' });
  await until(() => page.$('#s300'), 'the written line');
  assert.equal(await line(page, 300, 'en'), 'In the beginning');
  assert.equal(await line(page, 300, 'ko'), '');
  const evil = '<b>bold</b><img src=x onerror="window.__hit=1">&amp;';
  await server.cmd({ cmd: 'writing', id: 300, english: true, text: evil });
  await until(async () => (await line(page, 300, 'en')) === evil, 'the Korean line being written');
  await server.cmd({ cmd: 'said', id: 300, english: false, heard: '<i>태초에</i>', tr: 'In the beginning God' });
  await until(async () => (await line(page, 300, 'en')) === 'In the beginning God', 'the finished line');
  assert.equal(await page.locator('#s300').count(), 1);
  assert.equal(await line(page, 300, 'ko'), '<i>태초에</i>');
  await server.cmd({ cmd: 'said', id: 301, english: true, heard: evil, tr: evil });
  await until(() => page.$('#s301'), 'the markup sentence');
  assert.equal(await line(page, 301, 'en'), evil);
  assert.equal(await page.$$eval('#list b, #list i, #list img', (e) => e.length), 0);
  assert.equal(await page.evaluate(() => window.__hit), undefined);
  await ctx.close();
});

test('text size and the heard line survive a reload, within their bounds', async () => {
  const ctx = await browser.newContext(view);
  const page = await openPhone(ctx);
  const fs = () => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--fs').trim());
  assert.equal(await fs(), '1.12em');
  await page.click('#go-read');
  await page.click('#bigger');
  await page.click('#bigger');
  await page.click('#ko');
  assert.equal(await fs(), '1.42em');
  await page.reload();
  await until(() => page.locator('#state').textContent().then((t) => t === 'live'), 'the stream after reload');
  assert.equal(await fs(), '1.42em');
  assert.equal(await page.evaluate(() => document.body.classList.contains('ko')), true);
  await page.click('#go-read');
  for (let i = 0; i < 20; i++) await page.click('#bigger');
  assert.equal(await fs(), '2.6em');
  for (let i = 0; i < 20; i++) await page.click('#smaller');
  assert.equal(await fs(), '0.9em');
  await page.click('#ko');
  await page.reload();
  assert.equal(await page.evaluate(() => document.body.classList.contains('ko')), false);
  assert.equal(await fs(), '0.9em');
  await ctx.close();
});

test('Listen asks for sound, plays chunks back to back and cuts a backlog over 8 s', async () => {
  const ctx = await browser.newContext(view);
  const page = await openPhone(ctx);
  await screenshot(page, 'phone-start');
  assert.equal((await server.cmd({ cmd: 'state' })).voice_listeners, 0);
  // Sound before Listen is dropped.
  await server.cmd({ cmd: 'sound', id: 1, count: 2400 });
  await page.click('#go-listen');
  await until(() => page.locator('#state').textContent().then((t) => t === 'live · listening'), 'listening');
  assert.equal(await page.textContent('#listen-text'), 'Stop voice');
  assert.equal(await page.getAttribute('#listen', 'class'), 'on');
  await until(async () => (await server.cmd({ cmd: 'state' })).voice_listeners === 1, 'a stream with audio=1');
  assert.equal(await page.evaluate(() => window.__starts.length), 0);

  // One-second chunks, so that a page slowed by a busy machine still handles each before the last ends.
  await server.cmd({ cmd: 'sound', id: 1, count: 24000, times: 3 });
  await until(() => page.evaluate(() => window.__starts.length === 3), 'three chunks');
  const s = await page.evaluate(() => window.__starts);
  // 80 ms ahead of the clock as the page read it (the clock may move on before start() records it).
  assert.ok(s[0].when >= s[0].now + 0.04 && s[0].when <= s[0].now + 0.08 + 1e-9, 'the first chunk starts 80 ms ahead');
  for (const c of s) {
    assert.equal(c.rate, 24000);
    assert.ok(Math.abs(c.duration - 1) < 1e-9);
  }
  assert.ok(Math.abs(s[1].when - (s[0].when + 1)) < 1e-6, 'back to back');
  assert.ok(Math.abs(s[2].when - (s[1].when + 1)) < 1e-6, 'back to back');

  // 12 s more at once: whatever would start more than 8 s ahead is dropped.
  await page.evaluate(() => (window.__starts = []));
  await server.cmd({ cmd: 'sound', id: 2, count: 24000, times: 12 });
  await until(() => page.evaluate(() => window.__starts.length >= 4), 'the backlog');
  await page.waitForTimeout(500);
  const b = await page.evaluate(() => window.__starts);
  assert.ok(b.length >= 4 && b.length < 12, `kept ${b.length} of 12 one-second chunks`);
  for (const c of b) assert.ok(c.when - c.now <= 8 + 1e-6);
  for (let i = 1; i < b.length; i++) assert.ok(Math.abs(b[i].when - (b[i - 1].when + 1)) < 1e-6, 'back to back');

  assert.deepEqual(await page.evaluate(() => window.__streams), ['/events', '/events?audio=1']);
  await page.click('#listen');
  await until(() => page.locator('#state').textContent().then((t) => t === 'live'), 'reading only');
  assert.equal(await page.textContent('#listen-text'), 'Listen');
  assert.deepEqual(await page.evaluate(() => window.__streams), ['/events', '/events?audio=1', '/events']);
  assert.ok((await page.evaluate(() => window.__spoken)).some((u) => u.cancel), 'speech cancelled');
  await ctx.close();
});

test("the phone's Korean voice reads only new Korean translations, at most three waiting", async () => {
  const ctx = await browser.newContext(view);
  const page = await openPhone(ctx);
  await page.click('#go-read');
  for (let id = 400; id < 410; id++) await server.cmd({ cmd: 'said', id, english: true, heard: `said ${id}`, tr: `번역 ${id}` });
  await until(async () => (await ids(page)).includes(409), 'ten sentences');
  await page.click('#listen');
  await until(() => page.locator('#state').textContent().then((t) => t === 'live · listening'), 'listening');
  // The reconnect replays the history: none of it is read.
  await page.waitForTimeout(300);
  const words = () => page.evaluate(() => window.__spoken.filter((u) => u.text && u.text.trim()));
  assert.deepEqual(await words(), []);
  // The tap spoke one silent blank, which lets the page speak later.
  assert.deepEqual(await page.evaluate(() => window.__spoken.filter((u) => u.text === ' ').map((u) => u.volume)), [0]);
  // Korean heard: the English translation is the PC's voice, not the phone's.
  await server.cmd({ cmd: 'said', id: 410, english: false, heard: '한국어', tr: 'English' });
  for (let id = 411; id < 415; id++) await server.cmd({ cmd: 'said', id, english: true, heard: `said ${id}`, tr: `번역 ${id}` });
  await until(async () => (await ids(page)).includes(414), 'new sentences');
  await page.waitForTimeout(200);
  const spoken = await words();
  assert.deepEqual(spoken.map((u) => u.text), ['번역 411', '번역 412', '번역 413']);
  for (const u of spoken) {
    assert.equal(u.lang, 'ko-KR');
    assert.equal(u.voice, 'Korean');
  }
  await ctx.close();
});

test('the page reconnects after the server restarts', async () => {
  const ctx = await browser.newContext(view);
  const page = await openPhone(ctx);
  await page.click('#go-read');
  assert.equal(await page.getAttribute('#dot', 'class'), 'dot on');
  await server.cmd({ cmd: 'down' });
  await until(() => page.locator('#state').textContent().then((t) => t === 'reconnecting…'), 'reconnecting');
  assert.equal(await page.getAttribute('#dot', 'class'), 'dot');
  await page.evaluate(() => window.scrollTo(0, 0));
  await screenshot(page, 'phone-reconnecting');
  await server.cmd({ cmd: 'up' });
  await until(() => page.locator('#state').textContent().then((t) => t === 'live'), 'live again');
  await server.cmd({ cmd: 'said', id: 500, english: false, heard: '다시', tr: 'Again' });
  await until(() => page.$('#s500'), 'a sentence after the restart');
  assert.equal(await line(page, 500, 'en'), 'Again');
  await ctx.close();
});

test('without a wake lock the page keeps the screen on with a silent inline video', async () => {
  const ctx = await browser.newContext(view);
  const page = await ctx.newPage();
  await page.addInitScript(() => {
    Object.defineProperty(Navigator.prototype, 'wakeLock', { get: () => undefined, configurable: true });
  });
  await page.goto(server.base + '/');
  assert.equal(await page.$('video'), null);
  await page.click('#go-read');
  const v = await until(() => page.$('video'), 'the video');
  const info = await v.evaluate((e) => ({ title: e.title, inline: e.playsInline, src: e.src.slice(0, 22), opacity: getComputedStyle(e).opacity, events: getComputedStyle(e).pointerEvents, w: e.getBoundingClientRect().width, bytes: atob(e.src.split(',')[1]).length }));
  assert.deepEqual(info, { title: 'Morvel', inline: true, src: 'data:video/mp4;base64,', opacity: '0.01', events: 'none', w: 1, bytes: info.bytes });
  assert.ok(info.bytes < 3072, `${info.bytes} bytes`);
  await page.click('#listen');
  assert.equal(await page.$$eval('video', (v) => v.length), 1);
  await ctx.close();
});
