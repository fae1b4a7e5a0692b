#pragma once
// Revisions: the version tag of the settings and of a scene, computed from their content, so a
// writer can refuse a change made against an older read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plimo/app/api/error.hpp"
#include "plimo/core/config/scene.hpp"

namespace plimo::app::api {

// 16 lower-case hexadecimal digits of the 64-bit FNV-1a hash of a compact JSON text. The
// settings revision (core::settings_revision) is the same over the settings' text.
std::string revision_of_text(std::string_view compact_json);
std::string scene_revision(const core::Scene& scene);

// A request without a revision passes; one whose revision differs from `current` byte for byte
// gives REVISION_CONFLICT "그사이 내용이 바뀌었어요. 다시 읽고 고쳐 주세요." with {"revision": current}.
std::optional<ApiError> revision_check(const std::optional<std::string>& requested, std::string_view current);

}  // namespace plimo::app::api
