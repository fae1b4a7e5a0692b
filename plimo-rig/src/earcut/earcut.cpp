/*
 * Cuts a simple polygon without holes into triangles by clipping ears, within a limit on the
 * number of steps. triangulate builds a circular list of nodes in one winding, and Cutter::run
 * removes one ear after another from it. When no ear is left, it cleans the ring, then cuts away
 * small self-crossings, then splits the ring in two and starts again on each half. Larger polygons
 * also get a list sorted by z-order, so that an ear test visits only nearby points. Nodes live in
 * a pool that must not reallocate, because all links are raw pointers.
 */
#include "earcut.hpp"

#include <algorithm>

namespace plimo::rig::earcut {

namespace {

// One corner in up to two lists: prev and next form the ring, prev_z and next_z the list sorted by
// z. `i` is the index in the input points; a split copies it, so two nodes may share one index.
struct Node {
  std::uint32_t i = 0;
  double x = 0;
  double y = 0;
  Node* prev = nullptr;
  Node* next = nullptr;
  // 0 also means not computed yet; a corner whose real code is 0 is just computed again with the
  // same result.
  std::int32_t z = 0;
  Node* prev_z = nullptr;
  Node* next_z = nullptr;
};

class Cutter {
 public:
  Cutter(std::uint64_t max_steps, std::vector<Triangle>& out, std::vector<Node>& nodes)
      : budget_(max_steps), out_(out), nodes_(nodes) {}

  // The sum is twice the signed area, positive for counter-clockwise points with Y up: the unit
  // square gives 2. Clockwise input is inserted backwards, so the ring has one winding and the
  // sign tests below hold for both.
  Node* linked_list(std::span<const Point> pts) {
    double sum = 0;
    for (std::size_t i = 0, j = pts.size() - 1; i < pts.size(); j = i++) {
      sum += (pts[j][0] - pts[i][0]) * (pts[i][1] + pts[j][1]);
    }
    Node* last = nullptr;
    if (sum > 0) {
      for (std::size_t i = 0; i < pts.size(); ++i) last = insert(static_cast<std::uint32_t>(i), pts[i], last);
    } else {
      for (std::size_t i = pts.size(); i-- > 0;) last = insert(static_cast<std::uint32_t>(i), pts[i], last);
    }
    // Drops a closing point that repeats the first one.
    if (last && equals(last, last->next)) {
      remove(last);
      last = last->next;
    }
    return last;
  }

  // Pass 0 is a fresh ring, 1 follows the filter, 2 follows the cure of crossings. Only pass 0
  // builds the z list; later passes reuse it, since remove keeps both lists in step.
  void run(Node* ear, double min_x, double min_y, double inv_size, int pass) {
    if (!ear || over_) return;
    if (pass == 0 && inv_size != 0) index_curve(ear, min_x, min_y, inv_size);
    Node* stop = ear;
    // Ends when two nodes are left, which enclose no area.
    while (ear->prev != ear->next) {
      if (!step()) return;
      Node* prev = ear->prev;
      Node* next = ear->next;
      if (inv_size != 0 ? is_ear_hashed(ear, min_x, min_y, inv_size) : is_ear(ear)) {
        out_.push_back({prev->i, ear->i, next->i});
        remove(ear);
        ear = next;
        stop = next;
        continue;
      }
      ear = next;
      // A full round without an ear. Clipping an ear resets `stop`, as it can turn its neighbours
      // into ears.
      if (ear == stop) {
        if (pass == 0) {
          run(filter(ear, nullptr), min_x, min_y, inv_size, 1);
        } else if (pass == 1) {
          ear = cure_local_intersections(filter(ear, nullptr));
          run(ear, min_x, min_y, inv_size, 2);
        } else {
          split(ear, min_x, min_y, inv_size);
        }
        break;
      }
    }
  }

  bool over() const { return over_; }

 private:
  // Every loop over nodes pays here, which bounds the work on bad input. Once it fails, `over_`
  // stays set and callers unwind.
  bool step() {
    if (budget_ == 0) {
      over_ = true;
      return false;
    }
    --budget_;
    return true;
  }

