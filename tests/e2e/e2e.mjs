// End to end: the real morvel program replays a spoken Korean WAV with the maker's tiny models, speaking
// with the Sirel voice engine (MORVEL_E2E_VOICE=old: Orsek's own voice), on a port of its own, in folders
// of its own. A listener like a phone that plays
// sound reads "/events?audio=1" and checks the events' order and wire format; the transcript, the room
// screen in headless Chromium and the exit on SIGTERM are checked too.
//
// MORVEL_E2E_WINE (scripts/wine-run): MORVEL_BIN is the Windows program, run under Wine with Windows
// paths (Z: is the Linux root); Ctrl-C (SIGINT, which Wine turns into the console's Ctrl-C) ends it.
// MORVEL_E2E_DOCUMENTS=1 (under Wine): a Korean user's run instead of a replay. The Wine prefix (its own,
// MORVEL_WINEPREFIX) has its Documents folder moved to a folder with Korean letters; the program runs
// without --wav and --transcripts, hears the talk as a browser's microphone sends it ("/mic"), and must
// write its transcript in Documents\Morvel.
//
// Environment: MORVEL_BIN (the program), MORVEL_MAKER (morvel-make-models), MORVEL_SOURCE_DIR;
// MORVEL_E2E_DUMP_DOM=1 reads the page with chromium --dump-dom even when playwright-core is there,
// MORVEL_E2E_KEEP=1 keeps the temporary folder.
// Exit codes: 0 passed, 1 failed, 77 skipped (no program built yet, or nothing to run it with).
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createConnection } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { wav16 } from '../support/wav.mjs';

const SKIP = 77;
const LEAD_S = 1.0;          // quiet before the first sentence of the WAV
const WAIT_EVENTS_S = 240;   // how long the events may take on a busy machine
const t0 = Date.now();
const since = () => ((Date.now() - t0) / 1000).toFixed(1).padStart(6);
const say = (...a) => console.log(`[${since()} s]`, ...a);

const failures = [];
function check(ok, what) {
  if (!ok) {
    failures.push(what);
    say('FAIL:', what);
  }
  return ok;
}

