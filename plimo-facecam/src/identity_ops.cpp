/*
 * Gives tracked faces a name and a slot, and carries those registrations between the tracker and
 * its store on disk. Register, update and unregister check all their input before they change a
 * track, so a refusal leaves the tracker as it was. To save a change, take a snapshot first, run
 * the operation, then call identity_store_persist, which puts the snapshot back if the write
 * fails. Reading goes the other way: load, validate, then replace the tracks.
 */
#include "plimo/facecam/identity_ops.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "plimo/base/text_escape.hpp"
#include "plimo/base/unicode.hpp"
#include "plimo/facecam/live.hpp"

namespace plimo::facecam {
namespace {

constexpr double kNeverSeen = -1e9;

const char* const kNameRule = "이름은 1–64자로 써 주세요";

IdentityTrack* find_id(FaceTracker& t, std::uint32_t id) {
  for (IdentityTrack& tr : t.tracks) {
    if (tr.id == id) return &tr;
  }
  return nullptr;
}

// Another registered identity than `except` holding the slot.
const IdentityTrack* slot_holder(const FaceTracker& t, std::uint64_t slot, std::uint32_t except) {
  for (const IdentityTrack& tr : t.tracks) {
    if (tr.id != except && tr.name && tr.slot == slot) return &tr;
  }
  return nullptr;
}

// Counts code points, not bytes, so a Hangul syllable of three UTF-8 bytes counts as one.
// next_code_point moves i forward itself, which is why the loop has no step.
std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    (void)base::unicode::next_code_point(s, i);
    ++n;
  }
  return n;
}

}  // namespace

