/*
 * Derives finger-model facts from the actor list and the settings: entries for the actors that
 * carry a `rigwise` value, the first model in use that cannot be found, and a message for an edit
 * that names a missing model. An empty `finger_model` stands for the default model in the first
 * two, while the edit check lets it pass. No function keeps state between calls.
 */
#include "plimo/app/runtime/app_helpers.hpp"

#include <algorithm>

#include "plimo/base/text_escape.hpp"
#include "plimo/core/fingers.hpp"

namespace plimo::app {

std::vector<RigwiseActorEntry> rigwise_actor_entries(std::span<const core::Actor> actors,
                                                     const core::Settings& settings) {
  std::vector<RigwiseActorEntry> out;
  for (const core::Actor& a : actors) {
    if (!a.rigwise) continue;
    RigwiseActorEntry e;
    e.name = a.name;
    e.rigwise = *a.rigwise;
    e.finger_model = a.finger_model.empty() ? settings.fingers.default_model : a.finger_model;
    // A glove set for one side wins over the shared one: with `fingers` and `fingers_left` set,
    // the left hand uses its own and the right falls back to `fingers`.
    e.left_glove = a.fingers_left ? a.fingers_left : a.fingers;
    e.right_glove = a.fingers_right ? a.fingers_right : a.fingers;
    e.id = a.id;
    e.finger_amplify = a.finger_amplify;
    e.thumb_amplify = a.thumb_amplify.value_or(a.finger_amplify);
    e.enabled = a.enabled;
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<std::string> find_actor_model_path(std::span<const core::Actor> actors, const core::Settings& settings,
                                                 const core::DataPaths& paths) {
  if (!settings.fingers.enabled) return std::nullopt;
  for (const core::Actor& a : actors) {
    if (!a.fingers && !a.fingers_left && !a.fingers_right) continue;
    const std::string& model = a.finger_model.empty() ? settings.fingers.default_model : a.finger_model;
    // An empty string is a result too: it means an actor has gloves but neither it nor the
    // settings name a model, while nullopt means nothing is missing.
    if (model.empty() || !core::finger_model_available(paths.models, model)) return model;
  }
  return std::nullopt;
}

std::optional<std::string> actor_finger_model_problem(const core::Actor& actor, const core::Actor* before,
                                                      const core::DataPaths& paths) {
  if (actor.finger_model.empty()) return std::nullopt;
  // An unchanged name passes even if its file has gone, so other edits of that actor are not
  // refused.
  if (before != nullptr && before->finger_model == actor.finger_model) return std::nullopt;
  if (core::finger_model_available(paths.models, actor.finger_model)) return std::nullopt;
  return "손가락 모델 '" + base::escape_controls(actor.finger_model) +
         "'을(를) models 폴더에서 찾지 못했어요. 있는 모델 파일 이름을 적거나 비워서 기본 모델을 써 주세요.";
}

std::optional<std::string> actors_finger_model_problem(std::span<const core::Actor> actors,
                                                       std::span<const core::Actor> before,
                                                       const core::DataPaths& paths) {
  for (const core::Actor& actor : actors) {
    const auto was = std::find_if(before.begin(), before.end(), [&](const core::Actor& a) { return a.id == actor.id; });
    // An actor without an earlier record gets null, so its model name is checked as a new one.
    if (auto problem = actor_finger_model_problem(actor, was == before.end() ? nullptr : &*was, paths)) return problem;
  }
  return std::nullopt;
}

}  // namespace plimo::app
