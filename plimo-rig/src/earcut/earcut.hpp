#pragma once
// Ear-clipping triangulation of one simple outer loop (no holes), after the earcut algorithm:
// a doubly linked ring of points, ears clipped in three passes (plain; after dropping repeated
// and collinear points and curing small self-intersections; then splitting the ring along a
// valid diagonal), with a z-order index of the points above 80 of them so that the ear test
// looks only at nearby points.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace plimo::rig::earcut {

using Point = std::array<double, 2>;
using Triangle = std::array<std::uint32_t, 3>;

// Points above this count are indexed along a z-order curve.
inline constexpr std::size_t kHashAbove = 80;

// Triangles as (previous, ear, next) point positions, keeping the loop's winding as earcut
// emits it. `max_steps` bounds the work (ear tests and diagonal searches); none when the
// polygon needs more, which only a badly tangled loop does. Points must be finite.
std::optional<std::vector<Triangle>> triangulate(std::span<const Point> points, std::uint64_t max_steps);
// The same into `out` (cleared first); false when the work bound was reached.
bool triangulate(std::span<const Point> points, std::uint64_t max_steps, std::vector<Triangle>& out);

}  // namespace plimo::rig::earcut