const bin = process.env.MORVEL_BIN || '';
const oldVoice = process.env.MORVEL_E2E_VOICE === 'old';
const withGemma = process.env.MORVEL_E2E_GEMMA === '1';  // translations come from a synthetic Gemma
const withWhisper = process.env.MORVEL_E2E_WHISPER === '1';  // a synthetic Whisper hears
const maker = process.env.MORVEL_MAKER || '';
const wine = process.env.MORVEL_E2E_WINE || '';
const documentsRun = wine !== '' && process.env.MORVEL_E2E_DOCUMENTS === '1';
// A path as the program sees it: the Linux path itself, or under Wine the same file on drive Z:.
const their = (p) => (wine ? 'Z:' + p.replace(/\//g, '\\') : p);
const source = process.env.MORVEL_SOURCE_DIR || fileURLToPath(new URL('../..', import.meta.url));
if (!bin || !existsSync(bin)) {
  console.log(`SKIP: the morvel program is not built (${bin || 'MORVEL_BIN not set'})`);
  process.exit(SKIP);
}
if (!maker || !existsSync(maker)) {
  console.log(`SKIP: morvel-make-models is not built (${maker || 'MORVEL_MAKER not set'})`);
  process.exit(SKIP);
}

const root = mkdtempSync(join(tmpdir(), 'morvel-e2e-'));
const keep = process.env.MORVEL_E2E_KEEP === '1';
const dirs = {};
for (const d of ['work', 'home', 'config', 'state', 'data', 'run', 'tmp', 'transcripts']) {
  dirs[d] = join(root, d);
  mkdirSync(dirs[d], { recursive: true, mode: 0o700 });
}
if (documentsRun) {
  dirs.documents = join(root, '\ubb38\uc11c \ud3f4\ub354');  // 문서 폴더: made by the program itself
  dirs.transcripts = join(dirs.documents, 'Morvel');
}

let child = null;
let browser = null;
let sse = null;
async function cleanup() {
  try { if (sse) sse.destroy(); } catch {}
  try { if (browser) await browser.close(); } catch {}
  if (child && child.exitCode === null && child.signalCode === null) {
    try { child.kill('SIGKILL'); } catch {}
  }
  if (!keep) rmSync(root, { recursive: true, force: true });
  else say('kept', root);
}

function run(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', ...opts });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')}: ${r.error || r.stderr || r.status}`);
  return r.stdout;
}
const have = (cmd) => spawnSync('sh', ['-c', `command -v ${cmd}`]).status === 0;

// ---- models and sound -------------------------------------------------------------------------------
function makeModels() {
  const w = (name) => their(join(dirs.work, name));
  // The maker of the same build: under Wine the Windows one.
  const mk = (args) => (wine ? run(wine, [maker, ...args], { cwd: dirs.work }) : run(maker, args));
  mk(['orsek', w('orsek.gguf'), '--size', 'tiny', '--seed', '7']);
  mk(['orsek-mm', w('orsek-mm.gguf'), '--size', 'tiny', '--seed', '7', 'ears.out=256']);
  mk(['vad-loudness', w('silero_vad.safetensors')]);
  if (!oldVoice) mk(['sirel', w('sirel'), '--size', 'tiny', '--seed', '7', 'voice=orlend']);
  if (withGemma) mk(['gemma', w('gemma.gguf'), '--size', 'tiny', '--seed', '7', 'plain=1']);
  if (withWhisper) mk(['whisper', w('whisper.bin'), '--size', 'tiny', '--seed', '7']);
}

// Spoken Korean (espeak-ng, resampled with sox), each sentence with quiet around it; without those
// tools, voiced-sounding bursts of the same rhythm.
function makeWav() {
  const out = join(dirs.work, 'talk.wav');
  const sentences = ['안녕하세요. 오늘 회의를 시작하겠습니다.', '모두 와 주셔서 정말 감사합니다.', '질문이 있으시면 물어보세요.'];
  if (have('espeak-ng') && have('sox')) {
    const parts = [];
    sentences.forEach((s, i) => {
      const raw = join(dirs.tmp, `raw${i}.wav`);
      const part = join(dirs.tmp, `s${i}.wav`);
      run('espeak-ng', ['-v', 'ko', '-s', '150', '-w', raw, s]);
      run('sox', [raw, '-r', '16000', '-c', '1', '-b', '16', part, 'pad', String(LEAD_S), '1.5']);
      parts.push(part);
    });
    run('sox', [...parts, out]);
    return { path: out, kind: 'espeak-ng' };
  }
  const rate = 16000;
  const s = [];
  let seed = 1;
  const rnd = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff) * 2 - 1;
  for (let k = 0; k < 3; k++) {
    for (let i = 0; i < LEAD_S * rate; i++) s.push(0.001 * rnd());
    for (let i = 0; i < 3 * rate; i++) {
      const t = i / rate;
      const env = 0.5 + 0.5 * Math.sin(2 * Math.PI * 4 * t);
      s.push(0.3 * env * (Math.sin(2 * Math.PI * 140 * t) + 0.5 * Math.sin(2 * Math.PI * 700 * t) + 0.1 * rnd()));
    }
    for (let i = 0; i < 1.5 * rate; i++) s.push(0.001 * rnd());
  }
  writeFileSync(out, wav16(s, rate));
  return { path: out, kind: 'synthetic bursts (no espeak-ng/sox)' };
}

// ---- the program ------------------------------------------------------------------------------------
function startProgram(wav) {
  const env = {
    PATH: process.env.PATH || '/usr/bin:/bin',
    HOME: dirs.home,
    XDG_CONFIG_HOME: dirs.config,
    XDG_STATE_HOME: dirs.state,
    XDG_DATA_HOME: dirs.data,
    XDG_RUNTIME_DIR: dirs.run,
    TMPDIR: dirs.tmp,
    LANG: 'C.UTF-8',
  };
  if (wine) {
    for (const v of ['MORVEL_BUILD_DIR', 'MORVEL_WINEPREFIX', 'DISPLAY']) if (process.env[v]) env[v] = process.env[v];
    env.ProgramData = their(dirs.data);  // the update folder: the test's own
  }
  const args = ['--model', their(join(dirs.work, 'orsek.gguf')), '--mm', their(join(dirs.work, 'orsek-mm.gguf')),
    '--vad', their(join(dirs.work, 'silero_vad.safetensors')), ...(wav ? ['--wav', their(wav)] : []),
    ...(oldVoice ? ['--old-voice'] : ['--voice-dir', their(join(dirs.work, 'sirel'))]),
    ...(withGemma ? ['--gemma', their(join(dirs.work, 'gemma.gguf'))] : []),
    ...(withWhisper ? ['--whisper', their(join(dirs.work, 'whisper.bin'))] : []), '--port', '0',
    '--threads', '2', ...(wav ? ['--transcripts', their(dirs.transcripts)] : []), '--no-browser'];
  say('starting', wine, bin, args.join(' '));
  const c = wine ? spawn(wine, [bin, ...args], { cwd: dirs.work, env, stdio: ['ignore', 'pipe', 'pipe'] })
    : spawn(bin, args, { cwd: dirs.work, env, stdio: ['ignore', 'pipe', 'pipe'] });
  c.out = '';
  c.err = '';
  // A Windows program's text output ends its lines with CR LF.
  c.stdout.on('data', (d) => { c.out = (c.out + d.toString('utf8')).replace(/\r\n/g, '\n'); });
  c.stderr.on('data', (d) => { c.err += d.toString('utf8'); });
  c.exited = new Promise((resolve) => c.on('exit', (code, signal) => resolve({ code, signal })));
  return c;
}

async function waitFor(fn, seconds, what) {
  const end = Date.now() + seconds * 1000;
  while (Date.now() < end) {
    const v = fn();
    if (v) return v;
    if (child && child.exitCode !== null) throw new Error(`morvel ended (${child.exitCode}) while waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`no ${what} within ${seconds} s`);
}