  // The pool was reserved for every node a cut makes (split checks first), so nodes never move.
  Node* make() { return &nodes_.emplace_back(); }

  Node* insert(std::uint32_t i, const Point& p, Node* last) {
    Node& n = *make();
    n.i = i;
    n.x = p[0];
    n.y = p[1];
    if (!last) {
      n.prev = &n;
      n.next = &n;
    } else {
      n.next = last->next;
      n.prev = last;
      last->next->prev = &n;
      last->next = &n;
    }
    return &n;
  }

  // The removed node keeps its own links, and filter and cure_local_intersections read them right
  // after the call.
  static void remove(Node* p) {
    p->next->prev = p->prev;
    p->prev->next = p->next;
    if (p->prev_z) p->prev_z->next_z = p->next_z;
    if (p->next_z) p->next_z->prev_z = p->prev_z;
  }

  static bool equals(const Node* a, const Node* b) { return a->x == b->x && a->y == b->y; }

  // Twice the signed area of the turn p q r; negative for a convex corner of the ring.
  static double area(const Node* p, const Node* q, const Node* r) {
    return (q->y - p->y) * (r->x - q->x) - (q->x - p->x) * (r->y - q->y);
  }

  // Points on an edge count as inside.
  static bool point_in_triangle(double ax, double ay, double bx, double by, double cx, double cy, double px,
                                double py) {
    return (cx - px) * (ay - py) >= (ax - px) * (cy - py) && (ax - px) * (by - py) >= (bx - px) * (ay - py) &&
           (bx - px) * (cy - py) >= (cx - px) * (by - py);
  }

  // A point equal to the triangle's first corner does not count as inside.
  static bool point_in_triangle_except_first(double ax, double ay, double bx, double by, double cx, double cy,
                                             double px, double py) {
    return !(ax == px && ay == py) && point_in_triangle(ax, ay, bx, by, cx, cy, px, py);
  }

  // Drops repeated and collinear points between start and end.
  Node* filter(Node* start, Node* end) {
    if (!start) return start;
    if (!end) end = start;
    Node* p = start;
    bool again = false;
    do {
      if (!step()) return end;
      again = false;
      if (equals(p, p->next) || area(p->prev, p, p->next) == 0) {
        remove(p);
        // Steps back and moves the end, because the removal may have made the previous corner
        // collinear: of (0,0), (1,0), (2,0) the middle one goes.
        p = end = p->prev;
        if (p == p->next) break;
        again = true;
      } else {
        p = p->next;
      }
    } while (again || p != end);
    return end;
  }

  bool blocks(const Node* p, const Node* a, const Node* b, const Node* c, double x0, double y0, double x1,
              double y1) const {
    // The cheap box test comes first. Convex corners are skipped: if a simple ring has a corner
    // inside the triangle, it also has a reflex or straight one there.
    return p->x >= x0 && p->x <= x1 && p->y >= y0 && p->y <= y1 &&
           point_in_triangle_except_first(a->x, a->y, b->x, b->y, c->x, c->y, p->x, p->y) &&
           area(p->prev, p, p->next) >= 0;
  }

  bool is_ear(Node* ear) {
    const Node* a = ear->prev;
    const Node* b = ear;
    const Node* c = ear->next;
    // A reflex or straight corner is no ear.
    if (area(a, b, c) >= 0) return false;
    const double x0 = std::min({a->x, b->x, c->x}), y0 = std::min({a->y, b->y, c->y});
    const double x1 = std::max({a->x, b->x, c->x}), y1 = std::max({a->y, b->y, c->y});
    for (const Node* p = c->next; p != a; p = p->next) {
      if (!step()) return false;
      if (blocks(p, a, b, c, x0, y0, x1, y1)) return false;
    }
    return true;
  }

