/*
 * Asks a remote decision model which bone of a skeleton plays each body role, and turns the
 * answers into proposal rows. decision_map_bones runs the whole path: it refuses skeletons whose
 * names say nothing, reads the key, sends one multiple-choice question per role, passes the picks
 * through decision_assign_chains, then asks yes or no about the bones that stayed below the apply
 * threshold. A bone goes by three numbers on the way: its position in the input span, its position
 * in the candidate list (the 12 in "b12") and its own id. Mixing them up selects a wrong bone
 * without any error.
 */
#include "plimo/app/services/decision/map_bones.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "plimo/app/services/account/credential_store.hpp"
#include "plimo/app/services/decision/assign.hpp"
#include "plimo/app/services/decision/prompts.hpp"
#include "plimo/base/unicode.hpp"

namespace plimo::app {

namespace {

// Questions, picks and result rows all follow this order. The part before ".L" or ".R" has to
// match a key of the role text table in prompts.cpp, or decision_role_hint has no description to
// put in the question.
constexpr std::array<std::string_view, 23> kRoles = {
    "Hips",       "Spine",      "Chest",  "Spine2",     "Spine3",     "Neck",       "Head",   "Shoulder.L",
    "UpperArm.L", "LowerArm.L", "Hand.L", "Shoulder.R", "UpperArm.R", "LowerArm.R", "Hand.R", "UpperLeg.L",
    "LowerLeg.L", "Foot.L",     "Toe.L",  "UpperLeg.R", "LowerLeg.R", "Foot.R",     "Toe.R"};

constexpr std::string_view kMeaningless =
    "뼈 이름이 Bone, Bone.001처럼 의미 없는 이름이라 AI가 고를 수 없어요. 직접 골라주세요.";
constexpr std::string_view kNoKey = "판단 모델 API 키가 없어요. 설정 > AI 에이전트 > AI 판단 모델에서 넣어주세요.";
constexpr std::string_view kNoneDescription =
    "This skeleton really has no bone for this role (use only when nothing fits)";
// Ceiling for counting ancestors when candidates are ranked by depth; it also ends the count if
// parents form a loop.
constexpr std::size_t kDepthCount = 257;
// Ancestors listed above a bone in a path; the bound also ends the walk if parents form a loop.
constexpr std::size_t kPathAncestors = 64;

// True when nothing but digits, spaces and "-._" is left after the leading "bone" words:
// "Bone.001" leaves ".001" and counts, "Bone_L" leaves "_l" and does not. A plain "Bone" leaves
// nothing, which counts too.
bool meaningless_name(std::string_view name) {
  std::string lower = base::unicode::to_lower(name);
  std::string_view rest = lower;
  if (rest.substr(0, 4) != "bone") return false;
  while (rest.substr(0, 4) == "bone") rest.remove_prefix(4);
  return std::all_of(rest.begin(), rest.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == ' ' || c == '-' || c == '.' || c == '_'; });
}

// Question names carry "_" in place of the dot, so "UpperArm.L" is asked as "UpperArm_L". Answers
// are looked up through this same function, which keeps both sides in step.
std::string question_name(std::string_view role) {
  std::string out(role);
  std::replace(out.begin(), out.end(), '.', '_');
  return out;
}

// Bones of finger fans: a bone with three or more children that are all short unbranched
// chains (two to four bones ending in a leaf) gives away all of them.
std::unordered_set<std::int64_t> finger_fan_bones(const SkeletonGraph& graph) {
  std::unordered_set<std::int64_t> out;
  std::vector<std::int64_t> walk;
  std::vector<std::int64_t> fan;
  for (const SkeletonBone& b : graph.nodes()) {
    const auto* kids = graph.children(b.id);
    if (kids == nullptr || kids->size() < 3) continue;
    fan.clear();
    bool all = true;
    for (std::size_t c : *kids) {
      walk.clear();
      std::size_t at = c;
      bool pass = false;
      // k is the number of bones walked so far. A leaf at k = 1 is too short to be a finger, and a
      // fourth bone that still has a child ends the walk as too long, so a loop cannot hold it
      // either.
      for (std::size_t k = 1;; ++k) {
        walk.push_back(graph.nodes()[at].id);
        const auto* next = graph.children(graph.nodes()[at].id);
        if (next == nullptr || next->empty()) {
          pass = k >= 2 && k <= 4;
          break;
        }
        if (next->size() >= 2 || k == 4) break;
        at = next->front();
      }
      // One child that is no short chain rejects the whole fan. Hips with two legs and a spine are
      // kept this way, because the spine branches at the shoulders.
      if (!pass) {
        all = false;
        break;
      }
      fan.insert(fan.end(), walk.begin(), walk.end());
    }
    // Only the chains go in, not the bone they hang from: a hand with five fingers of three bones
    // gives 15 ids and stays a candidate itself.
    if (all) out.insert(fan.begin(), fan.end());
  }
  return out;
}

// Reads a choice name back into a candidate position. With 20 candidates "b12" gives 12, while
// "b20", "b", "b1x" and a number too big for size_t give nothing.
std::optional<std::size_t> decode_pick(std::string_view value, std::size_t candidates) {
  if (value.size() < 2 || value[0] != 'b') return std::nullopt;
  std::string_view digits = value.substr(1);
  // from_chars takes no plus sign, so one is dropped here; the digit check below then refuses a
  // second sign.
  if (digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') return std::nullopt;
  std::size_t n = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size() || n >= candidates) return std::nullopt;
  return n;
}

// Collects the bone and its ancestors upward, then writes them in reverse, as in "Hips > Spine >
// Chest". The id must be in the graph, since the found bone is dereferenced; parent() only returns
// ids that can be found.
std::string path_from_root(const SkeletonGraph& graph, std::int64_t id) {
  std::vector<const SkeletonBone*> up{graph.find(id)};
  std::optional<std::int64_t> at = id;
  for (std::size_t i = 0; i < kPathAncestors; ++i) {
    at = graph.parent(*at);
    if (!at) break;
    up.push_back(graph.find(*at));
  }
  std::string out;
  for (auto it = up.rbegin(); it != up.rend(); ++it) {
    if (!out.empty()) out += " > ";
    out += (*it)->name;
  }
  return out;
}

}  // namespace