// ---- the event stream, read byte for byte -----------------------------------------------------------
const HEADER = 'HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n' +
  'Connection: keep-alive\r\nX-Accel-Buffering: no\r\n\r\nretry: 1000\n\n';

function listen(port) {
  const st = { raw: Buffer.alloc(0), headerOk: null, events: [], bad: [], comments: 0, closed: false };
  const sock = createConnection({ host: '127.0.0.1', port });
  sock.on('connect', () => sock.write(`GET /events?audio=1 HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`));
  sock.on('data', (d) => {
    st.raw = Buffer.concat([st.raw, d]);
    if (st.headerOk === null) {
      const h = Buffer.from(HEADER, 'latin1');
      if (st.raw.length < h.length) return;
      st.headerOk = st.raw.subarray(0, h.length).equals(h);
      if (!st.headerOk) st.headerText = st.raw.subarray(0, h.length).toString('latin1');
      st.raw = st.raw.subarray(h.length);
    }
    for (;;) {
      const end = st.raw.indexOf('\n\n');
      if (end < 0) break;
      const block = st.raw.subarray(0, end).toString('utf8');
      st.raw = st.raw.subarray(end + 2);
      if (block.startsWith(':')) {
        st.comments++;
        continue;
      }
      const m = /^event: ([a-z]+)\ndata: ([^\n]*)$/.exec(block);
      if (!m) {
        st.bad.push(block.slice(0, 200));
        continue;
      }
      st.events.push({ name: m[1], data: m[2], at: Date.now() });
    }
  });
  sock.on('close', () => { st.closed = true; });
  sock.on('error', () => { st.closed = true; });
  st.sock = sock;
  return st;
}

// The wire format of each event: keys in this order, no blanks, texts in the server's JSON escaping.
const STR = '"(?:[^"\\\\\\u0000-\\u001f]|\\\\["\\\\/bfnrt]|\\\\u[0-9a-f]{4})*"';
const ID = '(0|[1-9][0-9]*)';
const FORMAT = {
  ko: new RegExp(`^\\{"ko":(${STR})\\}$`),                                   // Korean is heard
  w: new RegExp(`^\\{"id":${ID},"en":(${STR})\\}$`),
  en: new RegExp(`^\\{"id":${ID},"ko":(${STR}),"en":(${STR}),"from":"ko"\\}$`),
  sp: /^\{"id":(0|[1-9][0-9]*),"d":"([A-Za-z0-9+/]*={0,2})"\}$/,
};