  bool is_ear_hashed(Node* ear, double min_x, double min_y, double inv_size) {
    const Node* a = ear->prev;
    const Node* b = ear;
    const Node* c = ear->next;
    if (area(a, b, c) >= 0) return false;
    const double x0 = std::min({a->x, b->x, c->x}), y0 = std::min({a->y, b->y, c->y});
    const double x1 = std::max({a->x, b->x, c->x}), y1 = std::max({a->y, b->y, c->y});
    // The z code never falls when x or y grows, so any point in the box has a code between those
    // of its two corners. Walking both ways from the ear until the code leaves this range misses
    // no such point.
    const std::int32_t min_z = z_order(x0, y0, min_x, min_y, inv_size);
    const std::int32_t max_z = z_order(x1, y1, min_x, min_y, inv_size);
    const Node* p = ear->prev_z;
    const Node* n = ear->next_z;
    const auto hit = [&](const Node* q) { return q != a && q != c && blocks(q, a, b, c, x0, y0, x1, y1); };
    while (p && p->z >= min_z && n && n->z <= max_z) {
      if (!step()) return false;
      if (hit(p)) return false;
      p = p->prev_z;
      if (hit(n)) return false;
      n = n->next_z;
    }
    // One direction has run out; the other is finished alone.
    while (p && p->z >= min_z) {
      if (!step()) return false;
      if (hit(p)) return false;
      p = p->prev_z;
    }
    while (n && n->z <= max_z) {
      if (!step()) return false;
      if (hit(n)) return false;
      n = n->next_z;
    }
    return true;
  }

  static int sign(double v) { return v > 0 ? 1 : v < 0 ? -1 : 0; }

  static bool on_segment(const Node* p, const Node* q, const Node* r) {
    return q->x <= std::max(p->x, r->x) && q->x >= std::min(p->x, r->x) && q->y <= std::max(p->y, r->y) &&
           q->y >= std::min(p->y, r->y);
  }

  // Segments cross when each separates the other's ends. The four zero cases add ends that touch
  // the other segment.
  static bool intersects(const Node* p1, const Node* q1, const Node* p2, const Node* q2) {
    const int o1 = sign(area(p1, q1, p2));
    const int o2 = sign(area(p1, q1, q2));
    const int o3 = sign(area(p2, q2, p1));
    const int o4 = sign(area(p2, q2, q1));
    if (o1 != o2 && o3 != o4) return true;
    if (o1 == 0 && on_segment(p1, p2, q1)) return true;
    if (o2 == 0 && on_segment(p1, q2, q1)) return true;
    if (o3 == 0 && on_segment(p2, p1, q2)) return true;
    if (o4 == 0 && on_segment(p2, q1, q2)) return true;
    return false;
  }

  // Tells whether the line from a to b starts into the polygon at corner a. A convex corner needs
  // b between both edges; at a reflex one b has only to avoid the outer wedge.
  static bool locally_inside(const Node* a, const Node* b) {
    return area(a->prev, a, a->next) < 0 ? area(a, b, a->next) >= 0 && area(a, a->prev, b) >= 0
                                         : area(a, b, a->prev) < 0 || area(a, a->next, b) < 0;
  }

  Node* cure_local_intersections(Node* start) {
    if (!start) return start;
    Node* p = start;
    do {
      if (!step()) return p;
      Node* a = p->prev;
      Node* b = p->next->next;
      if (!equals(a, b) && intersects(a, p, p->next, b) && locally_inside(a, b) && locally_inside(b, a)) {
        // Edges a-p and p.next-b cross, so triangle a, p, b is cut and both middle nodes go. The
        // second removal joins a to b, because the first has already set p.next's back link to a.
        out_.push_back({a->i, p->i, b->i});
        remove(p);
        remove(p->next);
        p = start = b;
      }
      p = p->next;
    } while (p != start);
    return filter(p, nullptr);
  }

