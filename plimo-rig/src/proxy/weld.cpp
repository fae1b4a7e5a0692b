// Welding: vertices stored once per triangle corner become one where they have the same rest
// position and skin and lie on the two sides of a cleanly shared edge.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "plimo/rig/proxy.hpp"
#include "tables.hpp"

namespace plimo::rig {
namespace {

// Keys are compared bit by bit, so vertices weld on exactly equal values, with no tolerance.
std::uint64_t word(double d) {
  if (d == 0) d = 0.0;  // -0 and +0 weld
  return std::bit_cast<std::uint64_t>(d);
}

// IEEE total order as signed integers.
std::int64_t total_order(double d) {
  auto i = std::bit_cast<std::int64_t>(d);
  // The bits of a negative double grow with its magnitude, so the lower 63 are flipped: -0 becomes
  // -1 and sits just below +0, which is 0. NaN gets a place too, which keeps the comparison in
  // weld_key valid for std::sort.
  return i < 0 ? i ^ 0x7fffffffffffffff : i;
}

void weld_key(const SurfaceVertex& v, std::vector<std::uint64_t>& key, std::vector<Influence>& sorted) {
  key.clear();
  key.push_back(word(v.rest_cm[0]));
  key.push_back(word(v.rest_cm[1]));
  key.push_back(word(v.rest_cm[2]));
  sorted.assign(v.influences.begin(), v.influences.end());
  // Rounding makes a floating-point sum depend on its order, so the influences are first put in
  // one fixed order; the same influences listed differently then give the same bits.
  std::sort(sorted.begin(), sorted.end(), [](const Influence& a, const Influence& b) {
    if (a.bone != b.bone) return a.bone < b.bone;
    const std::int64_t ka[4] = {total_order(a.weight), total_order(a.local_cm[0]), total_order(a.local_cm[1]),
                                total_order(a.local_cm[2])};
    const std::int64_t kb[4] = {total_order(b.weight), total_order(b.local_cm[0]), total_order(b.local_cm[1]),
                                total_order(b.local_cm[2])};
    return std::lexicographical_compare(ka, ka + 4, kb, kb + 4);
  });
  for (std::size_t i = 0; i < sorted.size();) {
    const auto bone = sorted[i].bone;
    double w = 0, x = 0, y = 0, z = 0;
    for (; i < sorted.size() && sorted[i].bone == bone; ++i) {
      const auto& f = sorted[i];
      w += f.weight;
      x += f.weight * f.local_cm[0];
      y += f.weight * f.local_cm[1];
      z += f.weight * f.local_cm[2];
    }
    key.push_back(std::bit_cast<std::uint64_t>(std::int64_t{bone}));
    key.push_back(word(w));
    key.push_back(word(x));
    key.push_back(word(y));
    key.push_back(word(z));
  }
}

std::uint32_t find(std::vector<std::uint32_t>& parent, std::uint32_t x) {
  while (parent[x] != x) {
    // Path halving: each visited entry is pointed at its grandparent, which shortens later walks
    // without changing the root.
    parent[x] = parent[parent[x]];
    x = parent[x];
  }
  return x;
}

void unite(std::vector<std::uint32_t>& parent, std::uint32_t x, std::uint32_t y) {
  x = find(parent, x);
  y = find(parent, y);
  // The smaller root wins, so the root of a set is its smallest vertex; the compaction in
  // weld_mesh relies on this.
  if (x != y) parent[std::max(x, y)] = std::min(x, y);
}

}  // namespace

WeldedMesh proxy_weld_mesh(const SurfaceMesh& mesh) { return proxy::weld_mesh(mesh, proxy::hash_seed()); }

namespace proxy {

WeldedMesh weld_mesh(const SurfaceMesh& mesh, std::uint64_t seed) {
  const std::size_t nv = mesh.vertices.size();
  WeldedMesh out;

  // Weld classes, numbered in order of first appearance.
  std::vector<std::uint32_t> cls(nv);
  {
    std::vector<std::uint64_t> words;  // every distinct key, one after another
    std::vector<std::size_t> starts{0};
    std::vector<std::uint64_t> key;
    std::vector<Influence> sorted;
    IdTable table(nv);
    for (std::size_t v = 0; v < nv; ++v) {
      weld_key(mesh.vertices[v], key, sorted);
      const auto h = hash_words(key, seed);
      // starts has one entry more than there are keys: key id runs from words[starts[id]] up to
      // words[starts[id + 1]].
      const auto next = std::uint32_t(starts.size() - 1);
      cls[v] = table.find_or_add(h, next, [&](std::uint32_t id) {
        return starts[id + 1] - starts[id] == key.size() &&
               std::equal(key.begin(), key.end(), words.begin() + std::ptrdiff_t(starts[id]));
      });
      // Stored ids are below next, so getting next back means the key is new. Its words must be
      // appended before a later vertex is compared with it.
      if (cls[v] == next) {
        words.insert(words.end(), key.begin(), key.end());
        starts.push_back(words.size());
      }
    }
  }

  const std::size_t nt = mesh.triangles.size() / 3;
  std::vector<std::uint8_t> held(nt, 0);
  auto hold = [&](std::uint32_t t) {
    if (!held[t]) {
      held[t] = 1;
      out.held_triangles.push_back(t);
    }
  };

  // Edge keys by their two classes, in order of first sight, each with its uses in order.
  struct Use {
    std::uint32_t a, b, t, next;
  };
  std::vector<Use> uses;
  uses.reserve(nt * 3);
  std::vector<std::uint32_t> head, tail, count;
  std::vector<std::uint64_t> packed;
  {
    IdTable table(nt * 3);
    for (std::uint32_t t = 0; t < nt; ++t) {
      const std::uint32_t c[3] = {mesh.triangles[3 * t], mesh.triangles[3 * t + 1], mesh.triangles[3 * t + 2]};
      const Vec3 &pa = mesh.vertices[c[0]].rest_cm, &pb = mesh.vertices[c[1]].rest_cm,
                 &pc = mesh.vertices[c[2]].rest_cm;
      const double e1[3] = {pb[0] - pa[0], pb[1] - pa[1], pb[2] - pa[2]};
      const double e2[3] = {pc[0] - pa[0], pc[1] - pa[1], pc[2] - pa[2]};
      const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
      // The length of the cross product is twice the area. A held triangle still enters its edges
      // below, so the use counts of its neighbours' edges include it.
      if (std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]) < 1e-12) hold(t);
      for (int e = 0; e < 3; ++e) {
        const auto a = c[e], b = c[(e + 1) % 3];
        // The smaller class goes in the high half, so both directions share one key: classes 7 and
        // 3 give (3 << 32) | 7 either way. The direction and the real corners are kept in the use.
        const std::uint64_t k = (std::uint64_t{std::min(cls[a], cls[b])} << 32) | std::max(cls[a], cls[b]);
        const auto next = std::uint32_t(packed.size());
        const auto id = table.find_or_add(hash_u64(k, seed), next, [&](std::uint32_t i) { return packed[i] == k; });
        const auto u = std::uint32_t(uses.size());
        uses.push_back({a, b, t, ~0u});
        if (id == next) {
          packed.push_back(k);
          head.push_back(u);
          tail.push_back(u);
          count.push_back(1);
        } else {
          uses[tail[id]].next = u;
          tail[id] = u;
          count[id]++;
        }
      }
    }
  }

