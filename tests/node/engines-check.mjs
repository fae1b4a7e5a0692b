// Checks that every package a lockfile installs accepts a given Node.js and npm, with the same
// test npm runs before it warns EBADENGINE (npm's own npm-install-checks).
//
//   node engines-check.mjs <node-version> <npm-version> <folder with package-lock.json>...
//
// Each package is checked by the engines its lockfile entry records and, where it is installed,
// by its own package.json. Prints each package that refuses; exit 0 when none does, else 1.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

const [nodeVersion, npmVersion, ...folders] = process.argv.slice(2);

// npm-install-checks ships with npm (inside its folder, or beside it in Debian's packages): find
// it from the npm program on the PATH.
const npmProgram = execFileSync('sh', ['-c', 'command -v npm'], { encoding: 'utf8' }).trim();
let npmDir = path.dirname(fs.realpathSync(npmProgram));
while (!fs.existsSync(path.join(npmDir, 'package.json')) && path.dirname(npmDir) !== npmDir) {
  npmDir = path.dirname(npmDir);
}
const { checkEngine } = createRequire(path.join(npmDir, 'package.json'))('npm-install-checks');

let refused = 0;
let checked = 0;
for (const folder of folders) {
  const lock = JSON.parse(fs.readFileSync(path.join(folder, 'package-lock.json'), 'utf8'));
  for (const [where, entry] of Object.entries(lock.packages ?? {})) {
    if (where === '') continue;
    const manifests = [{ from: 'lockfile', engines: entry.engines }];
    const installed = path.join(folder, where, 'package.json');
    if (fs.existsSync(installed)) {
      manifests.push({ from: 'package.json', engines: JSON.parse(fs.readFileSync(installed, 'utf8')).engines });
    }
    checked++;
    for (const { from, engines } of manifests) {
      // Old packages wrote engines as a list, which npm ignores.
      if (!engines || Array.isArray(engines)) continue;
      try {
        checkEngine({ _id: `${where}@${entry.version}`, engines }, npmVersion, nodeVersion);
      } catch (e) {
        if (e.code !== 'EBADENGINE') throw e;
        refused++;
        console.log(`${folder}: ${e.pkgid} (${from}) requires ${JSON.stringify(e.required)}`);
      }
    }
  }
}
console.log(`${checked} packages checked against node ${nodeVersion} and npm ${npmVersion}, ${refused} refusals`);
process.exit(refused === 0 && checked > 0 ? 0 : 1);
