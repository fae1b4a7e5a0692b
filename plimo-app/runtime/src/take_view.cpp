/*
 * Turns selector texts such as "face:NAME" or "body:NAME:px" into track indices, reshapes a player
 * snapshot into the status the app shows, and judges the outcome of a stopped recording. Parsing
 * splits a text at its colons, picks the name list that fits the prefix and looks the name up
 * there; texts that fail a step are left out. The status is copied field by field, with paths and
 * socket addresses turned into text. The functions keep no state between calls.
 */
#include "plimo/app/runtime/take_view.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "plimo/base/utf8.hpp"

namespace plimo::app {

namespace {

using Kind = TrackSelector::Kind;
using Source = TrackSelector::Source;

// The first letter picks the kind and the second the axis: "py" gives Position 1. Any other length
// or letter gives nullopt.
std::optional<TrackSelector::Component> component_of(std::string_view code) {
  if (code.size() != 2) return std::nullopt;
  Kind kind;
  switch (code[0]) {
    case 'p':
      kind = Kind::Position;
      break;
    case 'q':
      kind = Kind::Rotation;
      break;
    case 'e':
      kind = Kind::Euler;
      break;
    default:
      return std::nullopt;
  }
  switch (code[1]) {
    case 'x':
      return TrackSelector::Component{kind, 0};
    case 'y':
      return TrackSelector::Component{kind, 1};
    case 'z':
      return TrackSelector::Component{kind, 2};
    case 'w':
      // Only rotations have a fourth component, so "qw" gives index 3 while "pw" and "ew" are
      // refused.
      if (kind == Kind::Rotation) return TrackSelector::Component{kind, 3};
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Exact, case-sensitive match. If a name occurs twice in the list, the first position wins.
std::optional<std::size_t> index_in(const std::vector<std::string>& names, std::string_view name) {
  const auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return std::nullopt;
  return static_cast<std::size_t>(it - names.begin());
}

std::optional<TrackSelector> parse_one(const std::string& text, const core::TrackInfo& info) {
  const std::string_view s(text);
  const std::size_t colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view kind = s.substr(0, colon);
  const std::string_view rest = s.substr(colon + 1);

  TrackSelector sel;
  std::string_view name;
  const std::vector<std::string>* list = nullptr;
  if (kind == "face") {
    sel.source = Source::Face;
    // Face values are single scalars without a component suffix, so the whole rest is the name:
    // "face:a:b" looks up "a:b".
    sel.component = {Kind::Scalar, 0};
    name = rest;
    list = &info.blendshapeNames;
  } else {
    if (kind == "body") {
      sel.source = Source::Body;
      list = &info.boneNames;
    } else if (kind == "fingers") {
      sel.source = Source::Fingers;
      list = &info.fingerBoneNames;
    } else if (kind == "props") {
      sel.source = Source::Props;
      list = &info.propNames;
    } else {
      return std::nullopt;
    }
    // Splitting at the last colon lets names contain colons: "body:a:b:qx" gives name "a:b" and
    // component "qx".
    const std::size_t last = rest.rfind(':');
    if (last == std::string_view::npos) return std::nullopt;
    const auto component = component_of(rest.substr(last + 1));
    if (!component) return std::nullopt;
    sel.component = *component;
    name = rest.substr(0, last);
  }
  const auto index = index_in(*list, name);
  if (!index) return std::nullopt;
  sel.index = *index;
  sel.id = text;
  return sel;
}

}  // namespace

// Bad texts are skipped without an error, so the result can be shorter than the input and
// positions need not line up. Callers can match results through id, which holds the original text.
std::vector<TrackSelector> parse_track_selector(std::span<const std::string> texts, const core::TrackInfo& info) {
  std::vector<TrackSelector> out;
  for (const std::string& text : texts) {
    if (auto sel = parse_one(text, info)) out.push_back(std::move(*sel));
  }
  return out;
}

namespace {

// Removes repeated endings: "a.ptk.ptk" becomes "a". The ending must not be empty, since an empty
// one would match without shortening the string and the loop would not stop.
std::string strip_all(std::string s, std::string_view ending) {
  while (s.size() >= ending.size() && std::string_view(s).substr(s.size() - ending.size()) == ending) {
    s.resize(s.size() - ending.size());
  }
  return s;
}

}  // namespace

PlayerStatus take_info(const core::PlayerShared& snapshot, const std::filesystem::path& take_path) {
  PlayerStatus out;
  // The longer ending goes first, so "walk.ptk.ptks" ends as "walk". In the reverse order,
  // "walk.ptks.ptk", only ".ptk" is removed.
  out.take = strip_all(strip_all(base::utf8_lossy(take_path.filename().native()), ".ptks"), ".ptk");
  out.path = base::utf8_lossy(take_path.native());
  out.playing = snapshot.playing;
  out.finished = snapshot.finished;
  out.position_ms = snapshot.position_ms;
  out.start_ms = snapshot.start_ms;
  out.end_ms = snapshot.end_ms;
  out.speed = snapshot.speed;
  out.looping = snapshot.looping;
  out.loop_range = snapshot.loop_range;
  out.tracks.reserve(snapshot.tracks.size());
  for (const core::PlayerTrackStatus& t : snapshot.tracks) {
    PlayerTrackStatus v;
    v.name = t.name;
    v.performer_id = t.performer_id;
    v.frames = t.frames;
    for (const platform::SocketAddr& a : t.targets) v.targets.push_back(a.to_string());
    v.muted = t.muted;
    v.error = t.error;
    out.tracks.push_back(std::move(v));
  }
  return out;
}

std::optional<core::SavedTake> wait_recording_stop_reply(base::OneshotReceiver<core::SavedTake>& reply,
                                                         std::chrono::nanoseconds limit) {
  // An empty result means no reply was obtained within the limit; a received take is moved out to
  // the caller.
  auto got = reply.recv_timeout(limit);
  if (!got) return std::nullopt;
  return std::move(*got);
}

core::SavedTake saved_take_clone(const core::SavedTake& saved) { return saved; }

// The checks run from worst to mildest, and the first hit decides the text. Only the first error
// is quoted. An empty take without errors falls through to the completeness check, and nullopt
// means there is nothing to report.
std::optional<std::string> saved_take_problem(const core::SavedTake& saved) {
  if (saved.nothing_recorded()) return std::string(core::kNothingRecorded);
  if (saved.is_empty() && !saved.errors.empty()) return "녹화를 저장하지 못했어요: " + saved.errors.front();
  if (!saved.complete()) return std::string(core::kTakeSavedIncomplete);
  return std::nullopt;
}

}  // namespace plimo::app
