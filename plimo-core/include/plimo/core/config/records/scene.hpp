/*
 * Describes how an Actor and a Scene map to JSON keys. kScene nests kActor through a list, so
 * kActor has to be defined first. Neither is wrapped in json::Compiled, unlike the settings
 * records.
 */
#pragma once
// Actors and scenes.
#include "plimo/base/json_record.hpp"
#include "plimo/core/config/actor.hpp"
#include "plimo/core/config/records/common.hpp"
#include "plimo/core/config/records/sources.hpp"
#include "plimo/core/config/scene.hpp"

namespace plimo::core::records {

namespace json = base::json;

// Renaming a key string cuts off values stored under the old key; renaming the C++ member does
// not. A NaN in finger_amplify or face_amplify is written as 1.
inline constexpr auto kActor = json::record<Actor>(
    "Actor", json::field("id", &Actor::id), json::field("name", &Actor::name), json::field("enabled", &Actor::enabled),
    json::field("body", &Actor::body, json::optional(kBodySource)), json::field("face", &Actor::face),
    json::field("fingers", &Actor::fingers), json::field("fingers_left", &Actor::fingers_left),
    json::field("fingers_right", &Actor::fingers_right), json::field("finger_model", &Actor::finger_model),
    json::field("finger_amplify", &Actor::finger_amplify, finite_f32(1.0f)),
    json::field("thumb_amplify", &Actor::thumb_amplify),
    json::field("face_amplify", &Actor::face_amplify, finite_f32(1.0f)),
    json::field("outputs", &Actor::outputs, kOutputTargets),
    json::field("rigwise", &Actor::rigwise, json::optional(kRigwiseActor)));

// version is carried like any other field; nothing in this record compares its number.
inline constexpr auto kScene =
    json::record<Scene>("Scene", json::field("version", &Scene::version), json::field("name", &Scene::name),
                        json::field("actors", &Scene::actors, json::list(kActor)));

}  // namespace plimo::core::records
