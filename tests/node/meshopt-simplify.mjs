// meshopt-simplify.mjs [--time N] FILE: FILE holds {"meshes": [{"indices": [...], "positions":
// [x, y, z, ...], "attributes": [...], "weights": [...], "locks": [0 or 1 per vertex], "target":
// index count, "error": absolute limit}, ...]}. Simplifies each with npm meshoptimizer's
// simplifyWithAttributes (LockBorder, Sparse, ErrorAbsolute, RegularizeLight) and prints the
// kept indices of each as JSON; with --time N, runs the whole list N times and prints
// {"ms": mean milliseconds of one run over all meshes} instead.
import { readFileSync } from "node:fs";
import { MeshoptSimplifier } from "meshoptimizer";

const args = process.argv.slice(2);
let runs = 0;
if (args[0] === "--time") {
  runs = Number(args[1]);
  args.splice(0, 2);
}
const { meshes } = JSON.parse(readFileSync(args[0], "utf8"));
await MeshoptSimplifier.ready;
const flags = ["LockBorder", "Sparse", "ErrorAbsolute", "RegularizeLight"];
const inputs = meshes.map((m) => ({
  indices: new Uint32Array(m.indices),
  positions: new Float32Array(m.positions),
  attributes: new Float32Array(m.attributes),
  stride: m.weights.length,
  weights: m.weights,
  locks: new Uint8Array(m.locks),
  target: m.target,
  error: m.error,
}));
const simplify = (m) =>
  MeshoptSimplifier.simplifyWithAttributes(
    m.indices, m.positions, 3, m.attributes, m.stride, m.weights, m.locks, m.target, m.error, flags)[0];
if (runs > 0) {
  inputs.forEach(simplify); // warm the module up
  const start = process.hrtime.bigint();
  for (let r = 0; r < runs; ++r) inputs.forEach(simplify);
  const ms = Number(process.hrtime.bigint() - start) / 1e6 / runs;
  process.stdout.write(JSON.stringify({ ms }));
} else {
  process.stdout.write(JSON.stringify(inputs.map((m) => Array.from(simplify(m)))));
}