function decode(ev) {
  const m = FORMAT[ev.name] && FORMAT[ev.name].exec(ev.data);
  if (!m) return null;
  switch (ev.name) {
    case 'ko': return { text: JSON.parse(m[1]) };
    case 'w': return { id: Number(m[1]), text: JSON.parse(m[2]) };
    case 'en': return { id: Number(m[1]), ko: JSON.parse(m[2]), en: JSON.parse(m[3]) };
    case 'sp': return { id: Number(m[1]), b64: m[2] };
  }
  return null;
}

// Checks order and format of everything received; returns the decoded events.
function checkEvents(st) {
  check(st.headerOk === true, `event-stream header is byte for byte the expected one (got ${JSON.stringify(st.headerText)})`);
  check(st.bad.length === 0, `every block is "event: NAME\\ndata: JSON" (bad: ${JSON.stringify(st.bad.slice(0, 3))})`);
  const out = [];
  for (const ev of st.events) {
    const d = decode(ev);
    if (!check(d !== null, `${ev.name} event in its wire format: ${ev.data.slice(0, 160)}`)) continue;
    out.push({ name: ev.name, at: ev.at, ...d });
  }
  const firstOf = (n) => out.findIndex((e) => e.name === n);
  const iKo = firstOf('ko'), iW = firstOf('w'), iEn = firstOf('en'), iSp = firstOf('sp');
  check(iKo >= 0, 'a heard piece ("ko") arrived');
  check(iW >= 0, 'a translation in progress ("w") arrived');
  check(iEn >= 0, 'a said sentence ("en") arrived');
  check(iSp >= 0, 'spoken sound ("sp") arrived');
  if (iKo >= 0 && iW >= 0) check(iKo < iW, 'the first heard piece comes before the first translation in progress');
  if (iKo >= 0 && iEn >= 0) check(iKo < iEn, 'the first heard piece comes before the first said sentence');

  const said = new Map();      // id -> index of its "en"
  const written = new Map();   // id -> index of its first "w"
  let lastSaid = -1;
  out.forEach((e, i) => {
    if (e.name === 'ko') check(e.text.length > 0, 'a heard piece is never empty');
    if (e.name === 'w') {
      check(!said.has(e.id), `no translation in progress for ${e.id} after it was said`);
      if (!written.has(e.id)) written.set(e.id, i);
    }
    if (e.name === 'en') {
      check(e.id > lastSaid, `said sentences rise in id (${e.id} after ${lastSaid})`);
      lastSaid = e.id;
      check(!said.has(e.id), `sentence ${e.id} is said once`);
      said.set(e.id, i);
      check(e.ko.length > 0, `sentence ${e.id} has its heard Korean`);
    }
    if (e.name === 'sp') {
      check(said.has(e.id), `sound for ${e.id} comes after the sentence was said`);
      check(e.b64.length % 4 === 0, 'sound is whole base64');
      const bytes = Buffer.from(e.b64, 'base64');
      check(bytes.length % 2 === 0, 'sound is 16-bit samples');
      for (let k = 0; k + 1 < bytes.length; k += 2) {
        if (bytes.readInt16LE(k) === -32768) {
          check(false, 'no sample is -32768');
          break;
        }
      }
    }
  });
  return out;
}

// ---- the transcript ---------------------------------------------------------------------------------
function checkTranscript(firstSaid) {
  const files = readdirSync(dirs.transcripts);
  if (!check(files.length === 1, `one transcript file (found ${JSON.stringify(files)})`)) return;
  const name = files[0];
  check(/^\d{4}-\d{2}-\d{2} \d{2}\.\d{2}\.txt$/.test(name), `transcript named by date and time (${name})`);
  const bytes = readFileSync(join(dirs.transcripts, name));
  check(bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf, 'transcript starts with a byte-order mark');
  const text = bytes.subarray(3).toString('utf8');
  check(/^\d{2}:\d{2}:\d{2}\r\n/.test(text), 'transcript entry starts with its time');
  if (firstSaid) {
    const entry = `\r\n${firstSaid.ko}\r\n${firstSaid.en}\r\n\r\n`;
    check(text.includes(entry), `transcript holds the first said pair, heard text first (${JSON.stringify(entry).slice(0, 200)})`);
  }
}

