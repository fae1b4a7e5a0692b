#pragma once
// The registered persons of a running tracker: register a visible face under a name and an
// output slot, update or unregister a person, and keep the registered-faces store in step
// (read when tracking starts, written after every change, rolled back when writing fails).
// Everything here runs on the tracking thread between frames.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plimo/base/result.hpp"
#include "plimo/facecam/identity_store.hpp"
#include "plimo/facecam/tracker.hpp"

namespace plimo::facecam {

// "p" and a decimal unsigned 32-bit number; one plus sign and leading zeros are allowed.
std::optional<std::uint32_t> person_id_parse(std::string_view text);
std::string person_id_text(std::uint32_t id);

// At most 64 characters as given, and something left once white space is trimmed.
bool person_name_ok(std::string_view name);
std::string person_name_trimmed(std::string_view name);
// Why a name given for a registration or an update is refused: the rule above, or a control
// character (NUL, line feed, tab, ...), which a name never holds. None when it is fine.
std::optional<std::string> person_name_refusal(std::string_view name);

// The texts of refused registrations and updates, for the user.
inline constexpr std::string_view kInvalidPersonIdText = "사람 id가 올바르지 않아요 (p와 숫자예요, 예: p1)";
inline constexpr std::string_view kPersonNotRegisteredText = "등록되지 않은 사람이에요";
inline constexpr std::string_view kSlotReservedText = "그 slot은 이미 다른 등록된 사람이 쓰고 있어요";
// "slot은 0부터 <limit - 1>까지예요".
std::string slot_range_text(std::uint64_t limit);

// Gives the person id on success.
base::Result<std::string, std::string> facecam_identity_register(FaceTracker& t, std::uint32_t track_id,
                                                                 std::string_view name, std::uint64_t slot);
base::Status<std::string> facecam_identity_update(FaceTracker& t, std::string_view person_id, std::string_view name,
                                                  std::uint64_t slot);
base::Status<std::string> facecam_identity_unregister(FaceTracker& t, std::string_view person_id);

// The first rule the store breaks, in file order.
base::Status<std::string> identity_store_validate(const IdentityStore& store, std::uint64_t slot_limit);
// Loads the store's persons as the tracker's identities (a missing file loads nothing).
base::Status<std::string> identity_store_read(FaceTracker& t, const std::filesystem::path& path);

struct IdentitySnapshot {
  std::vector<IdentityTrack> tracks;
  std::uint32_t next_track_id = 1;
  std::vector<std::pair<std::uint32_t, bool>> faces;  // track id, identity_ok
};
IdentitySnapshot identity_snapshot_take(const FaceTracker& t);
// Writes the store; a failure puts the snapshot back and is the answer.
base::Status<std::string> identity_store_persist(FaceTracker& t, IdentitySnapshot snapshot,
                                                 const std::filesystem::path& path);
// Every identity with a name and a slot, in table order.
IdentityStore identity_store_from_tracks(const FaceTracker& t);

}  // namespace plimo::facecam
