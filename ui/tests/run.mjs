// Builds the interface and its tests with esbuild, then runs them on node's own test runner:
//   node tests/run.mjs            unit and browser tests
//   node tests/run.mjs unit       unit tests only
//   node tests/run.mjs --bench    the browser benchmarks of ../bench/ui instead
//   node tests/run.mjs browser --test-name-pattern=Ladder   only the tests whose names match
import * as esbuild from 'esbuild';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const uiRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const bench = process.argv.includes('--bench');
const only = process.argv.slice(2).find((a) => !a.startsWith('--'));
const namePatterns = process.argv.slice(2).filter((a) => a.startsWith('--test-name-pattern='));
// Inside node_modules, so that the compiled tests resolve the packages like the sources do.
const out = path.join(uiRoot, 'node_modules', '.varnel-tests', String(process.pid));
fs.rmSync(out, { recursive: true, force: true });
fs.mkdirSync(out, { recursive: true });

function find(dir, pattern) {
  if (!fs.existsSync(dir)) return [];
  return fs
    .readdirSync(dir, { recursive: true })
    .map((f) => path.join(dir, String(f)))
    .filter((f) => pattern.test(f));
}

let entries;
if (bench) entries = find(path.join(uiRoot, '..', 'bench', 'ui'), /_bench\.tsx?$/);
else entries = find(path.join(uiRoot, 'tests'), /\.test\.tsx?$/).filter((f) => !only || f.includes(`${path.sep}${only}${path.sep}`));
if (entries.length === 0) throw new Error('no test files found');

const dist = path.join(out, 'dist');
const built = spawnSync(process.execPath, [path.join(uiRoot, 'build.mjs'), '--outdir', dist], { stdio: 'inherit' });
if (built.status !== 0) process.exit(built.status ?? 1);

await esbuild.build({
  absWorkingDir: uiRoot,
  entryPoints: entries,
  outdir: path.join(out, 'tests'),
  outbase: path.join(uiRoot, '..'),
  bundle: true,
  platform: 'node',
  format: 'esm',
  target: 'node18',
  packages: 'external',
  jsx: 'automatic',
  jsxImportSource: 'preact',
  outExtension: { '.js': '.mjs' },
  logLevel: 'warning',
});
const compiled = find(path.join(out, 'tests'), /\.mjs$/);
const env = { ...process.env, VARNEL_UI_DIST: dist, VARNEL_UI_ROOT: uiRoot };
// Node's human-readable reporter (one line a test, failures in full), also when the output is not a terminal.
const args = bench ? [] : ['--test', '--test-reporter=spec', ...namePatterns];
let status = 0;
if (bench) {
  for (const f of compiled) {
    const r = spawnSync(process.execPath, [f], { stdio: 'inherit', env });
    status ||= r.status ?? 1;
  }
} else {
  const major = Number(process.versions.node.split('.')[0]);
  if (major >= 20) args.push('--test-concurrency=3');
  status = spawnSync(process.execPath, [...args, ...compiled], { stdio: 'inherit', env }).status ?? 1;
}
fs.rmSync(out, { recursive: true, force: true });
process.exit(status);
