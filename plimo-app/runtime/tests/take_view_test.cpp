/*
 * Checks three helpers: parse_track_selector, which matches channel texts against the name lists
 * of a TrackInfo; take_info, which turns a player snapshot and a path into a PlayerStatus; and
 * wait_recording_stop_reply, which waits on a oneshot receiver for a SavedTake. The selector tests
 * take their names from info(), so the indexes they expect are positions in those lists. The
 * status and wait tests build their own inputs, and no state passes from one test to the next.
 */
#include "plimo/app/runtime/take_view.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace plimo;
using namespace plimo::app;
using Kind = TrackSelector::Kind;
using Source = TrackSelector::Source;

namespace {

// The order and the odd names matter, because the tests assert list positions. "Hips" appears
// twice to show which entry wins, two names contain a colon to test where a text is split, and the
// empty blendshape name at index 2 lets "face:" match.
core::TrackInfo info() {
  core::TrackInfo t;
  t.boneNames = {"Hips", "Spine", "mixamorig:Head", "Hips"};
  t.blendshapeNames = {"jawOpen", "a:b", ""};
  t.fingerBoneNames = {"Left:Thumb"};
  t.propNames = {"Cam"};
  return t;
}

// Two indexes meet here: axis goes into component.index (x is 0, w is 3), while index is the
// position of the name in its source list.
TrackSelector sel(std::string id, Source source, std::size_t index, Kind kind, std::uint8_t axis) {
  TrackSelector s;
  s.component = {kind, axis};
  s.id = std::move(id);
  s.source = source;
  s.index = index;
  return s;
}

}  // namespace

TEST(ParseTrackSelector, YieldsRecognisedChannelsInRequestOrder) {
  // Eight texts give seven selectors: "body:Hips:ew" drops out and leaves no gap. Colons inside
  // names must survive. In "body:mixamorig:Head:qx" the kind ends at the first colon and the code
  // starts after the last, leaving "mixamorig:Head". A face text has no code, so all of "a:b" is
  // the name.
  const std::vector<std::string> texts = {"body:Hips:ey", "face:jawOpen", "fingers:Left:Thumb:qw",
                                          "body:Hips:ew", "props:Cam:px", "body:mixamorig:Head:qx",
                                          "face:a:b",     "body:Spine:pz"};
  const std::vector<TrackSelector> want = {
      sel("body:Hips:ey", Source::Body, 0, Kind::Euler, 1),
      sel("face:jawOpen", Source::Face, 0, Kind::Scalar, 0),
      sel("fingers:Left:Thumb:qw", Source::Fingers, 0, Kind::Rotation, 3),
      sel("props:Cam:px", Source::Props, 0, Kind::Position, 0),
      sel("body:mixamorig:Head:qx", Source::Body, 2, Kind::Rotation, 0),
      sel("face:a:b", Source::Face, 1, Kind::Scalar, 0),
      sel("body:Spine:pz", Source::Body, 1, Kind::Position, 2),
  };
  EXPECT_EQ(parse_track_selector(texts, info()), want);
}

TEST(ParseTrackSelector, EveryCodeMapsToItsComponent) {
  struct Case {
    const char* code;
    Kind kind;
    std::uint8_t axis;
  };
  const Case cases[] = {{"px", Kind::Position, 0}, {"py", Kind::Position, 1}, {"pz", Kind::Position, 2},
                        {"qx", Kind::Rotation, 0}, {"qy", Kind::Rotation, 1}, {"qz", Kind::Rotation, 2},
                        {"qw", Kind::Rotation, 3}, {"ex", Kind::Euler, 0},    {"ey", Kind::Euler, 1},
                        {"ez", Kind::Euler, 2}};
  for (const Case& c : cases) {
    const std::vector<std::string> texts = {std::string("body:Spine:") + c.code};
    const auto got = parse_track_selector(texts, info());
    // ASSERT ends the test here on a wrong size, so got[0] is not read from an empty vector.
    ASSERT_EQ(got.size(), 1u) << c.code;
    EXPECT_EQ(got[0].component.kind, c.kind) << c.code;
    EXPECT_EQ(got[0].component.index, c.axis) << c.code;
  }
}

TEST(ParseTrackSelector, SkipsTextsThatNameNoChannel) {
  const char* const skipped[] = {
      "body:hips:px",     // letter case differs
      "body:Hips:pw",     // no w of a position
      "body:Hips:ew",     // no w of an angle
      "body:Hips",        // no code
      "body:Hips:",       // empty code
      "body:Hips:pxx",    // code longer than two
      "body:Hips:PX",     // codes are lower case
      "Body:Hips:px",     // kinds too
      "torso:Hips:px",    // unknown kind
      "body:Toe:px",      // not in the list
      "fingers:Hips:px",  // in another list
      "face:JawOpen",     // case
      "face",             // no colon
      "jawOpen",          //
      "",                 //
      "props:Cam:vx",     // unknown code
      "body::px",         // empty bone name is not listed
  };
  // Each text is parsed alone, so a failure message names the one that was wrongly accepted.
  for (const char* text : skipped) {
    const std::vector<std::string> texts = {text};
    EXPECT_TRUE(parse_track_selector(texts, info()).empty()) << text;
  }
}

