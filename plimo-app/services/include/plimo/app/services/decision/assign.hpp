#pragma once
// The chain assignment of the bone mapping: the model rates each role on its own; this makes the
// picks agree along the spine, arm and leg chains (no bone twice, parent before child, limbs
// below the body bones already chosen) by an exhaustive depth-first search per chain.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "plimo/app/services/decision/prompts.hpp"

namespace plimo::app {

// One (candidate or none, probability) pair read from a choice answer.
struct DecisionPick {
  std::optional<std::size_t> candidate;  // none: the "none" choice
  double probability = 0;
};

// Role name -> its picks in answer order; a role without an answer has no entry.
using DecisionPickLists = std::map<std::string, std::vector<DecisionPick>, std::less<>>;

struct DecisionAssignment {
  std::optional<std::int64_t> bone;
  double confidence = 0;
  bool operator==(const DecisionAssignment&) const = default;
};
using DecisionAssignments = std::map<std::string, DecisionAssignment, std::less<>>;

// The chains in the order they are solved.
struct DecisionChain {
  std::span<const std::string_view> roles;
};
std::span<const DecisionChain> decision_chains();

struct DecisionOption {
  std::optional<std::int64_t> bone;
  double probability = 0;
};

struct DecisionSearch {
  std::optional<std::int64_t> anchor;
  std::vector<std::vector<DecisionOption>> options;  // per chain role, in chain order
  double best_score;
  std::vector<DecisionOption> best_path;
  const SkeletonGraph* graph = nullptr;
  const std::unordered_set<std::int64_t>* used = nullptr;
};

// One step of the search at `depth` after the bone `previous` (none at the start or after only
// none options) with `gap` = 1 + the none options since it.
void decision_assign_search(DecisionSearch& search, std::size_t depth, std::optional<std::int64_t> previous,
                            std::size_t gap, double score, std::vector<DecisionOption>& path);

// Every chain in order over the pick lists; candidates maps a candidate index to its bone id.
DecisionAssignments decision_assign_chains(const DecisionPickLists& picks, std::span<const std::int64_t> candidates,
                                           const SkeletonGraph& graph);

}  // namespace plimo::app