std::span<const std::string_view> decision_mapping_roles() { return kRoles; }

// Any other setting, an empty one included, falls back to the last provider. The result is a
// literal, so callers may keep the view.
std::string_view decision_provider(std::string_view setting) {
  if (setting == "jev") return "jev";
  if (setting == "openai") return "openai";
  return "typesafe";
}

std::string_view decision_provider_origin(std::string_view provider) {
  if (provider == "jev") return "https://api.jev.ai";
  if (provider == "openai") return "https://api.openai.com";
  return "https://api.typesafe.dev";
}

// Fills in the provider's defaults, then lets non-blank settings override the origin and the
// model. The path still follows the provider, so a custom base has to serve the same path.
DecisionRequest decision_connection(const core::DecisionSettings& settings, std::string key) {
  const std::string_view provider = decision_provider(settings.provider);
  std::string_view origin = decision_provider_origin(provider);
  std::string_view path = provider == "typesafe" ? "/v1/systemone" : "/v1/decisions";
  std::string_view model = provider == "jev" ? "typesafe/jev-1.14" : provider == "openai" ? "gpt-6-luna" : "jev-latest";
  // Trailing slashes go because the path brings its own leading one.
  if (std::string_view base = base::unicode::trim(settings.base_url); !base.empty()) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    origin = base;
  }
  if (std::string_view m = base::unicode::trim(settings.model); !m.empty()) model = m;
  DecisionRequest out;
  out.address = std::string(origin) + std::string(path);
  out.mode = std::string(model);
  out.api_key = std::move(key);
  out.list_form = provider == "openai";
  return out;
}

