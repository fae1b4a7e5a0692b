/*
 * Passes tracker outputs to one listener at a time through a bounded channel held in a
 * process-wide slot. Opening replaces an earlier listener and hands out a new id; closing acts on
 * that id alone, so a late close by a replaced listener leaves the new one running.
 */
#include "plimo/facecam/calibration_feed.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "plimo/facecam/pose.hpp"
#include "plimo/facecam/refine.hpp"

namespace plimo::facecam {
namespace {

struct FeedSlot {
  std::mutex m;
  std::uint64_t next_id = 1;
  std::uint64_t id = 0;  // 0: none open
  base::Sender<FacecalCamSample> sender;
};

// Made on first use and never destroyed: a recorder may still close the feed while the process exits.
FeedSlot& slot() {
  static FeedSlot* s = new FeedSlot();
  return *s;
}

}  // namespace

FacecalFeed facecal_feed_open() {
  auto [tx, rx] = base::channel_bounded<FacecalCamSample>(kFacecalFeedCapacity);
  // Declared outside the locked block, so the replaced sender is destroyed after the mutex is
  // released.
  base::Sender<FacecalCamSample> old;
  FacecalFeed out;
  {
    FeedSlot& s = slot();
    std::lock_guard lock(s.m);
    out.id = s.next_id++;
    s.id = out.id;
    old = std::exchange(s.sender, std::move(tx));
  }
  out.samples = std::move(rx);
  return out;
}

void facecal_feed_close(std::uint64_t id) {
  base::Sender<FacecalCamSample> old;
  FeedSlot& s = slot();
  std::lock_guard lock(s.m);
  if (id == 0 || s.id != id) return;
  s.id = 0;
  old = std::move(s.sender);
}

bool facecal_feed_open_now() {
  FeedSlot& s = slot();
  std::lock_guard lock(s.m);
  return s.id != 0;
}

void facecal_feed_offer(std::span<const FaceTrackOutput> outputs, base::MonoTime captured_at) {
  base::Sender<FacecalCamSample> tx;
  {
    FeedSlot& s = slot();
    std::lock_guard lock(s.m);
    if (s.id == 0) return;
    // A copy lets the pose fitting and sending below run without the lock.
    tx = s.sender;
  }
  for (const FaceTrackOutput& o : outputs) {
    if (o.held) continue;
    FacecalCamSample sample;
    // Without a fitted pose the sample still goes out, with its features left at their default.
    if (auto pose = head_pose_fit(o.landmarks)) {
      sample.features = refine_features(o.landmarks, *pose, std::span<const float, 52>(o.raw));
    }
    sample.captured_at = captured_at;
    sample.blendshapes = o.blendshapes;
    sample.track_id = o.track_id;
    // A sample the channel does not take is dropped without waiting; a disconnected receiver ends
    // the loop.
    if (!tx.try_send(std::move(sample))) {
      if (tx.is_disconnected()) return;
    }
  }
}

}  // namespace plimo::facecam