  bool intersects_polygon(const Node* a, const Node* b) {
    const Node* p = a;
    do {
      // Running out of steps counts as a crossing, so no diagonal is accepted on a partial check.
      if (!step()) return true;
      // Edges at either end of the diagonal are skipped by index, which also covers copies made by
      // earlier splits.
      if (p->i != a->i && p->next->i != a->i && p->i != b->i && p->next->i != b->i && intersects(p, p->next, a, b)) {
        return true;
      }
      p = p->next;
    } while (p != a);
    return false;
  }

  bool middle_inside(const Node* a, const Node* b) {
    const Node* p = a;
    bool inside = false;
    const double px = (a->x + b->x) / 2, py = (a->y + b->y) / 2;
    do {
      if (!step()) return false;
      // Even-odd test: each edge to the right of the diagonal's midpoint flips the result.
      if (((p->y > py) != (p->next->y > py)) && p->next->y != p->y &&
          (px < (p->next->x - p->x) * (py - p->y) / (p->next->y - p->y) + p->x)) {
        inside = !inside;
      }
      p = p->next;
    } while (p != a);
    return inside;
  }

  bool valid_diagonal(const Node* a, const Node* b) {
    if (a->next->i == b->i || a->prev->i == b->i || intersects_polygon(a, b)) return false;
    if (locally_inside(a, b) && locally_inside(b, a) && middle_inside(a, b) &&
        (area(a->prev, a, b->prev) != 0 || area(a, b->prev, b) != 0)) {
      return true;
    }
    // Also accepts a diagonal of zero length, where two reflex corners touch at one point.
    return equals(a, b) && area(a->prev, a, a->next) > 0 && area(b->prev, b, b->next) > 0;
  }

  Node* split_polygon(Node* a, Node* b) {
    // Growing the pool would move the nodes and break every pointer, so the cut stops as if out of
    // steps.
    if (nodes_.capacity() - nodes_.size() < 2) {
      over_ = true;
      budget_ = 0;
      return a;
    }
    Node& a2 = *make();
    a2.i = a->i;
    a2.x = a->x;
    a2.y = a->y;
    Node& b2 = *make();
    b2.i = b->i;
    b2.x = b->x;
    b2.y = b->y;
    Node* an = a->next;
    Node* bp = b->prev;
    // In a ring 0 to 5, a split between 0 and 3 leaves 0, 3, 4, 5 on the old nodes and 1, 2 with
    // the two copies on the other ring.
    a->next = b;
    b->prev = a;
    a2.next = an;
    an->prev = &a2;
    b2.next = &a2;
    a2.prev = &b2;
    bp->next = &b2;
    b2.prev = bp;
    return &b2;
  }

  void split(Node* start, double min_x, double min_y, double inv_size) {
    Node* a = start;
    do {
      // Starts two nodes on and stops before a.prev, since neighbours already share an edge.
      Node* b = a->next->next;
      while (b != a->prev) {
        if (!step()) return;
        if (a->i != b->i && valid_diagonal(a, b)) {
          Node* c = split_polygon(a, b);
          a = filter(a, a->next);
          c = filter(c, c->next);
          run(a, min_x, min_y, inv_size, 0);
          run(c, min_x, min_y, inv_size, 0);
          return;
        }
        b = b->next;
      }
      a = a->next;
    } while (a != start);
  }

  static std::int32_t z_order(double px, double py, double min_x, double min_y, double inv_size) {
    auto x = static_cast<std::uint32_t>(static_cast<std::int32_t>((px - min_x) * inv_size));
    auto y = static_cast<std::uint32_t>(static_cast<std::int32_t>((py - min_y) * inv_size));
    // Spreads the bits apart so that x and y can interleave: x = 3 becomes 5, y = 1 becomes 2
    // after the shift, together 7.
    x = (x | (x << 8)) & 0x00FF00FFu;
    x = (x | (x << 4)) & 0x0F0F0F0Fu;
    x = (x | (x << 2)) & 0x33333333u;
    x = (x | (x << 1)) & 0x55555555u;
    y = (y | (y << 8)) & 0x00FF00FFu;
    y = (y | (y << 4)) & 0x0F0F0F0Fu;
    y = (y | (y << 2)) & 0x33333333u;
    y = (y | (y << 1)) & 0x55555555u;
    return static_cast<std::int32_t>(x | (y << 1));
  }