// Takes "p" and decimal digits with an optional plus sign, so "p7", "p+7" and "p007" all give 7,
// while "p" and "p-1" are refused.
std::optional<std::uint32_t> person_id_parse(std::string_view text) {
  if (!text.starts_with('p')) return std::nullopt;
  std::string_view digits = text.substr(1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so v is below 2^32 before the next multiplication and cannot
    // overflow 64 bits. "p4294967295" still passes, "p4294967296" does not.
    if (v > 0xffffffffull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::string person_id_text(std::uint32_t id) { return "p" + std::to_string(id); }

// Only the emptiness test trims. The length is that of the name as given, so 64 letters and a
// trailing space count 65 and are refused.
bool person_name_ok(std::string_view name) { return !base::unicode::trim(name).empty() && scalar_count(name) <= 64; }

std::string person_name_trimmed(std::string_view name) { return std::string(base::unicode::trim(name)); }

std::optional<std::string> person_name_refusal(std::string_view name) {
  if (!person_name_ok(name)) return std::string(kNameRule);
  for (std::size_t i = 0; i < name.size();) {
    const int c = base::unicode::next_code_point(name, i);
    // Covers the control characters below space, DEL and the range 0x80 to 0x9f. The untrimmed
    // name is searched, so a line break at its end is refused rather than trimmed away.
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
      return std::string("이름에는 줄바꿈, 탭 같은 제어 문자를 쓸 수 없어요");
    }
  }
  return std::nullopt;
}

std::string slot_range_text(std::uint64_t limit) {
  // A limit of 0 is handled apart because limit - 1 would wrap to the largest 64-bit value; a
  // limit of 8 reads as 0 to 7.
  return "slot은 0부터 " + std::to_string(limit == 0 ? 0 : limit - 1) + "까지예요";
}

base::Result<std::string, std::string> facecam_identity_register(FaceTracker& t, std::uint32_t track_id,
                                                                 std::string_view name, std::uint64_t slot) {
  if (auto refused = person_name_refusal(name)) return base::unexpected(std::move(*refused));
  if (slot >= t.params.max_slots) return base::unexpected(slot_range_text(t.params.max_slots));
  // The track itself is left out of the search, so registering it again with the slot it already
  // has succeeds.
  if (const IdentityTrack* holder = slot_holder(t, slot, track_id)) {
    // A name loaded from the store has passed only person_name_ok, which lets control characters
    // through, so it is escaped before it goes into the message.
    return base::unexpected("slot " + std::to_string(slot) + "은 이미 " + base::escape_controls(*holder->name) + " (" +
                            person_id_text(holder->id) +
                            ")에게 등록돼 있어요. 다른 slot을 고르거나, 장치 페이지의 얼굴 카드에서 그 사람의 등록을 "
                            "먼저 지워 주세요");
  }
  // A face whose place another face took is let go by the tracker's identity check, so its
  // track is no longer visible here.
  const bool visible = std::any_of(t.faces.begin(), t.faces.end(),
                                   [&](const TrackedFace& f) { return f.track_id == track_id && f.misses == 0; });
  if (!visible) {
    return base::unexpected("track_id " + std::to_string(track_id) +
                            "의 얼굴이 지금 보이지 않아요. 얼굴이 보일 때 등록해 주세요");
  }
  IdentityTrack* tr = find_id(t, track_id);
  if (tr == nullptr) return base::unexpected("track_id " + std::to_string(track_id) + "인 얼굴이 없어요");
  tr->name = person_name_trimmed(name);
  tr->slot = slot;
  // This flag lives in the face list, not in the track, which is why a snapshot has to keep it
  // separately for a rollback.
  for (TrackedFace& f : t.faces) {
    if (f.track_id == track_id) f.identity_ok = true;
  }
  return person_id_text(track_id);
}

// Unlike registration, this needs no visible face: the track must already have a name, and only
// its name and slot change.
base::Status<std::string> facecam_identity_update(FaceTracker& t, std::string_view person_id, std::string_view name,
                                                  std::uint64_t slot) {
  if (auto refused = person_name_refusal(name)) return base::unexpected(std::move(*refused));
  if (slot >= t.params.max_slots) return base::unexpected(slot_range_text(t.params.max_slots));
  const auto id = person_id_parse(person_id);
  if (!id) return base::unexpected(std::string(kInvalidPersonIdText));
  IdentityTrack* tr = find_id(t, *id);
  if (tr == nullptr || !tr->name) return base::unexpected(std::string(kPersonNotRegisteredText));
  if (slot_holder(t, slot, *id) != nullptr) return base::unexpected(std::string(kSlotReservedText));
  tr->name = person_name_trimmed(name);
  tr->slot = slot;
  return base::Ok{};
}

base::Status<std::string> facecam_identity_unregister(FaceTracker& t, std::string_view person_id) {
  const auto id = person_id_parse(person_id);
  if (!id) return base::unexpected(std::string(kInvalidPersonIdText));
  IdentityTrack* tr = find_id(t, *id);
  if (tr == nullptr || !tr->name) return base::unexpected(std::string(kPersonNotRegisteredText));
  // The track keeps its id and gallery. Without a name it no longer holds its slot, and
  // identity_store_from_tracks leaves it out of the next write.
  tr->name.reset();
  tr->slot.reset();
  return base::Ok{};
}

base::Status<std::string> identity_store_validate(const IdentityStore& store, std::uint64_t slot_limit) {
  if (store.version != 1) {
    return base::unexpected("Unsupported identity store version " + std::to_string(store.version));
  }
  std::set<std::uint32_t> ids;
  std::set<std::uint64_t> slots;
  for (const RegisteredPerson& p : store.people) {
    // insert reports false in second when the value was already in the set, so one expression both
    // records the id and catches a repeat. The slots below work the same way.
    if (p.id == 0 || !ids.insert(p.id).second) return base::unexpected(std::string("Duplicate/invalid person id"));
    if (p.slot >= slot_limit || !slots.insert(p.slot).second) {
      return base::unexpected(std::string("Duplicate/out-of-range registered slot"));
    }
    if (!person_name_ok(p.name)) return base::unexpected(std::string("Registered name must contain 1–64 characters"));
    const bool gallery_ok =
        !p.gallery.empty() && std::all_of(p.gallery.begin(), p.gallery.end(), [](const std::vector<float>& e) {
          // An embedding has exactly 128 values, and a single NaN or infinity refuses the whole
          // store.
          return e.size() == 128 && std::all_of(e.begin(), e.end(), [](float v) { return std::isfinite(v); });
        });
    if (!gallery_ok) return base::unexpected(std::string("Invalid registered face embedding"));
  }
  return base::Ok{};
}

base::Status<std::string> identity_store_read(FaceTracker& t, const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::symlink_status(path, ec);
  // With no file there is nothing to restore, and the tracker keeps the tracks it has.
  if (ec) return base::Ok{};
  auto store = identity_store_load_or_empty(path);
  if (!store) return base::unexpected(std::move(store).error());
  if (auto ok = identity_store_validate(*store, t.params.max_slots); !ok) return ok;
  // Reached only once the store has loaded and passed validation, so a bad file cannot cost the
  // tracker its present tracks.
  t.tracks.clear();
  std::uint32_t largest = 0;
  for (const RegisteredPerson& p : store->people) {
    IdentityTrack tr;
    tr.id = p.id;
    tr.name = p.name;
    tr.slot = p.slot;
    tr.gallery = p.gallery;
    tr.last_seen = kNeverSeen;
    t.tracks.push_back(std::move(tr));
    largest = std::max(largest, p.id);
  }
  // New ids must start above every restored one. Ids 3 and 7 with a stored next_id of 5 give 8; a
  // stored 12 stays 12, so ids handed out earlier are not reused. The largest 32-bit id is kept as
  // it is, since adding 1 would wrap to 0.
  const std::uint32_t after = store->people.empty() ? 1 : (largest == 0xffffffffu ? largest : largest + 1);
  t.next_track_id = std::max(store->next_id, after);
  return base::Ok{};
}

// Has to be taken before the operation it guards. Of the faces only the id and identity_ok are
// kept, as registering changes nothing else in them.
IdentitySnapshot identity_snapshot_take(const FaceTracker& t) {
  IdentitySnapshot s;
  s.tracks = t.tracks;
  s.next_track_id = t.next_track_id;
  s.faces.reserve(t.faces.size());
  for (const TrackedFace& f : t.faces) s.faces.emplace_back(f.track_id, f.identity_ok);
  return s;
}

IdentityStore identity_store_from_tracks(const FaceTracker& t) {
  IdentityStore store;
  store.version = 1;
  store.next_id = t.next_track_id;
  for (const IdentityTrack& tr : t.tracks) {
    // Unregistered tracks are not saved, but next_id still counts the ids they used.
    if (!tr.name || !tr.slot) continue;
    store.people.push_back(RegisteredPerson{tr.id, *tr.name, *tr.slot, tr.gallery});
  }
  return store;
}

base::Status<std::string> identity_store_persist(FaceTracker& t, IdentitySnapshot snapshot,
                                                 const std::filesystem::path& path) {
  auto written = identity_store_write(path, identity_store_from_tracks(t));
  if (written) return written;
  // The write failed: memory goes back to the snapshot, so that the tracker does not show a
  // registration the caller is told was not saved.
  t.tracks = std::move(snapshot.tracks);
  t.next_track_id = snapshot.next_track_id;
  // The face list is the one of the snapshot (operations never change it): face by face.
  for (std::size_t i = 0; i < t.faces.size(); ++i) {
    TrackedFace& f = t.faces[i];
    if (i < snapshot.faces.size() && snapshot.faces[i].first == f.track_id) {
      f.identity_ok = snapshot.faces[i].second;
      continue;
    }
    // Positions differ here, so the face is looked up by its track id. One that the snapshot does
    // not know keeps its flag.
    for (const auto& [id, ok] : snapshot.faces) {
      if (id == f.track_id) {
        f.identity_ok = ok;
        break;
      }
    }
  }
  return written;
}

}  // namespace plimo::facecam