// ---- the room screen in headless Chromium -----------------------------------------------------------
const CHROME_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
const chromiumPath = process.env.MORVEL_CHROMIUM || '/usr/bin/chromium';

// Chromium starts before the program, so that its start-up does not count in the time to the first
// caption; the page opens as soon as the program's banner is out.
async function launchBrowser() {
  const pw = join(source, 'tests', 'web', 'node_modules', 'playwright-core', 'index.mjs');
  if (!existsSync(pw) || process.env.MORVEL_E2E_DUMP_DOM === '1') return null;
  const { chromium } = await import(pathToFileURL(pw).href);
  browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    chromiumSandbox: false,
    args: CHROME_ARGS.filter((a) => a !== '--headless'),
  });
  return browser.newPage();
}

async function openScreen(page, port) {
  await page.goto(`http://127.0.0.1:${port}/screen`);
  const seen = page.waitForFunction(() => {
    const b = document.querySelector('#caps .c .big');
    return b && b.textContent.length > 0;
  }, null, { timeout: WAIT_EVENTS_S * 1000, polling: 50 }).then(() => Date.now());
  seen.catch(() => {});
  return { page, seen };
}

async function captionsOnPage(screen, said) {
  const want = { id: said.id, big: said.en, small: said.ko };
  if (screen) {
    await screen.page.waitForFunction((w) => {
      const el = document.getElementById('c' + w.id);
      return el && el.querySelector('.big').textContent === w.big && el.querySelector('.small').textContent === w.small;
    }, want, { timeout: 20000, polling: 100 }).then(
      () => {},
      async () => {
        const html = await screen.page.evaluate(() => document.getElementById('caps').outerHTML).catch(() => '?');
        check(false, `room screen shows sentence ${said.id} (English big, Korean small); #caps: ${html.slice(0, 300)}`);
      });
    // During a replay the captions show without any click, and no microphone Start is offered.
    const look = await screen.page.evaluate(() => {
      const shown = (el) => !!el && getComputedStyle(el).display !== 'none' && el.getClientRects().length > 0;
      return { caps: shown(document.getElementById('caps')), welcome: shown(document.getElementById('welcome')),
        start: shown(document.getElementById('main')) };
    }).catch((e) => ({ error: e.message }));
    check(look.caps === true && look.welcome === false, `room screen shows the captions during a replay: ${JSON.stringify(look)}`);
    check(look.start === false, `room screen offers no microphone Start during a replay: ${JSON.stringify(look)}`);
    return;
  }
  // No playwright-core: the page's DOM after the history of said sentences has been replayed to it.
  // A dump is taken a fixed time after the page loads; on a busy machine the page may not have read the
  // history by then, so dump again until the caption is there or a minute has passed.
  const until = Date.now() + 60000;
  let dom = '';
  let at = -1;
  for (let n = 0; at < 0 && (n === 0 || Date.now() < until); n++) {
    const udd = mkdtempSync(join(dirs.tmp, 'chromium-'));
    const r = spawnSync(chromiumPath, [...CHROME_ARGS, `--user-data-dir=${udd}`, '--timeout=5000',
      '--dump-dom', `http://127.0.0.1:${child.port}/screen`], { encoding: 'utf8', timeout: 60000 });
    dom = r.stdout || '';
    at = dom.indexOf(`id="c${said.id}"`);
    // The dumped page said goodbye as it closed; with no phone listening that ends the program three
    // seconds later. Ask for the state as an open room screen does, so the program stays for the next dump.
    if (at < 0) await fetch(`http://127.0.0.1:${child.port}/api/state?w=1`).catch(() => {});
  }
  const esc = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/\u00a0/g, '&nbsp;');
  check(at >= 0, `room screen (dump-dom) has the caption of sentence ${said.id}`);
  if (at >= 0) {
    const part = dom.slice(at, at + 20000);
    check(part.includes(`<div class="big">${esc(said.en)}</div>`), 'dumped caption shows the English big');
    check(part.includes(`<div class="small">${esc(said.ko)}</div>`), 'dumped caption shows the Korean small');
  }
}

