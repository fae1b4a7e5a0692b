#include "simplify.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

namespace plimo::rig::proxy {
namespace {

// A vertex either may move onto a neighbour (inside the surface) or stays (open border, shared
// position, lock, anything tangled).
enum Kind : std::uint8_t { Movable, Fixed };

struct P3 {
  double x = 0, y = 0, z = 0;
};

// Sum of squared plane distances (or attribute residuals): a(xx) ... + 2 b.x + c, with w the
// accumulated weight.
struct Quadric {
  double a00 = 0, a11 = 0, a22 = 0, a10 = 0, a20 = 0, a21 = 0;
  double b0 = 0, b1 = 0, b2 = 0, c = 0, w = 0;
  void add(const Quadric& r) {
    a00 += r.a00;
    a11 += r.a11;
    a22 += r.a22;
    a10 += r.a10;
    a20 += r.a20;
    a21 += r.a21;
    b0 += r.b0;
    b1 += r.b1;
    b2 += r.b2;
    c += r.c;
    w += r.w;
  }
  double eval(const P3& v) const {
    const double rx = 2 * (b0 + a10 * v.y) + a00 * v.x;
    const double ry = 2 * (b1 + a21 * v.z) + a11 * v.y;
    const double rz = 2 * (b2 + a20 * v.x) + a22 * v.z;
    return c + rx * v.x + ry * v.y + rz * v.z;
  }
};

struct Grad {
  double gx = 0, gy = 0, gz = 0, gw = 0;
};

Quadric plane_quadric(double a, double b, double c, double d, double w) {
  Quadric q;
  q.a00 = a * a * w;
  q.a11 = b * b * w;
  q.a22 = c * c * w;
  q.a10 = a * b * w;
  q.a20 = a * c * w;
  q.a21 = b * c * w;
  q.b0 = a * d * w;
  q.b1 = b * d * w;
  q.b2 = c * d * w;
  q.c = d * d * w;
  q.w = w;
  return q;
}

// |v - p|^2 * w, with no weight of its own in the normalisation.
Quadric point_quadric(const P3& p, double w) {
  Quadric q;
  q.a00 = q.a11 = q.a22 = w;
  q.b0 = -p.x * w;
  q.b1 = -p.y * w;
  q.b2 = -p.z * w;
  q.c = (p.x * p.x + p.y * p.y + p.z * p.z) * w;
  return q;
}

P3 sub(const P3& a, const P3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
P3 cross(const P3& a, const P3& b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double dot(const P3& a, const P3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Does triangle abc turn over (past about 75 degrees) when c moves to d?
bool flips(const P3& a, const P3& b, const P3& c, const P3& d) {
  const P3 eb = sub(b, a);
  const P3 nbc = cross(eb, sub(c, a));
  const P3 nbd = cross(eb, sub(d, a));
  return dot(nbc, nbd) <= 0.25 * std::sqrt(dot(nbc, nbc) * dot(nbd, nbd));
}

// Half-edges leaving each vertex: the next and previous corner of their triangle.
struct Adjacency {
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> next, prev;
  void build(std::span<const std::uint32_t> idx, std::size_t n) {
    offsets.assign(n + 1, 0);
    for (auto v : idx) offsets[v + 1]++;
    for (std::size_t i = 0; i < n; ++i) offsets[i + 1] += offsets[i];
    next.resize(idx.size());
    prev.resize(idx.size());
    std::vector<std::uint32_t> fill(offsets.begin(), offsets.end() - 1);
    for (std::size_t t = 0; t + 2 < idx.size(); t += 3) {
      const std::uint32_t c[3] = {idx[t], idx[t + 1], idx[t + 2]};
      for (int e = 0; e < 3; ++e) {
        const auto slot = fill[c[e]]++;
        next[slot] = c[(e + 1) % 3];
        prev[slot] = c[(e + 2) % 3];
      }
    }
  }
  bool has_edge(std::uint32_t a, std::uint32_t b) const {
    for (auto i = offsets[a]; i < offsets[a + 1]; ++i)
      if (next[i] == b) return true;
    return false;
  }
};

struct Collapse {
  std::uint32_t v0 = 0, v1 = 0;
  bool both_ways = false;
  float error = 0;
};

// Light regularisation: every collapse also pays a small share of its squared length, so among
// equally flat choices the shorter edges go first and triangles stay even.
constexpr double kRegularisation = 1e-3;

}  // namespace

std::vector<std::uint32_t> simplify_mesh(const SimplifyInput& in) {
  std::vector<std::uint32_t> result(in.indices.begin(), in.indices.begin() + (in.indices.size() / 3) * 3);
  const std::size_t n = in.positions.size() / 3;
  if (result.size() <= in.target_index_count || n == 0) return result;

  Adjacency adj;
  adj.build(result, n);

  // Kinds: only vertices inside the surface (every edge has its opposite) move.
  std::vector<std::uint8_t> kind(n, Movable);
  {
    std::vector<std::uint8_t> open(n, 0);
    for (std::uint32_t v = 0; v < n; ++v)
      for (auto i = adj.offsets[v]; i < adj.offsets[v + 1]; ++i) {
        const auto t = adj.next[i];
        if (t == v || !adj.has_edge(t, v)) open[v] = open[t] = 1;
      }
    for (std::size_t v = 0; v < n; ++v)
      if (open[v] || (v < in.locks.size() && in.locks[v]) ||
          !std::isfinite(in.positions[3 * v] + in.positions[3 * v + 1] + in.positions[3 * v + 2]))
        kind[v] = Fixed;
    // Vertices that share a position with another are seams of the skin; they stay.
    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    auto key = [&](std::uint32_t v) {
      return std::array<float, 3>{in.positions[3 * v] + 0.0f, in.positions[3 * v + 1] + 0.0f,
                                  in.positions[3 * v + 2] + 0.0f};
    };
    std::sort(order.begin(), order.end(),
              [&](auto a, auto b) { return key(a) < key(b) || (key(a) == key(b) && a < b); });
    for (std::size_t i = 1; i < n; ++i)
      if (key(order[i]) == key(order[i - 1])) kind[order[i]] = kind[order[i - 1]] = Fixed;
  }

  // Nothing can move (a card of border vertices only, say): nothing to weigh.
  if (std::find(kind.begin(), kind.end(), std::uint8_t{Movable}) == kind.end()) return result;

  // Rescaled to the unit cube of the vertices' extent, as the error limit is.
  std::array<double, 3> lo{}, hi{};
  lo.fill(std::numeric_limits<double>::max());
  hi.fill(std::numeric_limits<double>::lowest());
  for (std::size_t v = 0; v < n; ++v)
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], double(in.positions[3 * v + k]));
      hi[k] = std::max(hi[k], double(in.positions[3 * v + k]));
    }
  const double extent = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
  if (!(extent > 0) || !std::isfinite(extent)) return result;
  std::vector<P3> pos(n);
  for (std::size_t v = 0; v < n; ++v)
    pos[v] = {(in.positions[3 * v] - lo[0]) / extent, (in.positions[3 * v + 1] - lo[1]) / extent,
              (in.positions[3 * v + 2] - lo[2]) / extent};
  // A limit that is no number allows nothing.
  const double tol = in.target_error >= 0 ? double(in.target_error) : 0.0;
  const double limit = (tol / extent) * (tol / extent);

