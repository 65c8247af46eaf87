// Bundles a TypeScript module of the dashboard with esbuild (which Vite
// brings) into a temporary file and imports it, for node's test runner.
import { build } from 'esbuild';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const SRC = fileURLToPath(new URL('../../src/', import.meta.url));

export async function loadModule(path) {
  const dir = mkdtempSync(join(tmpdir(), 'qm-unit-'));
  const out = join(dir, 'module.mjs');
  try {
    await build({ entryPoints: [join(SRC, path)], bundle: true, format: 'esm', platform: 'neutral', outfile: out, logLevel: 'error' });
    return await import(out);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
