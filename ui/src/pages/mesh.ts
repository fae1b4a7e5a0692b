// A character's preview mesh as the program sends it ("PVDM", version 2, little endian): up to
// four influences per vertex (a position in its bone's rest frame, a weight, a bone), triangles,
// the bones' rest rotations, blend shapes, role names and materials. The page shows the rest pose.
// Every count is checked against the byte length before it is used: a short or damaged block
// gives an error text, never a throw.

export interface PreviewMesh {
  vertexCount: number;
  triangleCount: number;
  boneCount: number;
  // Rest-pose positions in centimetres, Y up: x, y, z per vertex.
  positions: Float32Array;
  triangles: Uint32Array;
}

export const kMeshVersion = 2;
const kHeader = 24;

export function decodeMesh(buffer: ArrayBuffer): PreviewMesh | string {
  const size = buffer.byteLength;
  const bad = '메시 데이터가 잘렸거나 손상됐어요.';
  if (size < kHeader) return bad;
  const view = new DataView(buffer);
  const magic = String.fromCharCode(view.getUint8(0), view.getUint8(1), view.getUint8(2), view.getUint8(3));
  if (magic !== 'PVDM') return '미리보기 메시가 아니에요.';
  const version = view.getUint32(4, true);
  if (version !== kMeshVersion) return `이 메시 형식(버전 ${version})은 읽을 수 없어요.`;
  const bones = view.getUint32(8, true);
  const root = view.getUint32(12, true);
  const vertices = view.getUint32(16, true);
  const indices = view.getUint32(20, true);
  // Counts are below 2^32, so every offset below stays an exact integer.
  const influences = kHeader;
  const weights = influences + 48 * vertices;
  const boneIds = weights + 16 * vertices;
  const tris = boneIds + 16 * vertices;
  const rotations = tris + 4 * indices;
  const morphCountAt = rotations + 16 * bones;
  if (morphCountAt + 4 > size) return bad;
  const morphs = view.getUint32(morphCountAt, true);
  const rolesAt = morphCountAt + 4 + 8 * vertices + 16 * morphs;
  if (rolesAt + 4 > size) return bad;
  const roleBytes = view.getUint32(rolesAt, true);
  const materials = rolesAt + 4 + roleBytes;
  if (materials + 4 * vertices !== size) return bad;
  if (indices % 3 !== 0 || (vertices > 0 && root >= bones)) return bad;

  const triangles = new Uint32Array(indices);
  for (let i = 0; i < indices; i++) {
    const t = view.getUint32(tris + 4 * i, true);
    if (t >= vertices) return bad;
    triangles[i] = t;
  }
  // Rest rotations as 3x3 matrices, row major.
  const rot = new Float64Array(9 * bones);
  for (let b = 0; b < bones; b++) {
    const at = rotations + 16 * b;
    let x = view.getFloat32(at, true);
    let y = view.getFloat32(at + 4, true);
    let z = view.getFloat32(at + 8, true);
    let w = view.getFloat32(at + 12, true);
    const n = Math.hypot(x, y, z, w);
    if (!Number.isFinite(n) || n === 0) return bad;
    x /= n;
    y /= n;
    z /= n;
    w /= n;
    rot.set(
      [
        1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w),
        2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
        2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y),
      ],
      9 * b,
    );
  }
  // Each influence turned into the rest frame: rotation times local position (the bone's rest
  // position still to add), with its weight and bone.
  const turned = new Float64Array(12 * vertices);
  const weight = new Float32Array(4 * vertices);
  const bone = new Int32Array(4 * vertices).fill(-1);
  for (let v = 0; v < vertices; v++) {
    for (let j = 0; j < 4; j++) {
      const k = 4 * v + j;
      const wgt = view.getFloat32(weights + 4 * k, true);
      if (!Number.isFinite(wgt)) return bad;
      if (wgt === 0) continue;
      const id = view.getFloat32(boneIds + 4 * k, true);
      if (!Number.isInteger(id) || id < 0 || id >= bones) return bad;
      const at = influences + 12 * k;
      const lx = view.getFloat32(at, true);
      const ly = view.getFloat32(at + 4, true);
      const lz = view.getFloat32(at + 8, true);
      if (!Number.isFinite(lx) || !Number.isFinite(ly) || !Number.isFinite(lz)) return bad;
      const r = 9 * id;
      turned[3 * k] = rot[r] * lx + rot[r + 1] * ly + rot[r + 2] * lz;
      turned[3 * k + 1] = rot[r + 3] * lx + rot[r + 4] * ly + rot[r + 5] * lz;
      turned[3 * k + 2] = rot[r + 6] * lx + rot[r + 7] * ly + rot[r + 8] * lz;
      weight[k] = wgt;
      bone[k] = id;
    }
  }
  const place = restPositions(vertices, bones, root, turned, bone);
  const positions = new Float32Array(3 * vertices);
  for (let v = 0; v < vertices; v++) {
    let sx = 0;
    let sy = 0;
    let sz = 0;
    let sw = 0;
    for (let j = 0; j < 4; j++) {
      const k = 4 * v + j;
      const b = bone[k];
      if (b < 0) continue;
      const w = weight[k];
      sx += w * (turned[3 * k] + place[3 * b]);
      sy += w * (turned[3 * k + 1] + place[3 * b + 1]);
      sz += w * (turned[3 * k + 2] + place[3 * b + 2]);
      sw += w;
    }
    if (sw !== 0) {
      sx /= sw;
      sy /= sw;
      sz /= sw;
    }
    if (!Number.isFinite(sx) || !Number.isFinite(sy) || !Number.isFinite(sz)) return bad;
    positions[3 * v] = sx;
    positions[3 * v + 1] = sy;
    positions[3 * v + 2] = sz;
  }
  return { vertexCount: vertices, triangleCount: indices / 3, boneCount: bones, positions, triangles };
}