  // Attributes with a weight, pre-multiplied.
  std::vector<std::size_t> used;
  for (std::size_t k = 0; k < in.weights.size(); ++k)
    if (in.weights[k] > 0) used.push_back(k);
  const std::size_t na = used.size();
  const std::size_t stride = in.weights.size();
  std::vector<double> attr(n * na);
  for (std::size_t v = 0; v < n; ++v)
    for (std::size_t j = 0; j < na; ++j)
      attr[v * na + j] = double(in.attributes[v * stride + used[j]]) * double(in.weights[used[j]]);

  // Quadrics.
  std::vector<Quadric> vq(n), aq(na ? n : 0);
  std::vector<Grad> ag(n * na), gs(na);
  for (std::size_t t = 0; t < result.size(); t += 3) {
    const std::uint32_t c[3] = {result[t], result[t + 1], result[t + 2]};
    const P3 &p0 = pos[c[0]], &p1 = pos[c[1]], &p2 = pos[c[2]];
    const P3 e1 = sub(p1, p0), e2 = sub(p2, p0);
    P3 nrm = cross(e1, e2);
    const double len = std::sqrt(dot(nrm, nrm));
    if (len > 0) nrm = {nrm.x / len, nrm.y / len, nrm.z / len};
    const double d = -dot(nrm, p0);
    const Quadric face = plane_quadric(nrm.x, nrm.y, nrm.z, d, std::sqrt(len));
    for (auto v : c) {
      vq[v].add(face);
      vq[v].add(point_quadric(pos[v], kRegularisation * std::sqrt(len)));
    }
    if (na == 0) continue;
    // (interpolated attribute - attribute)^2 over the triangle, weighted by its area.
    const double area = len * 0.5;
    const double d00 = dot(e1, e1), d01 = dot(e1, e2), d11 = dot(e2, e2);
    const double den = d00 * d11 - d01 * d01;
    const double denr = den == 0 ? 0 : 1 / den;
    const P3 g1{(d11 * e1.x - d01 * e2.x) * denr, (d11 * e1.y - d01 * e2.y) * denr, (d11 * e1.z - d01 * e2.z) * denr};
    const P3 g2{(d00 * e2.x - d01 * e1.x) * denr, (d00 * e2.y - d01 * e1.y) * denr, (d00 * e2.z - d01 * e1.z) * denr};
    Quadric qa;
    qa.w = area;
    for (std::size_t j = 0; j < na; ++j) {
      const double a0 = attr[c[0] * na + j], a1 = attr[c[1] * na + j], a2 = attr[c[2] * na + j];
      const double gx = g1.x * (a1 - a0) + g2.x * (a2 - a0);
      const double gy = g1.y * (a1 - a0) + g2.y * (a2 - a0);
      const double gz = g1.z * (a1 - a0) + g2.z * (a2 - a0);
      const double gw = a0 - p0.x * gx - p0.y * gy - p0.z * gz;
      qa.a00 += area * gx * gx;
      qa.a11 += area * gy * gy;
      qa.a22 += area * gz * gz;
      qa.a10 += area * gy * gx;
      qa.a20 += area * gz * gx;
      qa.a21 += area * gz * gy;
      qa.b0 += area * gx * gw;
      qa.b1 += area * gy * gw;
      qa.b2 += area * gz * gw;
      qa.c += area * gw * gw;
      gs[j] = {area * gx, area * gy, area * gz, area * gw};
    }
    for (auto v : c) {
      aq[v].add(qa);
      for (std::size_t j = 0; j < na; ++j) {
        Grad& g = ag[v * na + j];
        g.gx += gs[j].gx;
        g.gy += gs[j].gy;
        g.gz += gs[j].gz;
        g.gw += gs[j].gw;
      }
    }
  }

