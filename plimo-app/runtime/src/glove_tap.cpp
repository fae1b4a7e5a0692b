#include "plimo/app/runtime/glove_tap.hpp"

#include <exception>
#include <string>
#include <utility>
#include <variant>

#include "plimo/base/log.hpp"
#include "plimo/sources/supervise.hpp"

namespace plimo::app {

namespace {
constexpr std::string_view kLogTarget = "plimo::glove_tap";
}  // namespace

void glove_tap_run(sources::EventReceiver gloves, sources::EventSender frames, std::shared_ptr<GloveRigwiseSlot> slot) {
  for (;;) {
    auto event = gloves.recv();
    if (!event) break;  // every sender is gone
    if (const auto* f = std::get_if<sources::ev::Fingers>(&*event)) {
      if (const auto* values = std::get_if<core::GloveValues>(&f->frame)) {
        std::lock_guard lock(slot->mu);
        if (slot->link && slot->link->hub) {
          // A failing hub must not end the tap: the glove source would then wait forever.
          try {
            slot->link->hub->push_glove_frame(f->performer, f->hand, *values, f->received);
          } catch (const std::exception& e) {
            base::log_error(kLogTarget, std::string("Rigwise 허브에 장갑 프레임을 넘기지 못했어요: ") + e.what());
          } catch (...) {
            base::log_error(kLogTarget, "Rigwise 허브에 장갑 프레임을 넘기지 못했어요");
          }
        }
      }
    }
    // Never waits on the engine: the hub keeps getting frames while the engine is behind.
    (void)frames.try_send(std::move(*event));
  }
}

base::Result<base::NamedThread, std::string> glove_tap_spawn(sources::EventReceiver gloves, sources::EventSender frames,
                                                             std::shared_ptr<GloveRigwiseSlot> slot) {
  // The body must be copyable: the receiver travels in a shared box.
  auto rx = std::make_shared<sources::EventReceiver>(std::move(gloves));
  return base::NamedThread::spawn(
      std::string(kGloveTapThreadName),
      [rx, frames = std::move(frames), slot = std::move(slot)]() mutable {
        glove_tap_run(std::move(*rx), std::move(frames), std::move(slot));
      },
      sources::kSourceThreadStack);
}

}  // namespace plimo::app