// The block carries the bones' rest rotations but not where they stand. A vertex that two bones
// share is one point, so the offset between those bones follows from it; starting at the root,
// each bone is placed from a vertex it shares with a placed one. A group of bones that shares no
// vertex with the placed ones starts again at the origin.
function restPositions(vertices: number, bones: number, root: number, turned: Float64Array, bone: Int32Array) {
  const place = new Float64Array(3 * bones);
  const placed = new Uint8Array(bones);
  if (bones === 0) return place;
  placed[root] = 1;
  let from = 0;
  for (;;) {
    let grew = true;
    while (grew) {
      grew = false;
      for (let v = 0; v < vertices; v++) {
        let known = -1;
        let open = false;
        for (let j = 0; j < 4; j++) {
          const b = bone[4 * v + j];
          if (b < 0) continue;
          if (placed[b]) {
            if (known < 0) known = 4 * v + j;
          } else {
            open = true;
          }
        }
        if (known < 0 || !open) continue;
        const kb = bone[known];
        // The shared point from the placed bone, then the open bone's rest position under it.
        const px = turned[3 * known] + place[3 * kb];
        const py = turned[3 * known + 1] + place[3 * kb + 1];
        const pz = turned[3 * known + 2] + place[3 * kb + 2];
        for (let j = 0; j < 4; j++) {
          const k = 4 * v + j;
          const b = bone[k];
          if (b < 0 || placed[b]) continue;
          place[3 * b] = px - turned[3 * k];
          place[3 * b + 1] = py - turned[3 * k + 1];
          place[3 * b + 2] = pz - turned[3 * k + 2];
          placed[b] = 1;
          grew = true;
        }
      }
    }
    // The next vertex whose bones are all unplaced seeds a group of its own.
    while (from < vertices) {
      const b = bone[4 * from];
      if (b >= 0 && !placed[b]) break;
      from++;
    }
    if (from >= vertices) return place;
    placed[bone[4 * from]] = 1;
  }
}

// Mesh colour: one hue whose shades carry no blue, so the picture is told from the page around it.
const kLit: [number, number, number] = [255, 150, 0];
const kBackground = '#14161a';

