/*
 * Chooses a bone for each body role from lists of weighted picks, so that the choices also fit the
 * parent links of the skeleton. Roles are grouped into five chains solved one after another, each
 * by a depth-first search for the highest sum of log probabilities. Bones chosen for one chain are
 * closed to the later ones. The spine has to come first, because arms and legs are tied to the
 * Chest and Hips bones it settled on.
 */
#include "plimo/app/services/decision/assign.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <compare>
#include <limits>

namespace plimo::app {

namespace {

// Roles run from the root outwards, since the search expects each chosen bone to lie below the one
// chosen before it.
constexpr std::array<std::string_view, 7> kSpine = {"Hips", "Spine", "Chest", "Spine2", "Spine3", "Neck", "Head"};
constexpr std::array<std::string_view, 4> kArmL = {"Shoulder.L", "UpperArm.L", "LowerArm.L", "Hand.L"};
constexpr std::array<std::string_view, 4> kArmR = {"Shoulder.R", "UpperArm.R", "LowerArm.R", "Hand.R"};
constexpr std::array<std::string_view, 4> kLegL = {"UpperLeg.L", "LowerLeg.L", "Foot.L", "Toe.L"};
constexpr std::array<std::string_view, 4> kLegR = {"UpperLeg.R", "LowerLeg.R", "Foot.R", "Toe.R"};
constexpr std::array<DecisionChain, 5> kChains = {{{kSpine}, {kArmL}, {kArmR}, {kLegL}, {kLegR}}};

// With the "no bone" option added, a role has at most 7 choices, which bounds the seven spine
// roles at 7^7 = 823543 full paths before pruning.
constexpr std::size_t kMaxBoneOptions = 6;
// Makes leaving a role empty costly: a "no bone" probability of 0.9 counts as 0.009, so a bone at
// 0.05 still wins on score.
constexpr double kNoneFactor = 0.01;
// Keeps the logarithm finite for a probability of zero: log(0.0001) is about -9.2, a heavy cost
// but not an exclusion.
constexpr double kFloor = 0.0001;
constexpr std::size_t kAnchorSteps = 64;

// Whether `target` lies above `bone` within `max_steps` skeleton_parent steps.
bool reaches(const SkeletonGraph& graph, std::int64_t bone, std::int64_t target, std::size_t max_steps) {
  std::optional<std::int64_t> at = bone;
  // The walk begins at the parent, so a bone does not reach itself. The step limit also ends it if
  // parent links form a loop.
  for (std::size_t steps = 1; steps <= max_steps; ++steps) {
    at = graph.parent(*at);
    if (!at) return false;
    if (*at == target) return true;
  }
  return false;
}

bool in_path(const std::vector<DecisionOption>& path, std::int64_t bone) {
  return std::any_of(path.begin(), path.end(), [&](const DecisionOption& o) { return o.bone == bone; });
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

std::span<const DecisionChain> decision_chains() { return kChains; }

// Extends path by one role per level and undoes each push on return, so path is back to its former
// state when a call ends. previous is the last real bone chosen, and gap counts the roles from it
// to the current one.
void decision_assign_search(DecisionSearch& search, std::size_t depth, std::optional<std::int64_t> previous,
                            std::size_t gap, double score, std::vector<DecisionOption>& path) {
  // A term log(p + 0.0001) is at most zero while p is at most 0.9999, so a branch already no
  // better than the best is dropped. On equal scores the path found first stays.
  if (score <= search.best_score) return;
  if (depth == search.options.size()) {
    search.best_score = score;
    search.best_path = path;
    return;
  }
  for (const DecisionOption& o : search.options[depth]) {
    if (!o.bone) {
      path.push_back(o);
      // Leaving a role empty keeps the previous bone and widens the gap, so the next role may lie
      // further down the skeleton.
      decision_assign_search(search, depth + 1, previous, gap + 1, score + std::log(o.probability + kFloor), path);
      path.pop_back();
      continue;
    }
    const std::int64_t b = *o.bone;
    if (search.used->contains(b) || in_path(path, b)) continue;
    if (previous) {
      // Two parent steps are allowed per role, which leaves room for a helper bone in between:
      // neighbouring roles may be 2 steps apart, and with one role left empty 4.
      if (!reaches(*search.graph, b, *previous, 2 * gap)) continue;
    } else if (depth == 0 && search.anchor && b != *search.anchor) {
      if (!reaches(*search.graph, b, *search.anchor, kAnchorSteps)) continue;
    }
    path.push_back(o);
    decision_assign_search(search, depth + 1, b, 1, score + std::log(o.probability + kFloor), path);
    path.pop_back();
  }
}

// Each role with a pick list gets an entry in the result, with or without a bone. Candidate
// numbers in the picks index into candidates without a range check, so they must fit it.
DecisionAssignments decision_assign_chains(const DecisionPickLists& picks, std::span<const std::int64_t> candidates,
                                           const SkeletonGraph& graph) {
  DecisionAssignments out;
  std::unordered_set<std::int64_t> used;
  for (const DecisionChain& chain : kChains) {
    std::vector<std::string_view> roles;
    std::vector<const std::vector<DecisionPick>*> role_picks;
    for (std::string_view role : chain.roles) {
      auto it = picks.find(role);
      // A role without picks is left out of the search altogether and so does not widen the gap
      // between its neighbours.
      if (it == picks.end()) continue;
      roles.push_back(role);
      role_picks.push_back(&it->second);
    }
    if (roles.empty()) continue;

    DecisionSearch search;
    search.best_score = -std::numeric_limits<double>::infinity();
    search.graph = &graph;
    search.used = &used;
    const std::string_view first = chain.roles.front();
    const std::string_view anchor_role = starts_with(first, "Shoulder")   ? "Chest"
                                         : starts_with(first, "UpperLeg") ? "Hips"
                                                                          : "";
    if (!anchor_role.empty()) {
      // If the spine left Chest or Hips without a bone, no anchor is set and the limb may start
      // anywhere.
      if (auto it = out.find(anchor_role); it != out.end() && it->second.bone) search.anchor = it->second.bone;
    }
    for (std::size_t r = 0; r < roles.size(); ++r) {
      std::vector<DecisionOption> options;
      std::optional<double> first_none;
      for (const DecisionPick& p : *role_picks[r]) {
        if (p.candidate) {
          options.push_back({candidates[*p.candidate], p.probability});
        } else if (!first_none) {
          first_none = p.probability;
        }
      }
      // The stable sort keeps equal probabilities in pick order, and strong_order gives a valid
      // ordering even if a NaN turns up.
      std::stable_sort(options.begin(), options.end(), [](const DecisionOption& a, const DecisionOption& b) {
        return std::strong_order(a.probability, b.probability) > 0;
      });
      if (options.size() > kMaxBoneOptions) options.resize(kMaxBoneOptions);
      const bool extra_spine = roles[r] == "Spine2" || roles[r] == "Spine3";
      // Added after the cut to six, so "no bone" stays available for every role. Spine2 and Spine3
      // keep its full weight: 0.6 stays 0.6 there but becomes 0.006 for Chest.
      options.push_back({std::nullopt, first_none.value_or(0.0) * (extra_spine ? 1.0 : kNoneFactor)});
      search.options.push_back(std::move(options));
    }
    std::vector<DecisionOption> path;
    decision_assign_search(search, 0, std::nullopt, 1, 0.0, path);

    for (std::size_t r = 0; r < roles.size(); ++r) {
      DecisionAssignment a;
      if (r < search.best_path.size() && search.best_path[r].bone) {
        const std::int64_t b = *search.best_path[r].bone;
        a.bone = b;
        // Confidence is the probability as picked, without the factor and floor used for scoring.
        for (const DecisionPick& p : *role_picks[r]) {
          if (p.candidate && candidates[*p.candidate] == b) {
            a.confidence = p.probability;
            break;
          }
        }
        used.insert(b);
      } else {
        for (const DecisionPick& p : *role_picks[r]) {
          if (!p.candidate) {
            a.confidence = p.probability;
            break;
          }
        }
      }
      out.insert_or_assign(std::string(roles[r]), a);
    }
  }
  return out;
}

}  // namespace plimo::app