// Returns positions in the input span, not ids. They are in input order unless the list is over
// the cap, in which case they are ordered by depth.
std::vector<std::size_t> decision_candidates(std::span<const SkeletonBone> bones) {
  SkeletonGraph graph(bones);
  const auto fingers = finger_fan_bones(graph);
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < bones.size(); ++i) {
    if (bone_is_non_body(bones[i].name) || fingers.contains(bones[i].id)) continue;
    out.push_back(i);
  }
  if (out.size() > kDecisionMaxCandidates) {
    // Over the cap the bones nearest the root stay, since deep ones are more often tips and
    // extras. The sort is stable, so bones of equal depth keep their input order. The depths are
    // indexed by input position and filled in for candidates only.
    std::vector<std::size_t> depth(bones.size());
    for (std::size_t i : out) depth[i] = graph.depth(bones[i].id, kDepthCount);
    std::stable_sort(out.begin(), out.end(), [&](std::size_t a, std::size_t b) { return depth[a] < depth[b]; });
    out.resize(kDecisionMaxCandidates);
  }
  return out;
}

DecisionChoicePass decision_choice_pass(std::span<const SkeletonBone> bones) {
  SkeletonGraph graph(bones);
  DecisionChoicePass out;
  out.candidates = decision_candidates(bones);
  out.choices.reserve(out.candidates.size() + 1);
  for (std::size_t i = 0; i < out.candidates.size(); ++i) {
    const SkeletonBone& b = bones[out.candidates[i]];
    const auto parent = graph.parent(b.id);
    std::string desc = b.name + " (parent: " + (parent ? graph.find(*parent)->name : std::string("-")) +
                       "; children: " + decision_join_text(graph, b.id) + ")";
    // The number is the position in out.candidates, not in bones; decode_pick and the candidate id
    // list rely on that.
    out.choices.push_back({"b" + std::to_string(i), std::move(desc)});
  }
  out.choices.push_back({"none", std::string(kNoneDescription)});
  for (std::string_view role : kRoles) {
    DecisionQuestion q;
    q.name = question_name(role);
    q.instructions = "Which bone is the " + decision_role_hint(role, true) +
                     "? Pick \"none\" only if no bone in this skeleton can play this role at all; a bone with an "
                     "unfamiliar or foreign name that sits at the right place in the chain is the answer. Do not "
                     "pick twist, helper, IK, cloth, hair or accessory bones.";
    // This is a span over out.choices, so the list must be complete before the first question is
    // built. Moving the pass keeps the vector's buffer and the spans with it; a copy's questions
    // would still point at the original.
    q.choices = std::span<const DecisionChoice>(out.choices);
    out.questions.push_back(std::move(q));
  }
  out.input = decision_skeleton_text(graph);
  out.input += decision_legend();
  return out;
}

