/*
 * Hashes a scene's JSON or other text with 64-bit FNV-1a into a fixed 16-digit hex revision, and
 * refuses an edit whose expected revision differs from the current one.
 */
#include "plimo/app/api/revision.hpp"

#include "plimo/base/hash.hpp"

namespace plimo::app::api {

std::string revision_of_text(std::string_view compact_json) {
  std::uint64_t h = base::fnv1a64(compact_json);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  // Filled from the right, so small hashes keep their leading zeros: 0x2A ends in 2a after
  // fourteen zeros.
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kHex[h & 0xF];
    h >>= 4;
  }
  return out;
}

std::string scene_revision(const core::Scene& scene) { return revision_of_text(core::scene_to_json(scene)); }

// A request without a revision skips the check. On a conflict the current revision goes into the
// details.
std::optional<ApiError> revision_check(const std::optional<std::string>& requested, std::string_view current) {
  if (!requested || *requested == current) return std::nullopt;
  json::Object details;
  details.insert_or_assign("revision", std::string(current));
  return ApiError(ApiErrorCode::RevisionConflict, "그사이 내용이 바뀌었어요. 다시 읽고 고쳐 주세요.",
                  json::Value(std::move(details)));
}

}  // namespace plimo::app::api
