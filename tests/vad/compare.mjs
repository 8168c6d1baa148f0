// Runs the trained detector's ONNX model with onnxruntime and our detector (vad-probe over the converted
// file) on the same sounds, window by window with the state carried: every probability within 1e-4 and
// every verdict (p > 0.5) the same.
//   node compare.mjs MODEL.onnx PROBE OURS.safetensors SOUND.f32...
import { readFileSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { basename } from 'node:path';

let ort;
try {
  ort = await import('onnxruntime-node');
} catch (e) {
  console.log(`SKIP: onnxruntime-node is not installed in tests/vad (${e.message.split('\n')[0]})`);
  process.exit(77);
}

const [onnx, probe, ours, ...sounds] = process.argv.slice(2);
const session = await ort.InferenceSession.create(onnx);

async function theirs(samples) {
  let state = new ort.Tensor('float32', new Float32Array(2 * 128), [2, 1, 128]);
  const sr = new ort.Tensor('int64', BigInt64Array.from([16000n]), []);
  let context = new Float32Array(64);
  const out = [];
  for (let at = 0; at + 512 <= samples.length; at += 512) {
    const x = new Float32Array(576);
    x.set(context, 0);
    x.set(samples.subarray(at, at + 512), 64);
    const r = await session.run({ input: new ort.Tensor('float32', x, [1, 576]), state, sr });
    out.push(r.output.data[0]);
    state = r.stateN;
    context = samples.slice(at + 448, at + 512);
  }
  return out;
}

let failed = 0, windows = 0, worst = 0;
for (const file of sounds) {
  const bytes = readFileSync(file);
  const samples = new Float32Array(bytes.buffer, bytes.byteOffset, Math.floor(bytes.length / 4));
  const them = await theirs(samples);
  const emulator = process.env.MORVEL_EMULATOR;
  const r = emulator
    ? spawnSync(emulator, [probe, ours, file], { encoding: 'utf8', maxBuffer: 64 << 20 })
    : spawnSync(probe, [ours, file], { encoding: 'utf8', maxBuffer: 64 << 20 });
  if (r.status !== 0) {
    console.log(`FAIL ${basename(file)}: vad-probe: ${r.stderr}`);
    failed++;
    continue;
  }
  const us = r.stdout.trim().split('\n').filter((l) => l).map(Number);
  if (us.length !== them.length) {
    console.log(`FAIL ${basename(file)}: ${us.length} windows from us, ${them.length} from onnxruntime`);
    failed++;
    continue;
  }
  let diff = 0, verdicts = 0, speech = 0;
  for (let i = 0; i < us.length; i++) {
    diff = Math.max(diff, Math.abs(us[i] - them[i]));
    if ((us[i] > 0.5) !== (them[i] > 0.5)) verdicts++;
    if (them[i] > 0.5) speech++;
  }
  windows += us.length;
  worst = Math.max(worst, diff);
  const ok = diff <= 1e-4 && verdicts === 0;
  if (!ok) failed++;
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${basename(file)}: ${us.length} windows, ${speech} speech, largest difference ${diff.toExponential(2)}, ${verdicts} verdicts differ`);
}
console.log(`${windows} windows compared, largest difference ${worst.toExponential(2)}`);
console.log(`${sounds.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
