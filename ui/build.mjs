// Bundles src/ into dist/: index.html, assets/index.js, assets/index.css and the Pretendard
// subsets the style sheet names. The type check runs first, so a type error fails the build.
// The new dist is written beside the old one and swapped in, so a reader never sees half a build.
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, renameSync, rmSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';

const root = dirname(fileURLToPath(import.meta.url));
const out = join(root, 'dist');
const next = join(root, `dist.next-${process.pid}`);

execFileSync(process.execPath, [join(root, 'node_modules/typescript/bin/tsc'), '-p', join(root, 'tsconfig.json')], {
  stdio: 'inherit',
});

rmSync(next, { recursive: true, force: true });
mkdirSync(join(next, 'assets'), { recursive: true });
await esbuild.build({
  entryPoints: { index: join(root, 'src/main.tsx') },
  bundle: true,
  minify: true,
  // A classic script: it also runs from file://, where module scripts are refused.
  format: 'iife',
  target: 'es2022',
  outdir: join(next, 'assets'),
  assetNames: '[name]-[hash]',
  loader: { '.woff2': 'file', '.svg': 'file' },
  legalComments: 'none',
  logLevel: 'warning',
});
copyFileSync(join(root, 'src/index.html'), join(next, 'index.html'));

const old = join(root, `dist.old-${process.pid}`);
if (existsSync(out)) renameSync(out, old);
renameSync(next, out);
rmSync(old, { recursive: true, force: true });
