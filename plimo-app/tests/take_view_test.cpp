/*
 * Checks how text selectors such as "body:Hips:px" become references to the channels of a recorded
 * track. The kind before the first colon picks a name list, the name gives an index into it, and a
 * code after the last colon gives the component, except for faces, which have a single value and
 * no code. Texts that match nothing are dropped without an error, so the result can be shorter
 * than the request.
 */
#include "plimo/app/take_view.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace plimo;
using namespace plimo::app;
using Kind = TrackSelector::Kind;
using Source = TrackSelector::Source;

namespace {

// The awkward names are deliberate: a duplicate, names that contain colons, and an empty one.
core::TrackInfo info() {
  core::TrackInfo t;
  t.boneNames = {"Hips", "Spine", "mixamorig:Head", "Hips"};
  t.blendshapeNames = {"jawOpen", "a:b", ""};
  t.fingerBoneNames = {"Left:Thumb"};
  t.propNames = {"Cam"};
  return t;
}

// Builds an expected selector whose id is the request text unchanged.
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
  // Eight texts give seven selectors: "body:Hips:ew" drops out, since Euler angles have no w, and
  // the rest keep their order. In "body:mixamorig:Head:qx" the name is all that lies between the
  // first and last colon, while "face:a:b" takes everything after the first.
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

// Axes count x, y, z, w from 0, and only rotations reach 3.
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
  for (const char* text : skipped) {
    // One text per call, so that a failure names the text that slipped through.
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
  // The empty blendshape name is listed at 2, so "face:" finds it, whereas "body::px" above finds
  // nothing because no bone has an empty name.
  EXPECT_EQ(got[1].index, 2u);
}