// ---- a Korean user's run under Wine: Documents\문서 폴더, no --wav -------------------------------------
// The talk goes in as a browser's microphone sends it: 16-bit samples posted to "/mic", a quarter of a
// second at a time at the pace of speech, then quiet until the transcript is there.
function sendTalk(port, wavPath, done) {
  const bytes = readFileSync(wavPath);
  const data = bytes.indexOf('data', 12, 'latin1');
  const rate = bytes.readUInt32LE(24);
  const pcm = bytes.subarray(data + 8, data + 8 + bytes.readUInt32LE(data + 4));
  const step = Math.round(rate / 4) * 2;
  const quiet = Buffer.alloc(step);
  let at = 0;
  const post = (body) => fetch(`http://127.0.0.1:${port}/mic?rate=${rate}`, { method: 'POST', body })
    .then((r) => check(r.status === 200, `/mic takes the sound (${r.status})`)).catch(() => {});
  return (async () => {
    for (let next = Date.now(); !done(); next += 250) {
      await post(at < pcm.length ? pcm.subarray(at, at + step) : quiet);
      at += step;
      await new Promise((r) => setTimeout(r, Math.max(0, next + 250 - Date.now())));
    }
  })();
}

async function documentsMain() {
  makeModels();
  const wav = makeWav();
  const personal = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders';
  run(wine, ['reg', 'add', personal, '/v', 'Personal', '/t', 'REG_EXPAND_SZ', '/d', their(dirs.documents), '/f']);
  say('Documents moved to', their(dirs.documents), '; talk from', wav.kind);
  child = startProgram(null);
  const port = await waitFor(() => {
    const m = /Morvel is running\.\n {2}This computer: http:\/\/localhost:(\d+)\/screen\n/.exec(child.out);
    return m ? Number(m[1]) : 0;
  }, 180, 'banner');
  child.port = port;
  say('running on port', port);
  check(child.out.includes(`  Transcripts: ${their(dirs.transcripts)}\n`),
    `banner names Documents\\Morvel (${their(dirs.transcripts)}): ${child.out.slice(0, 1500)}`);
  sse = listen(port);
  let heard = false;
  const talking = sendTalk(port, wav.path, () => heard || child.exitCode !== null);
  try {
    await waitFor(() => sse.events.some((e) => e.name === 'en') && existsSync(dirs.transcripts) &&
      readdirSync(dirs.transcripts).length > 0, WAIT_EVENTS_S, 'a said sentence and its transcript in Documents\\Morvel');
  } finally {
    heard = true;
    await talking;
  }
  await new Promise((r) => setTimeout(r, 300));
  const firstSaid = sse.events.filter((e) => e.name === 'en').map(decode).find((e) => e);
  checkTranscript(firstSaid);
  child.kill('SIGINT');
  const end = await Promise.race([child.exited, new Promise((r) => setTimeout(() => r(null), 60000))]);
  check(end !== null && end.code === 0, `Ctrl-C ends morvel with code 0 (${JSON.stringify(end)})`);
}

