// Programs a check starts end with it, also when it fails before reaching its own cleanup (a
// browser that did not start): a test signal left running sends into a port that a later test may
// have been given, and takes a share of the machine until the run ends.
import { spawn } from 'node:child_process';

const owned = new Set();
process.on('exit', () => {
  for (const child of owned) child.kill('SIGKILL');
});
// A check ended from outside (its test's deadline, the test program gone) cleans up the same way.
for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) process.on(signal, () => process.exit(1));

export function spawnOwned(command, args, options) {
  const child = spawn(command, args, options);
  owned.add(child);
  child.on('exit', () => owned.delete(child));
  return child;
}
