// earcut-run.mjs FILE: FILE holds {"polygons": [[x0, y0, x1, y1, ...], ...]}; prints, as JSON,
// the triangles npm's earcut makes of each polygon (flat vertex index lists).
import { readFileSync } from "node:fs";
import earcut from "earcut";

const { polygons } = JSON.parse(readFileSync(process.argv[2], "utf8"));
process.stdout.write(JSON.stringify(polygons.map((p) => earcut(p))));