  void index_curve(Node* start, double min_x, double min_y, double inv_size) {
    Node* p = start;
    do {
      if (p->z == 0) p->z = z_order(p->x, p->y, min_x, min_y, inv_size);
      p->prev_z = p->prev;
      p->next_z = p->next;
      p = p->next;
    } while (p != start);
    // Opens the circle into a list with two ends, which the sort needs to stop.
    p->prev_z->next_z = nullptr;
    p->prev_z = nullptr;
    sort_linked(p);
  }

  // Bottom-up merge sort of the z list by z value, stable.
  static void sort_linked(Node* list) {
    std::size_t in_size = 1;
    std::size_t merges = 0;
    do {
      Node* p = list;
      list = nullptr;
      Node* tail = nullptr;
      merges = 0;
      while (p) {
        ++merges;
        Node* q = p;
        std::size_t p_size = 0;
        // Measures the first run, at most in_size nodes; q ends up at the start of the second.
        for (std::size_t i = 0; i < in_size; ++i) {
          ++p_size;
          q = q->next_z;
          if (!q) break;
        }
        std::size_t q_size = in_size;
        while (p_size > 0 || (q_size > 0 && q)) {
          Node* e = nullptr;
          // On equal codes the first run wins, which keeps the sort stable.
          if (p_size != 0 && (q_size == 0 || !q || p->z <= q->z)) {
            e = p;
            p = p->next_z;
            --p_size;
          } else {
            e = q;
            q = q->next_z;
            --q_size;
          }
          if (tail) {
            tail->next_z = e;
          } else {
            list = e;
          }
          e->prev_z = tail;
          tail = e;
        }
        p = q;
      }
      tail->next_z = nullptr;
      in_size *= 2;
    } while (merges > 1);
  }

  std::uint64_t budget_;
  bool over_ = false;
  std::vector<Triangle>& out_;
  std::vector<Node>& nodes_;
};

}  // namespace

// Returns false only when steps or pool ran out; `out` then holds the triangles found so far.
// Fewer than three points give true and no triangles.
bool triangulate(std::span<const Point> points, std::uint64_t max_steps, std::vector<Triangle>& out) {
  out.clear();
  if (points.size() < 3) return true;
  // One pool per thread, kept between polygons: a mesh's many small polygons allocate nothing.
  // Every split adds two nodes and there are fewer splits than points.
  thread_local std::vector<Node> pool;
  pool.clear();
  pool.reserve(3 * points.size() + 8);
  Cutter cutter(max_steps, out, pool);
  Node* outer = cutter.linked_list(points);
  if (!outer || outer->next == outer->prev) return true;
  double min_x = 0, min_y = 0, inv_size = 0;
  if (points.size() > kHashAbove) {
    min_x = points[0][0];
    min_y = points[0][1];
    double max_x = min_x, max_y = min_y;
    for (const auto& p : points) {
      min_x = std::min(min_x, p[0]);
      min_y = std::min(min_y, p[1]);
      max_x = std::max(max_x, p[0]);
      max_y = std::max(max_y, p[1]);
    }
    const double size = std::max(max_x - min_x, max_y - min_y);
    // Scales the longer side to 32767, so each coordinate fits 15 bits: in a box 100 wide, 50 maps
    // to 16383. A size of 0 turns the z list off.
    inv_size = size != 0 ? 32767 / size : 0;
  }
  cutter.run(outer, min_x, min_y, inv_size, 0);
  return !cutter.over();
}

// Unlike the overload above, drops a partial result.
std::optional<std::vector<Triangle>> triangulate(std::span<const Point> points, std::uint64_t max_steps) {
  std::vector<Triangle> out;
  if (!triangulate(points, max_steps, out)) return std::nullopt;
  return out;
}

}  // namespace plimo::rig::earcut
