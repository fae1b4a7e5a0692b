#pragma once
// The texts the bone mapping sends the decision model: the skeleton as an indented tree, the
// legend of bone-naming habits, a bone's children, the humanoid roles with their side hints, and
// the keyword filter that keeps non-body bones out of the candidates. English with Japanese and
// Chinese bone names; never shown to the user.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "plimo/app/common/skeleton.hpp"

namespace plimo::app {

// A character's bones, built anew for each mapping call and only read.
class SkeletonGraph {
 public:
  explicit SkeletonGraph(std::span<const SkeletonBone> bones);

  std::span<const SkeletonBone> nodes() const { return nodes_; }
  // The bone of that id (the later one when two share it), or null.
  const SkeletonBone* find(std::int64_t id) const;
  // The indices (into nodes()) of the bones whose parent is that id, in bone order; null when none.
  const std::vector<std::size_t>* children(std::int64_t id) const;
  // The parent id, only when both the bone and its parent are in the graph.
  std::optional<std::int64_t> parent(std::int64_t id) const;
  // skeleton_parent steps up to a bone without one, counted up to `limit`.
  std::size_t depth(std::int64_t id, std::size_t limit) const;

 private:
  std::span<const SkeletonBone> nodes_;
  std::unordered_map<std::int64_t, std::size_t> by_id_;
  std::unordered_map<std::int64_t, std::vector<std::size_t>> children_;
};

// The header and the bone tree (64 levels deep at most), ending with a line break.
std::string decision_skeleton_text(const SkeletonGraph& graph);
// The tree lines of one node and everything below it.
void decision_bone_tree_lines(const SkeletonGraph& graph, std::size_t node, std::size_t depth, std::string& out);
// A line break, the legend and a line break (first request only).
std::string_view decision_legend();
// "-" without children, else the first six children's names joined by ", ".
std::string decision_join_text(const SkeletonGraph& graph, std::int64_t id);
// The role's description and its side hint (with name hints when long_side).
std::string decision_role_hint(std::string_view role, bool long_side);
// Whether the name marks hair, cloth, twist and other non-body bones.
bool bone_is_non_body(std::string_view name);

}  // namespace plimo::app
