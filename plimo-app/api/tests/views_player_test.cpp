// Player, recording and saved-take views in both output forms.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "plimo/app/api/routes/helpers.hpp"
#include "plimo/app/runtime/gui/takes.hpp"
#include "plimo/app/runtime/views/player.hpp"
#include "plimo/base/json_write.hpp"

namespace plimo::app::views {
namespace {

// Checks the exact JSON text, key order included, of the player, recording and saved-take views.
// Player and recording status go through two paths: a value tree printed by `to_compact`, and a
// `json::Writer` that streams a keyed member, which `member_text` wraps in braces so both results
// can be compared as whole objects. The two agree except for 32-bit floats, which the tree widens
// to double and the writer prints in their shortest float form. Saved takes are instead compared
// with the window command's answer.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The compact writer's member inside an object of its own, as the telemetry text holds it.
template <class Fn>
std::string member_text(Fn&& fn) {
  std::string out;
  json::Writer w(out);
  // The callbacks write a key with its value, which is valid JSON only inside an open object.
  w.begin_object();
  fn(w);
  w.end_object();
  return out;
}

PlayerStatus sample_status() {
  PlayerStatus s;
  s.take = "take \"1\"";
  s.path = "/rec/take.ptks";
  s.playing = true;
  s.position_ms = 1500.25;
  s.start_ms = 0.0;
  s.end_ms = 60000.0;
  // 1.1 has no exact binary form, so this value exposes the float difference between the two
  // outputs; 1.5 would hide it.
  s.speed = 1.1f;
  s.looping = true;
  PlayerTrackStatus a;
  a.name = "Alice";
  a.performer_id = -1;
  a.frames = 7200;
  a.targets = {"127.0.0.1:39539", "[::1]:39540"};
  // Bob covers what Alice leaves at defaults: no targets gives `[]` rather than null, and the
  // error is text where hers is null.
  PlayerTrackStatus b;
  b.name = "Bob";
  b.performer_id = 2;
  b.frames = 0;
  b.muted = true;
  b.error = "없음";
  s.tracks = {a, b};
  return s;
}

TEST(ViewsPlayer, NothingPlayingIsNull) {
  EXPECT_TRUE(player_status_to_value(std::nullopt).is_null());
  json::Object map;
  // The key stays in the map with a null value when nothing plays; it is not left out.
  player_entry_to_value(map, std::nullopt);
  EXPECT_EQ(json::to_compact(map), R"({"player":null})");
  EXPECT_EQ(member_text([](json::Writer& w) { player_status_to_json(w, std::nullopt); }), R"({"player":null})");
}

TEST(ViewsPlayer, BothFormsWriteTheSameKeysAndDifferOnlyInFloat32) {
  const PlayerStatus s = sample_status();
  const std::string tracks =
      R"("tracks":[{"name":"Alice","performer_id":-1,"frames":7200,"targets":["127.0.0.1:39539","[::1]:39540"],)"
      R"("muted":false,"error":null},{"name":"Bob","performer_id":2,"frames":0,"targets":[],"muted":true,)"
      R"("error":"없음"}])";
  const std::string head =
      R"({"take":"take \"1\"","path":"/rec/take.ptks","playing":true,"finished":false,"position_ms":1500.25,)"
      R"("start_ms":0.0,"end_ms":60000.0,)";
  // This form is the bare status object without the `player` key. Its speed is 1.1f widened to
  // double, hence 1.100000023841858.
  EXPECT_EQ(json::to_compact(player_status_to_value(s)),
            head + R"("speed":1.100000023841858,"looping":true,"loop_range":null,)" + tracks + "}");
  EXPECT_EQ(member_text([&](json::Writer& w) { player_status_to_json(w, s); }),
            R"({"player":)" + head + R"("speed":1.1,"looping":true,"loop_range":null,)" + tracks + "}}");
}

TEST(ViewsPlayer, LoopRangeAndNonFiniteNumbers) {
  PlayerStatus s;
  s.position_ms = kNaN;
  s.end_ms = std::numeric_limits<double>::infinity();
  // 1.5 is exact in both float and double, so one expected text serves both forms.
  s.speed = 1.5f;
  // Each bound is converted on its own: a NaN end becomes null while the start stays 100.0 and the
  // array keeps two elements.
  s.loop_range = core::PlayerLoopRange{100.0, kNaN};
  const std::string expected =
      R"({"take":"","path":"","playing":false,"finished":false,"position_ms":null,"start_ms":0.0,"end_ms":null,)"
      R"("speed":1.5,"looping":false,"loop_range":[100.0,null],"tracks":[]})";
  EXPECT_EQ(json::to_compact(player_status_to_value(s)), expected);
  EXPECT_EQ(member_text([&](json::Writer& w) { player_status_to_json(w, s); }), R"({"player":)" + expected + "}");

  json::Object map;
  loop_range_to_value(map, core::PlayerLoopRange{250.5, 1e300});
  EXPECT_EQ(json::to_compact(map), R"({"loop_range":[250.5,1e+300]})");
}

TEST(ViewsPlayer, RecordingStatus) {
  core::RecordingStatus idle;
  json::Object map;
  // An existing member shows that the view adds to the caller's map and keeps what is already
  // there.
  map.insert_or_assign("before", 1);
  recording_status_to_value(map, idle);
  EXPECT_EQ(json::to_compact(map),
            R"({"before":1,"recording":{"active":false,"take":"","elapsed_s":0.0,"frames":0,"actors":[],)"
            R"("actor_frames":[],"last_error":null}})");

  core::RecordingStatus rec;
  rec.active = true;
  rec.take = "show_2024";
  rec.elapsed_s = 0.1f;
  rec.frames = 12;
  // 4294967295 is the largest unsigned 32-bit id; passing through a signed 32-bit type would turn
  // it into -1.
  rec.actors = {3, 1, 4294967295u};
  rec.actor_frames = {5, 0, 7};
  rec.last_error = "디스크가 가득 찼어요";
  json::Object value;
  recording_status_to_value(value, rec);
  EXPECT_EQ(json::to_compact(value),
            R"({"recording":{"active":true,"take":"show_2024","elapsed_s":0.10000000149011612,"frames":12,)"
            R"("actors":[3,1,4294967295],"actor_frames":[5,0,7],"last_error":"디스크가 가득 찼어요"}})");
  EXPECT_EQ(member_text([&](json::Writer& w) { recording_status_to_json(w, rec); }),
            R"({"recording":{"active":true,"take":"show_2024","elapsed_s":0.1,"frames":12,)"
            R"("actors":[3,1,4294967295],"actor_frames":[5,0,7],"last_error":"디스크가 가득 찼어요"}})");
  // JSON has no NaN, so the streamed float must become null too.
  rec.elapsed_s = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(member_text([&](json::Writer& w) { recording_status_to_json(w, rec); }).find(R"("elapsed_s":null)") !=
                std::string::npos,
            true);
}

TEST(ViewsPlayer, SavedTakeMatchesTheWindowCommandsAnswer) {
  core::SavedTake saved;
  // The lone 0xFF byte is not valid UTF-8; the output carries U+FFFD (EF BF BD) in its place,
  // keeping the JSON text valid.
  saved.folder = "/data/recordings/take\xff";
  saved.files = {"/a.ptk", "/b.ptk"};
  saved.errors = {"first", "second"};
  saved.manifest = "/data/recordings/take/take.ptks";
  // The summary reduces the file list to its count, here 2, while the error texts stay a list; the
  // manifest path does not appear in the output.
  const SavedTakeSummary summary = api::saved_recording_value(saved);
  EXPECT_EQ(json::to_compact(saved_take_to_value(summary)), R"({"folder":"/data/recordings/take)"
                                                            "\xEF\xBF\xBD"
                                                            R"(","files":2,"errors":["first","second"]})");
  // The frontend commands answer the same keys, types and order.
  EXPECT_EQ(json::to_compact(saved_take_to_value(summary)), json::to_compact(saved_take_to_command_value(saved)));

  // With nothing saved, the count is 0 and `errors` is still written as an empty array.
  core::SavedTake empty;
  empty.folder = "/rec/x";
  EXPECT_EQ(json::to_compact(saved_take_to_value(api::saved_recording_value(empty))),
            R"({"folder":"/rec/x","files":0,"errors":[]})");
}

}  // namespace
}  // namespace plimo::app::views