TEST(ParseTrackSelector, FirstEqualEntryGivesTheIndexAndEmptyNamesMatchOnlyWhenListed) {
  const std::vector<std::string> texts = {"body:Hips:px", "face:"};
  const auto got = parse_track_selector(texts, info());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].index, 0u);  // "Hips" is listed at 0 and 3
  EXPECT_EQ(got[1].source, Source::Face);
  EXPECT_EQ(got[1].index, 2u);
}

// ---- Player status view and the recording-stop wait ---------------------------------------------

TEST(TakeInfo, TakeNameLosesEveryTrailingTakeEnding) {
  // The results fit removing ".ptks" endings first and ".ptk" endings after that. "c.ptk.ptks"
  // loses ".ptks", then ".ptk", and gives "c". "d.ptks.ptk" has no ".ptks" at its end in the first
  // step, loses ".ptk" in the second, and so keeps "d.ptks".
  const std::pair<const char*, const char*> cases[] = {
      {"/rec/t1/t1.ptks", "t1"},
      {"/rec/a.ptk.ptk", "a"},
      {"/rec/a.ptk.raw", "a.ptk.raw"},
      {"/rec/b.ptks.ptks", "b"},
      {"/rec/c.ptk.ptks", "c"},
      {"/rec/d.ptks.ptk", "d.ptks"},
      {"/rec/", ""},
      {"plain", "plain"},
  };
  for (const auto& [path, take] : cases) {
    const PlayerStatus st = take_info(core::PlayerShared{}, path);
    EXPECT_EQ(st.take, take) << path;
    EXPECT_EQ(st.path, path);
  }
  // Bytes that are not UTF-8 are shown with replacement characters.
  EXPECT_EQ(take_info(core::PlayerShared{}, std::string("/rec/x\xff.ptk")).take, "x\xEF\xBF\xBD");
}

TEST(TakeInfo, CopiesTheSnapshotWithTargetsAsText) {
  core::PlayerShared snap;
  // The numbers differ from one another, so a value copied into the wrong field shows up. 1500.5
  // and 1.5 have exact binary forms, which is why plain equality is enough below.
  snap.playing = true;
  snap.position_ms = 1500.5;
  snap.start_ms = 10;
  snap.end_ms = 9000;
  snap.speed = 1.5f;
  snap.looping = true;
  snap.loop_range = core::PlayerLoopRange{100, 200};
  core::PlayerTrackStatus t;
  t.name = "Kim";
  t.performer_id = -3;
  t.frames = 77;
  t.muted = true;
  // One address of each family: the IPv6 text needs brackets to keep its own colons apart from the
  // one before the port.
  t.targets = {platform::SocketAddr::v4_loopback(39539), platform::SocketAddr::v6_loopback(39540)};
  snap.tracks.push_back(t);
  const PlayerStatus st = take_info(snap, "/rec/t/t.ptks");
  EXPECT_TRUE(st.playing);
  EXPECT_FALSE(st.finished);
  EXPECT_EQ(st.position_ms, 1500.5);
  EXPECT_EQ(st.start_ms, 10);
  EXPECT_EQ(st.end_ms, 9000);
  EXPECT_EQ(st.speed, 1.5f);
  EXPECT_TRUE(st.looping);
  // The extra parentheses are needed: the preprocessor would otherwise split the macro arguments
  // at the comma inside the braces.
  EXPECT_EQ(st.loop_range, (core::PlayerLoopRange{100, 200}));
  ASSERT_EQ(st.tracks.size(), 1u);
  EXPECT_EQ(st.tracks[0].name, "Kim");
  EXPECT_EQ(st.tracks[0].performer_id, -3);
  EXPECT_EQ(st.tracks[0].frames, 77u);
  EXPECT_TRUE(st.tracks[0].muted);
  EXPECT_EQ(st.tracks[0].targets, (std::vector<std::string>{"127.0.0.1:39539", "[::1]:39540"}));
}

TEST(RecordingStopWait, GivesTheTakeNoneForNothingToStopAndNoneAfterTheLimit) {
  {
    auto [tx, rx] = base::oneshot<core::SavedTake>();
    core::SavedTake saved;
    saved.folder = "/rec/t";
    saved.files = {"/rec/t/a.ptk"};
    saved.errors = {"e"};
    saved.manifest = "/rec/t/t.ptks";
    // The reply is sent before the wait begins, so no second thread is needed. A clone goes out,
    // and saved stays here for the comparison.
    ASSERT_TRUE(tx.send(saved_take_clone(saved)));
    auto got = wait_recording_stop_reply(rx);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->folder, saved.folder);
    EXPECT_EQ(got->files, saved.files);
    EXPECT_EQ(got->errors, saved.errors);
    EXPECT_EQ(got->manifest, saved.manifest);
  }
  {
    // The engine had nothing to stop: the answering end is dropped and the wait ends at once.
    auto [tx, rx] = base::oneshot<core::SavedTake>();
    { auto gone = std::move(tx); }
    EXPECT_FALSE(wait_recording_stop_reply(rx));
  }
  {
    // tx stays alive to the end of this block, so the channel is open and just the 20 ms limit can
    // end the wait. Dropping it would repeat the case above.
    auto [tx, rx] = base::oneshot<core::SavedTake>();
    EXPECT_FALSE(wait_recording_stop_reply(rx, std::chrono::milliseconds(20)));
  }
}