// ---- the run ----------------------------------------------------------------------------------------
async function main() {
  if (documentsRun) return documentsMain();
  makeModels();
  const wav = makeWav();
  say('models written; WAV from', wav.kind, oldVoice ? "; Orsek's own voice speaks" : '; Sirel speaks',
    withGemma ? '; Gemma translates' : '', withWhisper ? '; Whisper hears' : '');
  let page = null;
  try {
    page = await launchBrowser();
  } catch (e) {
    check(false, `headless Chromium starts: ${e.message}`);
  }

  child = startProgram(wav.path);
  const port = await waitFor(() => {
    const m = /Morvel is running\.\n {2}This computer: http:\/\/localhost:(\d+)\/screen\n/.exec(child.out);
    return m && child.out.includes("Press Ctrl-C to stop Morvel.\n") ? Number(m[1]) : 0;
  }, 120, 'banner');
  child.port = port;
  const bannerAt = Date.now();
  say('running on port', port);
  check(child.out.includes('Playing '), 'the WAV replay started');
  check(!child.out.includes('No speech detector'), 'the speech detector loaded');
  if (withGemma) check(child.out.includes('Gemma translates ('), `Gemma translates: ${child.out.slice(0, 600)}`);
  if (withWhisper) check(/Whisper listens \(.*whisper\.bin, our own, \d+ threads\)/.test(child.out), `Whisper listens: ${child.out.slice(0, 600)}`);
  check(child.out.includes(`  Transcripts: ${their(dirs.transcripts)}\n`), 'banner names the transcripts folder');

  sse = listen(port);
  let screen = null;
  if (page) {
    try {
      screen = await openScreen(page, port);
    } catch (e) {
      check(false, `headless Chromium opens the room screen: ${e.message}`);
    }
  }
  say(screen ? 'room screen open in headless Chromium (playwright-core)' : 'room screen will be read with --dump-dom');

  // Everything the listener must see: a heard piece, writing, a said sentence and its sound.
  await waitFor(() => {
    const names = new Set(sse.events.map((e) => e.name));
    const saidIds = new Set(sse.events.filter((e) => e.name === 'en').map((e) => (decode(e) || {}).id));
    const soundAfter = sse.events.some((e) => e.name === 'sp' && saidIds.has((decode(e) || {}).id));
    return names.has('ko') && names.has('w') && names.has('en') && soundAfter && readdirSync(dirs.transcripts).length > 0;
  }, WAIT_EVENTS_S, 'heard piece, translation, said sentence, sound and transcript');
  await new Promise((r) => setTimeout(r, 300));

  const evs = checkEvents(sse);
  const firstSaid = evs.find((e) => e.name === 'en');
  const lastSaid = [...evs].reverse().find((e) => e.name === 'en');
  checkTranscript(firstSaid);
  if (lastSaid) await captionsOnPage(screen, lastSaid);

  const speechAt = bannerAt + LEAD_S * 1000;
  const firstAt = (n) => {
    const e = evs.find((x) => x.name === n);
    return e ? ((e.at - speechAt) / 1000).toFixed(2) : 'none';
  };
  const counts = {};
  for (const e of evs) counts[e.name] = (counts[e.name] || 0) + 1;
  say('events:', JSON.stringify(counts), 'first said:', JSON.stringify(firstSaid).slice(0, 200));
  let caption = 'none';
  if (screen) {
    const at = await Promise.race([screen.seen, new Promise((r) => setTimeout(() => r(null), 1000))]);
    if (at) caption = ((at - speechAt) / 1000).toFixed(2);
  }

  // SIGTERM (under Wine the console's Ctrl-C) while the room screen and the listener are still connected.
  const stop = wine ? 'SIGINT' : 'SIGTERM';
  child.kill(stop);
  const end = await Promise.race([child.exited, new Promise((r) => setTimeout(() => r(null), 60000))]);
  check(end !== null, `morvel ends within 60 s of ${stop}`);
  if (end) check(end.code === 0 && end.signal === null, `${stop} ends morvel with code 0 (code ${end.code}, signal ${end.signal})`);
  // A room screen that goes away says goodbye, and the program then stops by itself after 3 s: make sure
  // it was the signal that ended it here.
  check(!child.out.includes("Morvel's window closed: stopping"), 'morvel was still running when SIGTERM came');

  console.log(`e2e_first_heard_s ${firstAt('ko')}`);
  console.log(`e2e_first_writing_s ${firstAt('w')}`);
  console.log(`e2e_first_said_s ${firstAt('en')}`);
  console.log(`e2e_first_caption_s ${caption}`);
}

let code = 0;
try {
  await main();
} catch (e) {
  failures.push(e.message);
  say('FAIL:', e.message);
}
if (failures.length > 0) {
  code = 1;
  if (child) {
    console.log('---- morvel stdout (last 6000 bytes) ----\n' + child.out.slice(-6000));
    console.log('---- morvel stderr (last 3000 bytes) ----\n' + child.err.slice(-3000));
  }
  console.log(`${failures.length} check(s) failed`);
} else {
  console.log('e2e: all checks passed');
}
await cleanup();
process.exit(code);
