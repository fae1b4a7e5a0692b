#pragma once
// The assistant bone mapping: asks the decision model which bone of a self-retargeted
// character's skeleton fills each humanoid role, makes the answers agree along the chains and
// has the uncertain ones checked once more. Runs on the caller's thread, without any lock held.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/app/common/skeleton.hpp"
#include "plimo/app/services/decision/client.hpp"
#include "plimo/base/result.hpp"
#include "plimo/core/config/settings.hpp"

namespace plimo::app {

// The 23 roles the choice pass asks about, in order.
std::span<const std::string_view> decision_mapping_roles();

struct BoneProposal {
  std::string role;
  std::optional<std::string> bone;  // the id in decimal
  std::optional<std::string> bone_name;
  double confidence = 0;
  std::optional<double> verified;
  bool apply = false;
  bool operator==(const BoneProposal&) const = default;
};

// A verification probability at or above this takes a bone over without review.
inline constexpr double kDecisionVerifiedApply = 0.6;
// At most this many candidates are offered (the shallowest first), then "none".
inline constexpr std::size_t kDecisionMaxCandidates = 254;

// Where a provider's requests go, the model and the body form, from the settings and the key.
DecisionRequest decision_connection(const core::DecisionSettings& settings, std::string key);
// The provider the settings name: "jev", "openai" or else "typesafe".
std::string_view decision_provider(std::string_view setting);
// The origins of the three providers' services.
std::string_view decision_provider_origin(std::string_view provider);

// The candidates of the choice pass: indices into `bones`.
std::vector<std::size_t> decision_candidates(std::span<const SkeletonBone> bones);

// The first request's questions and input for the bones (what decision_map_bones sends).
struct DecisionChoicePass {
  std::vector<std::size_t> candidates;
  std::vector<DecisionChoice> choices;
  std::vector<DecisionQuestion> questions;  // share `choices`
  std::string input;
};
DecisionChoicePass decision_choice_pass(std::span<const SkeletonBone> bones);

// One row per requested mapping role, in role-table order, or the Korean error text. The key is
// read from the credential store ("Plimo Dozedide/decision/<provider>").
base::Result<std::vector<BoneProposal>, std::string> decision_map_bones(const core::DecisionSettings& settings,
                                                                        std::span<const SkeletonBone> bones,
                                                                        std::span<const std::string> roles);

}  // namespace plimo::app
