// Bundles the page into OUT (default dist/): index.html, fleet.js and fleet.css.
// node build.mjs [--out DIR] [--modules DIR]   (--modules: where npm ci put node_modules)
import * as esbuild from 'esbuild';
import { copyFileSync, mkdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const here = dirname(fileURLToPath(import.meta.url));
const { values } = parseArgs({
  options: { out: { type: 'string', default: join(here, 'dist') }, modules: { type: 'string' } },
});
const out = resolve(values.out);
mkdirSync(out, { recursive: true });
await esbuild.build({
  entryPoints: [
    { in: join(here, 'src/main.js'), out: 'fleet' },
    { in: join(here, 'src/fleet.css'), out: 'fleet' },
  ],
  outdir: out,
  bundle: true,
  format: 'esm',
  platform: 'browser',
  target: ['es2020'],
  minify: true,
  legalComments: 'eof',
  nodePaths: values.modules ? [resolve(values.modules)] : [],
  logLevel: 'warning',
});
copyFileSync(join(here, 'src/index.html'), join(out, 'index.html'));
