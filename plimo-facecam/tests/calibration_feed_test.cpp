// The calibration feed: each recording's own channel, closed only by that recording; samples of
// the faces that are not held, with their features when the head pose fits; a full channel drops.
#include "plimo/facecam/calibration_feed.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "plimo/facecam/pose.hpp"
#include "plimo/facecam/refine.hpp"

namespace plimo::facecam {
namespace {

// Landmarks on the canonical face, scaled into a frame; points the fit does not know stay 0.
std::vector<float> canonical_landmarks() {
  std::vector<float> out(kMeshValues, 0.0f);
  for (std::size_t k = 0; k < kMeshPoints; ++k) {
    if (const auto p = canonical_face_point(k)) {
      out[k * 3] = 320 + 20 * p->x;
      out[k * 3 + 1] = 240 - 20 * p->y;
      out[k * 3 + 2] = -20 * p->z;
    }
  }
  return out;
}

FaceTrackOutput output(std::uint32_t id, bool held, std::vector<float> landmarks) {
  FaceTrackOutput o;
  o.track_id = id;
  o.held = held;
  o.landmarks = std::move(landmarks);
  for (std::size_t i = 0; i < 52; ++i) {
    o.blendshapes[i] = static_cast<float>(i) / 100.0f + static_cast<float>(id);
    o.raw[i] = 0.5f;
  }
  return o;
}

TEST(CalibrationFeed, EachRecordingClosesOnlyItsOwnFeed) {
  const base::MonoTime at = base::MonoTime{} + std::chrono::seconds(50);
  const std::vector outputs = {
      output(7, false, canonical_landmarks()),
      output(8, true, canonical_landmarks()),  // held: no sample
      output(9, false, std::vector<float>(kMeshValues, std::numeric_limits<float>::quiet_NaN())),
  };
  facecal_feed_offer(outputs, at);  // nobody listens: nothing happens

  FacecalFeed older = facecal_feed_open();
  FacecalFeed newer = facecal_feed_open();
  EXPECT_NE(older.id, newer.id);
  // The older recording's channel lost its sender to the newer one.
  EXPECT_EQ(older.samples.try_recv().error(), base::RecvError::Disconnected);
  facecal_feed_close(older.id);  // ends late: the newer feed stays open
  EXPECT_TRUE(facecal_feed_open_now());

  facecal_feed_offer(outputs, at);
  auto first = newer.samples.try_recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->track_id, 7u);
  EXPECT_EQ(first->captured_at, at);
  EXPECT_EQ(first->blendshapes[3], 7.03f);
  ASSERT_EQ(first->features.size(), kRefineFeatures);
  const auto pose = head_pose_fit(outputs[0].landmarks);
  ASSERT_TRUE(pose.has_value());
  EXPECT_EQ(first->features, refine_features(outputs[0].landmarks, *pose, std::span<const float, 52>(outputs[0].raw)));
  auto second = newer.samples.try_recv();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->track_id, 9u);
  EXPECT_TRUE(second->features.empty());  // no head pose: used for the fit, not stored
  EXPECT_FALSE(newer.samples.try_recv().has_value());

  // A full channel drops what does not fit.
  const std::vector one = {output(1, false, {})};
  for (std::size_t i = 0; i < kFacecalFeedCapacity + 5; ++i) facecal_feed_offer(one, at);
  EXPECT_EQ(newer.samples.len(), kFacecalFeedCapacity);

  facecal_feed_close(newer.id);
  EXPECT_FALSE(facecal_feed_open_now());
  while (newer.samples.try_recv()) {
  }
  EXPECT_EQ(newer.samples.try_recv().error(), base::RecvError::Disconnected);
}

}  // namespace
}  // namespace plimo::facecam
