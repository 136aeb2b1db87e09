// Bundles the page into OUT (default dist/): index.html with the style sheet in it, and fleet.js.
// Mosquitto's http_dir serves files with no content type: browsers run such a file as a classic
// script but neither as a module nor as a style sheet, so the script is an IIFE and the style
// goes inside the page.
// node build.mjs [--out DIR] [--modules DIR]   (--modules: where npm ci put node_modules)
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const here = dirname(fileURLToPath(import.meta.url));
const { values } = parseArgs({
  options: { out: { type: 'string', default: join(here, 'dist') }, modules: { type: 'string' } },
});
// esbuild from node_modules beside this file, or from the one npm ci filled for the build.
const require = createRequire(values.modules ? join(resolve(values.modules), '..', 'build.cjs') : import.meta.url);
const esbuild = require('esbuild');
const out = resolve(values.out);
mkdirSync(out, { recursive: true });
const result = await esbuild.build({
  entryPoints: [
    { in: join(here, 'src/main.js'), out: 'fleet' },
    { in: join(here, 'src/fleet.css'), out: 'fleet' },
  ],
  outdir: out,
  bundle: true,
  format: 'iife',
  platform: 'browser',
  target: ['es2020'],
  minify: true,
  legalComments: 'eof',
  nodePaths: values.modules ? [resolve(values.modules)] : [],
  logLevel: 'warning',
  write: false,
});
const built = (ext) => result.outputFiles.find((f) => f.path.endsWith(ext)).text;
const page = readFileSync(join(here, 'src/index.html'), 'utf8').replace(
  '<link rel="stylesheet" href="fleet.css">',
  () => `<style>\n${built('.css').replaceAll('</style', '<\\/style')}</style>`,
);
if (!page.includes('<style>')) throw new Error('src/index.html has no style sheet link to replace');
writeFileSync(join(out, 'fleet.js'), built('.js'));
writeFileSync(join(out, 'index.html'), page);
