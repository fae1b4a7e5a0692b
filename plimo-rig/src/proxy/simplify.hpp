#pragma once
// Edge-collapse simplification with quadric error metrics over positions and weighted vertex
// attributes (Garland-Heckbert; Hoppe's attribute quadrics). The arrays hold only the vertices
// the indices use, so a small patch of a large mesh costs what the patch costs. Open borders and
// locked vertices never move, so patches simplified one by one keep their shared vertices.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace plimo::rig::proxy {

struct SimplifyInput {
  std::span<const std::uint32_t> indices;  // three per triangle, below the vertex count
  std::span<const float> positions;        // three per vertex
  std::span<const float> attributes;       // weights.size() per vertex
  std::span<const float> weights;          // per attribute, not negative
  std::span<const std::uint8_t> locks;     // per vertex, 1 = stays
  std::size_t target_index_count = 0;
  float target_error = 0;  // in position units
};

// The kept triangles, in the vertex numbering of the input: never more indices than given, a
// multiple of three.
std::vector<std::uint32_t> simplify_mesh(const SimplifyInput& in);

}  // namespace plimo::rig::proxy