// The mesh from the front, turned by yaw (around Y) and pitch (around X), in radians; flat shaded
// and painted back to front.
export function drawMesh(canvas: HTMLCanvasElement, mesh: PreviewMesh, yaw: number, pitch: number) {
  const ctx = canvas.getContext('2d');
  if (!ctx) return;
  const w = canvas.width;
  const h = canvas.height;
  ctx.fillStyle = kBackground;
  ctx.fillRect(0, 0, w, h);
  const n = mesh.vertexCount;
  if (n === 0 || mesh.triangleCount === 0) return;
  const p = mesh.positions;
  const min = [Infinity, Infinity, Infinity];
  const max = [-Infinity, -Infinity, -Infinity];
  for (let v = 0; v < n; v++) {
    for (let c = 0; c < 3; c++) {
      min[c] = Math.min(min[c], p[3 * v + c]);
      max[c] = Math.max(max[c], p[3 * v + c]);
    }
  }
  const centre = [0, 1, 2].map((c) => (min[c] + max[c]) / 2);
  const radius = Math.max(1e-6, Math.hypot(max[0] - min[0], max[1] - min[1], max[2] - min[2]) / 2);
  const scale = (Math.min(w, h) * 0.45) / radius;
  const cy = Math.cos(yaw);
  const sy = Math.sin(yaw);
  const cp = Math.cos(pitch);
  const sp = Math.sin(pitch);
  const sx = new Float32Array(n);
  const syv = new Float32Array(n);
  const depth = new Float32Array(n);
  const view = new Float32Array(3 * n);
  for (let v = 0; v < n; v++) {
    const x = p[3 * v] - centre[0];
    const y = p[3 * v + 1] - centre[1];
    const z = p[3 * v + 2] - centre[2];
    const x1 = cy * x + sy * z;
    const z1 = -sy * x + cy * z;
    const y2 = cp * y - sp * z1;
    const z2 = sp * y + cp * z1;
    view[3 * v] = x1;
    view[3 * v + 1] = y2;
    view[3 * v + 2] = z2;
    sx[v] = w / 2 + x1 * scale;
    syv[v] = h / 2 - y2 * scale;
    depth[v] = z2;
  }
  const t = mesh.triangles;
  const count = mesh.triangleCount;
  const order = new Uint32Array(count);
  const key = new Float32Array(count);
  for (let i = 0; i < count; i++) {
    order[i] = i;
    key[i] = depth[t[3 * i]] + depth[t[3 * i + 1]] + depth[t[3 * i + 2]];
  }
  // Larger z is nearer the viewer: paint the far ones first.
  order.sort((a, b) => key[a] - key[b]);
  for (let o = 0; o < count; o++) {
    const i = order[o];
    const a = t[3 * i];
    const b = t[3 * i + 1];
    const c = t[3 * i + 2];
    const ux = view[3 * b] - view[3 * a];
    const uy = view[3 * b + 1] - view[3 * a + 1];
    const uz = view[3 * b + 2] - view[3 * a + 2];
    const vx = view[3 * c] - view[3 * a];
    const vy = view[3 * c + 1] - view[3 * a + 1];
    const vz = view[3 * c + 2] - view[3 * a + 2];
    const nx = uy * vz - uz * vy;
    const ny = uz * vx - ux * vz;
    const nz = ux * vy - uy * vx;
    const len = Math.hypot(nx, ny, nz);
    // Light from the viewer and a little above; either side of a face is lit alike.
    const lit = len > 0 ? Math.abs(nz * 0.9 + ny * 0.44) / len : 0;
    const s = 0.35 + 0.65 * Math.min(1, lit);
    ctx.fillStyle = `rgb(${Math.round(kLit[0] * s)},${Math.round(kLit[1] * s)},0)`;
    ctx.beginPath();
    ctx.moveTo(sx[a], syv[a]);
    ctx.lineTo(sx[b], syv[b]);
    ctx.lineTo(sx[c], syv[c]);
    ctx.closePath();
    ctx.fill();
  }
}

export async function sha256Hex(buffer: ArrayBuffer): Promise<string | null> {
  if (!globalThis.crypto?.subtle) return null;
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', buffer));
  return Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
}
