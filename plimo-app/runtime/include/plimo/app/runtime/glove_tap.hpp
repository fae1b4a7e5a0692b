#pragma once
// The glove tap: the glove source sends into a channel of its own, and one thread, "glove-tap",
// hands its glove frames to the self-retarget hub (while the scene has self-retargeted actors)
// and passes every event on to the engine without ever waiting for it.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "plimo/app/runtime/runtime_links.hpp"
#include "plimo/base/result.hpp"
#include "plimo/base/thread.hpp"
#include "plimo/sources/events.hpp"

namespace plimo::app {

inline constexpr std::string_view kGloveTapThreadName = "glove-tap";

// The copy of the current Rigwise link the tap reads; the source synchronisation replaces it
// under the same lock, so a frame goes either to the old hub or to the new one.
struct GloveRigwiseSlot {
  std::mutex mu;
  std::optional<RigwiseLink> link;
};

// The thread's body: until every sender of `gloves` is gone, takes the next event, gives a
// glove frame of 21 values to the hub in `slot` (if any), then offers the event to `frames`
// without waiting (a full or closed frames channel costs the event).
void glove_tap_run(sources::EventReceiver gloves, sources::EventSender frames, std::shared_ptr<GloveRigwiseSlot> slot);

// Starts "glove-tap" (2 MiB stack) with glove_tap_run. Fails with the system's text.
base::Result<base::NamedThread, std::string> glove_tap_spawn(sources::EventReceiver gloves, sources::EventSender frames,
                                                             std::shared_ptr<GloveRigwiseSlot> slot);

}  // namespace plimo::app
