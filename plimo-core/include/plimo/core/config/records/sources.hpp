/*
 * Ties JSON keys to struct members in constexpr descriptions that reading and writing share.
 * Larger descriptions take smaller ones as values, so kBodySource must stay above kRigwiseActor
 * and kOutputTarget above kOutputTargets.
 */
#pragma once
// Source references and output targets, as actors and the prop settings hold them.
#include <string>

#include "plimo/base/json_record.hpp"
#include "plimo/core/config/output_target.hpp"
#include "plimo/core/config/records/common.hpp"
#include "plimo/core/config/source_ref.hpp"

namespace plimo::core::records {

namespace json = base::json;

inline constexpr auto kPropSourceId =
    json::record<PropSourceId>("PropSourceId", json::required("backend", &PropSourceId::backend, kSourceBackend),
                               json::required("id", &PropSourceId::id));

// An empty name is left out on writing and reads back as the member's empty default, so the round
// trip keeps the value equal.
inline constexpr auto kBodySource = json::record<BodySource>(
    "BodySource", json::required("backend", &BodySource::backend, kSourceBackend),
    json::required("id", &BodySource::id), json::field("name", &BodySource::name).omit_when(&json::is_empty_text));

inline constexpr auto kRigwiseMapping = json::Codec<RigwiseMapping>{};

inline constexpr auto kRigwiseActor = json::record<RigwiseActor>(
    "RigwiseActor", json::field("human", &RigwiseActor::human), json::field("character", &RigwiseActor::character),
    json::field("mapping", &RigwiseActor::mapping), json::field("controls", &RigwiseActor::controls),
    json::field("body_before", &RigwiseActor::body_before, json::optional(kBodySource))
        .omit_when(&json::is_none<BodySource>));

// Only the port must be given. A target with no host, such as the default prop output {nullopt,
// 39550}, is written as just "port": 39550.
inline constexpr auto kOutputTarget = json::record<OutputTarget>(
    "OutputTarget", json::field("host", &OutputTarget::host).omit_when(&json::is_none<std::string>),
    json::required("port", &OutputTarget::port));
inline constexpr auto kOutputTargets = json::list(kOutputTarget);

}  // namespace plimo::core::records