// Fails on meaningless names, a missing key or a failed first request. A failed second request is
// no error: the rows then stand on the first answers alone.
base::Result<std::vector<BoneProposal>, std::string> decision_map_bones(const core::DecisionSettings& settings,
                                                                        std::span<const SkeletonBone> bones,
                                                                        std::span<const std::string> roles) {
  std::vector<BoneProposal> rows;
  if (roles.empty()) return rows;
  // Without this guard an empty skeleton would satisfy 0 >= 0 below and be reported as badly
  // named.
  if (!bones.empty()) {
    const auto count = static_cast<std::size_t>(
        std::count_if(bones.begin(), bones.end(), [](const SkeletonBone& b) { return meaningless_name(b.name); }));
    // Refuses from 60 percent on: 6 of 10 bones gives 60 >= 60, 5 of 10 gives 50 and passes. It
    // comes before the key is read and the model is asked.
    if (count * 10 >= bones.size() * 6) return base::unexpected(std::string(kMeaningless));
  }
  const std::string_view provider = decision_provider(settings.provider);
  auto key = CredentialStore(decision_key_target(provider)).cred_read();
  if (!key) return base::unexpected(std::string(kNoKey));
  const DecisionRequest request = decision_connection(settings, std::move(*key));

  SkeletonGraph graph(bones);
  DecisionChoicePass pass = decision_choice_pass(bones);
  auto answers = decision_request(request, pass.input, pass.questions);
  if (!answers) return base::unexpected(std::move(answers.error()));

  DecisionPickLists picks;
  for (std::string_view role : kRoles) {
    auto it = answers->find(question_name(role));
    if (it == answers->end()) continue;
    std::vector<DecisionPick>& list = picks[std::string(role)];
    for (auto& [value, p] : decision_answer_picks(it->second)) {
      // "none" is kept as a pick without a bone, so its probability still counts; a value that
      // decodes to no candidate is dropped.
      if (value == "none") {
        list.push_back({std::nullopt, p});
      } else if (auto c = decode_pick(value, pass.candidates.size())) {
        list.push_back({*c, p});
      }
    }
  }
  // Picks hold candidate positions, and this list turns them back into bone ids.
  std::vector<std::int64_t> candidate_ids;
  candidate_ids.reserve(pass.candidates.size());
  for (std::size_t i : pass.candidates) candidate_ids.push_back(bones[i].id);
  const DecisionAssignments assigned = decision_assign_chains(picks, candidate_ids, graph);

  const double auto_apply = static_cast<double>(settings.auto_apply);
  std::vector<std::int64_t> row_bones;
  // Walking kRoles rather than the requested roles fixes the row order, gives a role requested
  // twice a single row, and gives an unknown role none.
  for (std::string_view role : kRoles) {
    if (std::find(roles.begin(), roles.end(), role) == roles.end()) continue;
    BoneProposal row;
    row.role = std::string(role);
    std::optional<std::int64_t> bone;
    if (auto it = assigned.find(role); it != assigned.end()) {
      row.confidence = it->second.confidence;
      if (it->second.bone) {
        bone = it->second.bone;
        row.bone = std::to_string(*bone);
        row.bone_name = graph.find(*bone)->name;
        row.apply = row.confidence >= auto_apply;
      }
    }
    // Keeps row_bones parallel to rows. The 0 is a filler for rows without a bone, which the check
    // loop skips before reading it.
    row_bones.push_back(bone.value_or(0));
    rows.push_back(std::move(row));
  }

  // Second round: only rows that have a bone but fell short of auto_apply are asked about.
  // checked[k] remembers which row question k belongs to.
  std::vector<DecisionQuestion> checks;
  std::vector<std::size_t> checked;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].bone || rows[i].apply) continue;
    const std::int64_t b = row_bones[i];
    DecisionQuestion q;
    q.name = "v" + std::to_string(i);
    q.instructions = "Is the bone \"" + graph.find(b)->name + "\" (path from root: " + path_from_root(graph, b) +
                     "; children: " + decision_join_text(graph, b) + ") the " +
                     decision_role_hint(rows[i].role, false) +
                     "? Answer no for twist, helper, cloth, hair or accessory bones.";
    checks.push_back(std::move(q));
    checked.push_back(i);
  }
  if (checks.empty()) return rows;
  auto verdicts = decision_request(request, decision_skeleton_text(graph), checks);
  if (!verdicts) return rows;
  for (std::size_t k = 0; k < checks.size(); ++k) {
    auto it = verdicts->find(checks[k].name);
    if (it == verdicts->end()) continue;
    // The verdict replaces the first decision on apply, while confidence keeps its first value. A
    // row without a usable verdict stays unapplied.
    if (auto p = decision_answer_probability(it->second)) {
      rows[checked[k]].verified = *p;
      rows[checked[k]].apply = *p >= kDecisionVerifiedApply;
    }
  }
  return rows;
}

}  // namespace plimo::app