  // Stitching along edges with exactly two opposite uses; anything else is held.
  std::vector<std::uint32_t> parent(nv);
  for (std::uint32_t v = 0; v < nv; ++v) parent[v] = v;
  for (std::size_t k = 0; k < packed.size(); ++k) {
    // A single use is an open border: nothing to stitch, and no reason to hold the triangle.
    if (count[k] == 1) continue;
    if (count[k] == 2) {
      const Use& u0 = uses[head[k]];
      const Use& u1 = uses[u0.next];
      // The uses must run in opposite directions between two different classes. With uses 0 to 1
      // and 4 to 3, where 3 has the class of 0 and 4 that of 1, vertex 0 joins 3 and 1 joins 4.
      if (cls[u0.a] != cls[u0.b] && cls[u1.b] == cls[u0.a] && cls[u1.a] == cls[u0.b]) {
        unite(parent, u0.a, u1.b);
        unite(parent, u0.b, u1.a);
        continue;
      }
    }
    out.nonmanifold_edge_count++;
    for (auto u = head[k]; u != ~0u; u = uses[u].next) hold(uses[u].t);
  }

  // Compaction: each set becomes the copy of its smallest vertex.
  out.vertices.reserve(nv);
  out.source_vertices.reserve(nv);
  std::vector<std::uint32_t> welded(nv, ~0u), map(nv);
  for (std::uint32_t v = 0; v < nv; ++v) {
    const auto r = find(parent, v);
    // A root is met before the other members of its set, so the output keeps the input order.
    // Vertices with equal keys that no stitched edge connects stay separate.
    if (welded[r] == ~0u) {
      welded[r] = std::uint32_t(out.vertices.size());
      out.vertices.push_back(mesh.vertices[r]);
      out.source_vertices.emplace_back();
    }
    map[v] = welded[r];
    out.source_vertices[welded[r]].push_back(mesh.vertices[v].source_vertex);
  }
  out.indices.reserve(mesh.triangles.size());
  // Corners keep their order, so triangle numbers, such as those in held_triangles, stay valid.
  for (auto c : mesh.triangles) out.indices.push_back(map[c]);
  return out;
}

}  // namespace proxy
}  // namespace plimo::rig