  // Cost of moving v0 onto v1.
  auto cost = [&](std::uint32_t v0, std::uint32_t v1) {
    const P3& p = pos[v1];
    const Quadric& q = vq[v0];
    double e = q.w == 0 ? 0 : std::fabs(q.eval(p)) / q.w;
    if (na) {
      double r = aq[v0].eval(p);
      for (std::size_t j = 0; j < na; ++j) {
        const Grad& g = ag[v0 * na + j];
        const double a = attr[v1 * na + j];
        r += a * (a * aq[v0].w - 2 * (p.x * g.gx + p.y * g.gy + p.z * g.gz + g.gw));
      }
      e += std::fabs(r);
    }
    return e;
  };

  std::vector<Collapse> collapses;
  std::vector<std::uint32_t> order, remap(n);
  std::vector<std::uint8_t> busy(n);
  double result_error = 0;
  while (result.size() > in.target_index_count) {
    adj.build(result, n);
    collapses.clear();
    for (std::size_t t = 0; t < result.size(); t += 3)
      for (int e = 0; e < 3; ++e) {
        const auto i0 = result[t + e], i1 = result[t + (e + 1) % 3];
        const auto k0 = kind[i0], k1 = kind[i1];
        if (i0 == i1 || (k0 == Fixed && k1 == Fixed)) continue;
        // Every edge of a movable vertex has its opposite: take each once.
        if (i1 > i0) continue;
        if (k0 == Movable && k1 == Movable)
          collapses.push_back({i0, i1, true, 0});
        else
          collapses.push_back({k0 == Movable ? i0 : i1, k0 == Movable ? i1 : i0, false, 0});
      }
    if (collapses.empty()) break;
    for (auto& c : collapses) {
      const double ei = cost(c.v0, c.v1);
      const double ej = c.both_ways ? cost(c.v1, c.v0) : std::numeric_limits<double>::max();
      if (ej < ei) std::swap(c.v0, c.v1);
      c.error = float(std::min(ei, ej));
    }
    // Counting sort on the leading bits of the error: order matters only roughly, and ties keep
    // their place, so the result depends on nothing but the input.
    {
      constexpr unsigned kBins = 2048 + 512;
      std::vector<std::uint32_t> hist(kBins, 0);
      auto bin = [](float f) {
        std::uint32_t u;
        std::memcpy(&u, &f, 4);
        const std::uint32_t k = (u << 1) >> 20;
        return k < kBins ? k : kBins - 1;
      };
      for (const auto& c : collapses) hist[bin(c.error)]++;
      std::uint32_t sum = 0;
      for (auto& h : hist) {
        const auto c = h;
        h = sum;
        sum += c;
      }
      order.resize(collapses.size());
      for (std::uint32_t i = 0; i < collapses.size(); ++i) order[hist[bin(collapses[i].error)]++] = i;
    }
    const std::size_t triangle_goal = (result.size() - in.target_index_count) / 3;
    std::size_t edge_goal = triangle_goal / 2;
    std::iota(remap.begin(), remap.end(), 0u);
    std::fill(busy.begin(), busy.end(), 0);
    std::size_t removed = 0, done = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
      const Collapse& c = collapses[order[i]];
      if (!(c.error <= limit) || removed >= triangle_goal) break;
      // Later collapses of a pass are blocked by earlier ones; allow some slack above the error
      // the goal would need.
      const double error_goal =
          edge_goal < order.size() ? 1.5 * collapses[order[edge_goal]].error : std::numeric_limits<double>::max();
      if (c.error > error_goal && c.error > result_error && removed > triangle_goal / 6) break;
      if (busy[c.v0] || busy[c.v1]) continue;
      bool flip = false;
      for (auto k = adj.offsets[c.v0]; k < adj.offsets[c.v0 + 1] && !flip; ++k) {
        const auto a = remap[adj.next[k]], b = remap[adj.prev[k]];
        if (a == c.v1 || b == c.v1 || a == b) continue;
        flip = flips(pos[a], pos[b], pos[c.v0], pos[c.v1]);
      }
      if (flip) {
        edge_goal++;
        continue;
      }
      remap[c.v0] = c.v1;
      busy[c.v0] = busy[c.v1] = 1;
      removed += 2;
      done++;
      result_error = std::max(result_error, double(c.error));
    }
    if (done == 0) break;
    for (std::uint32_t v = 0; v < n; ++v) {
      if (remap[v] == v) continue;
      const auto t = remap[v];
      vq[t].add(vq[v]);
      if (na) {
        aq[t].add(aq[v]);
        for (std::size_t j = 0; j < na; ++j) {
          Grad& g = ag[t * na + j];
          const Grad& s = ag[v * na + j];
          g.gx += s.gx;
          g.gy += s.gy;
          g.gz += s.gz;
          g.gw += s.gw;
        }
      }
    }
    std::size_t w = 0;
    for (std::size_t t = 0; t < result.size(); t += 3) {
      const auto a = remap[result[t]], b = remap[result[t + 1]], c = remap[result[t + 2]];
      if (a == b || a == c || b == c) continue;
      result[w++] = a;
      result[w++] = b;
      result[w++] = c;
    }
    result.resize(w);
  }
  return result;
}

}  // namespace plimo::rig::proxy
