// What every browser test shares: the test server program (the real handlers over a stand-in
// interpreter, worked through JSON commands on its standard input) and headless Debian chromium driven
// by playwright-core.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { wav16 } from '../support/wav.mjs';

export const artifacts = process.env.MORVEL_WEB_ARTIFACTS || join(process.cwd(), 'web-artifacts');
mkdirSync(artifacts, { recursive: true });

// The test server: start({loading, replay}) gives {port, base, cmd(obj) -> reply, stop()}.
export async function startServer({ loading = false, replay = false } = {}) {
  const bin = process.env.MORVEL_WEB_TEST_SERVER;
  if (!bin) throw new Error('MORVEL_WEB_TEST_SERVER is not set');
  const dir = mkdtempSync(join(tmpdir(), 'morvel-web-'));
  const args = ['--dir', dir];
  if (loading) args.push('--loading');
  if (replay) args.push('--replay');
  const child = spawn(bin, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (l) => {
    const w = waiting.shift();
    if (w) w(JSON.parse(l));
  });
  const next = () => new Promise((resolve) => waiting.push(resolve));
  const first = await next();
  // Commands are answered in order, one line each.
  let chain = Promise.resolve();
  const cmd = (obj) => {
    const p = chain.then(() => {
      const answer = next();
      child.stdin.write(JSON.stringify(obj) + '\n');
      return answer;
    });
    chain = p.catch(() => {});
    return p;
  };
  const stop = async () => {
    await cmd({ cmd: 'quit' });
    await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.on('exit', resolve)));
    rmSync(dir, { recursive: true, force: true });
  };
  return { port: first.port, base: `http://127.0.0.1:${first.port}`, cmd, stop };
}

// A mono 16-bit WAV of a sine, for Chromium's fake capture device.
export function sineWav(path, { rate = 48000, freq = 440, seconds = 4, amp = 0.5 } = {}) {
  const samples = Float64Array.from({ length: rate * seconds }, (_, i) => amp * Math.sin((2 * Math.PI * freq * i) / rate));
  writeFileSync(path, wav16(samples, rate));
  return path;
}

// Headless chromium. Playwright gives every launch a fresh temporary --user-data-dir.
export async function startBrowser({ extraArgs = [] } = {}) {
  return chromium.launch({
    executablePath: process.env.MORVEL_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    chromiumSandbox: false,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--autoplay-policy=no-user-gesture-required',
      // Another name for this computer, as a phone or a rebound DNS name would use it.
      '--host-resolver-rules=MAP morvel.test 127.0.0.1',
      ...extraArgs,
    ],
  });
}

export const fakeMicArgs = (wav) => [
  '--use-fake-ui-for-media-stream',
  '--use-fake-device-for-media-stream',
  `--use-file-for-fake-audio-capture=${wav}`,
];

export function tempDir() {
  return mkdtempSync(join(tmpdir(), 'morvel-web-'));
}

// Waits until cond() (sync or async) is truthy; fails after ms with the message.
export async function until(cond, what, ms = 15000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await cond();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export async function screenshot(page, name) {
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.waitForTimeout(150);
    await page.screenshot({ path: join(artifacts, `${name}-${scheme}.png`) });
  }
  await page.emulateMedia({ colorScheme: 'light' });
}

// Frequency of a sampled sine from its upward zero crossings: the median over 100 ms windows, so that
// a block the browser dropped or repeated under load cannot bias it.
export function sineFrequency(samples, rate) {
  const size = Math.round(rate / 10), found = [];
  for (let at = 0; at + size <= samples.length; at += size) {
    let first = -1, last = -1, count = 0;
    for (let i = at + 1; i < at + size; i++) {
      if (samples[i - 1] < 0 && samples[i] >= 0) {
        if (first < 0) first = i;
        else count++;
        last = i;
      }
    }
    if (count >= 2) found.push((count * rate) / (last - first));
  }
  if (!found.length) return 0;
  found.sort((a, b) => a - b);
  return found[found.length >> 1];
}
