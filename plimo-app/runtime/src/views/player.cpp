// Player, recording and saved-take views.
#include "plimo/app/runtime/views/player.hpp"

#include <utility>

namespace plimo::app::views {

namespace {

// Absent text and empty text stay different: no value gives a default-built Value, while an empty
// string remains a string. write_text_or_null draws the same line in the stream.
json::Value text_or_null(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

json::Array texts(std::span<const std::string> list) {
  json::Array a;
  a.reserve(list.size());
  for (const std::string& s : list) a.emplace_back(s);
  return a;
}

void write_text_or_null(json::Writer& w, const std::optional<std::string>& s) {
  if (s) {
    w.string(*s);
  } else {
    w.null();
  }
}

}  // namespace

// The pair is stored as [first, second], a range of 1000 to 2500 as [1000, 2500]. Without a range
// the key holds null, which also replaces an older entry of the map.
void loop_range_to_value(json::Object& map, const std::optional<core::PlayerLoopRange>& range) {
  if (!range) {
    map.insert_or_assign("loop_range", nullptr);
    return;
  }
  json::Array a;
  a.reserve(2);
  a.emplace_back(range->first);
  a.emplace_back(range->second);
  map.insert_or_assign("loop_range", std::move(a));
}

// Builds one object per track, in the order of the span. player_status_to_json writes the same six
// keys inline, so a key added here has to be added there.
void player_tracks_to_value(json::Object& map, std::span<const PlayerTrackStatus> tracks) {
  json::Array list;
  list.reserve(tracks.size());
  for (const PlayerTrackStatus& t : tracks) {
    json::Object o;
    o.reserve(6);
    o.insert_or_assign("name", t.name);
    o.insert_or_assign("performer_id", t.performer_id);
    o.insert_or_assign("frames", t.frames);
    o.insert_or_assign("targets", texts(t.targets));
    o.insert_or_assign("muted", t.muted);
    // A track without an error still has the key, so readers need not test for its presence.
    o.insert_or_assign("error", text_or_null(t.error));
    list.emplace_back(std::move(o));
  }
  map.insert_or_assign("tracks", std::move(list));
}

// No status means null for the whole player instead of an object with empty fields. This returns
// the bare value; player_entry_to_value is the one that files it under "player".
json::Value player_status_to_value(const std::optional<PlayerStatus>& status) {
  if (!status) return nullptr;
  const PlayerStatus& s = *status;
  json::Object o;
  o.reserve(11);
  o.insert_or_assign("take", s.take);
  o.insert_or_assign("path", s.path);
  o.insert_or_assign("playing", s.playing);
  o.insert_or_assign("finished", s.finished);
  o.insert_or_assign("position_ms", s.position_ms);
  o.insert_or_assign("start_ms", s.start_ms);
  o.insert_or_assign("end_ms", s.end_ms);
  o.insert_or_assign("speed", s.speed);
  o.insert_or_assign("looping", s.looping);
  loop_range_to_value(o, s.loop_range);
  player_tracks_to_value(o, s.tracks);
  return o;
}

void player_entry_to_value(json::Object& map, const std::optional<PlayerStatus>& status) {
  map.insert_or_assign("player", player_status_to_value(status));
}

// Writes the key before it looks at the status, so that "player" appears in either case, and the
// caller needs an open object. Loop range and tracks are written in place here, in the shapes
// loop_range_to_value and player_tracks_to_value give the tree.
void player_status_to_json(json::Writer& w, const std::optional<PlayerStatus>& status) {
  w.key("player");
  if (!status) {
    w.null();
    return;
  }
  const PlayerStatus& s = *status;
  w.begin_object();
  w.key("take");
  w.string(s.take);
  w.key("path");
  w.string(s.path);
  w.key("playing");
  w.boolean(s.playing);
  w.key("finished");
  w.boolean(s.finished);
  w.key("position_ms");
  // The three times are written as 64-bit floats, the speed below as a 32-bit one; narrowing the
  // times would lose fractions of a millisecond at large positions.
  w.f64(s.position_ms);
  w.key("start_ms");
  w.f64(s.start_ms);
  w.key("end_ms");
  w.f64(s.end_ms);
  w.key("speed");
  w.f32(s.speed);
  w.key("looping");
  w.boolean(s.looping);
  w.key("loop_range");
  if (s.loop_range) {
    w.begin_array();
    w.f64(s.loop_range->first);
    w.f64(s.loop_range->second);
    w.end_array();
  } else {
    w.null();
  }
  w.key("tracks");
  w.begin_array();
  for (const PlayerTrackStatus& t : s.tracks) {
    w.begin_object();
    w.key("name");
    w.string(t.name);
    w.key("performer_id");
    // The performer id goes out as a signed integer, so a negative id keeps its sign; the frame
    // count is unsigned.
    w.i64(t.performer_id);
    w.key("frames");
    w.u64(t.frames);
    w.key("targets");
    w.begin_array();
    for (const std::string& target : t.targets) w.string(target);
    w.end_array();
    w.key("muted");
    w.boolean(t.muted);
    w.key("error");
    write_text_or_null(w, t.error);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

// Adds the ids as numbers under "actors"; with no actors the key holds an empty array, not null.
void recording_actors_to_value(json::Object& map, std::span<const std::uint32_t> actors) {
  json::Array a;
  a.reserve(actors.size());
  for (std::uint32_t id : actors) a.emplace_back(id);
  map.insert_or_assign("actors", std::move(a));
}

// Nests the whole status under "recording" in the caller's map. The inner object is built first
// and moved in last.
void recording_status_to_value(json::Object& map, const core::RecordingStatus& status) {
  json::Object o;
  o.reserve(7);
  o.insert_or_assign("active", status.active);
  o.insert_or_assign("take", status.take);
  o.insert_or_assign("elapsed_s", status.elapsed_s);
  o.insert_or_assign("frames", status.frames);
  recording_actors_to_value(o, status.actors);
  json::Array per_actor;
  // Taken over in its own order and length; nothing here ties an entry to the actors list, so any
  // pairing by index rests on the status that was passed in.
  for (std::uint64_t n : status.actor_frames) per_actor.emplace_back(n);
  o.insert_or_assign("actor_frames", std::move(per_actor));
  o.insert_or_assign("last_error", text_or_null(status.last_error));
  map.insert_or_assign("recording", std::move(o));
}

// Stream form of recording_status_to_value, with the key included. Actor ids are 32 bits wide and
// are widened by the same unsigned call that writes the frame counts.
void recording_status_to_json(json::Writer& w, const core::RecordingStatus& status) {
  w.key("recording");
  w.begin_object();
  w.key("active");
  w.boolean(status.active);
  w.key("take");
  w.string(status.take);
  w.key("elapsed_s");
  w.f32(status.elapsed_s);
  w.key("frames");
  w.u64(status.frames);
  w.key("actors");
  w.begin_array();
  for (std::uint32_t id : status.actors) w.u64(id);
  w.end_array();
  w.key("actor_frames");
  w.begin_array();
  for (std::uint64_t n : status.actor_frames) w.u64(n);
  w.end_array();
  w.key("last_error");
  write_text_or_null(w, status.last_error);
  w.end_object();
}

json::Value saved_take_to_value(const SavedTakeSummary& saved) {
  json::Object o;
  o.reserve(4);
  o.insert_or_assign("folder", saved.folder);
  o.insert_or_assign("files", saved.files);
  // Present even when there are no errors, then as an empty array; the two keys below appear only
  // when they have something to say.
  o.insert_or_assign("errors", texts(saved.errors));
  // Only where frames were lost: a whole take answers the keys it always did.
  if (saved.lost_frames > 0) o.insert_or_assign("lost_frames", saved.lost_frames);
  // Only where an actor of the take got no file.
  if (!saved.without_file.empty()) o.insert_or_assign("without_file", texts(saved.without_file));
  return o;
}

}  // namespace plimo::app::views
