// The status feed ("telemetry") and the skeleton feed ("skeletons").
#include "plimo/app/commands/live_feeds.hpp"

#include <exception>
#include <filesystem>
#include <utility>

#include "plimo/app/commands/gui_host.hpp"
#include "plimo/app/runtime/runtime.hpp"
#include "plimo/app/runtime/take_view.hpp"
#include "plimo/app/runtime/views/live.hpp"
#include "plimo/app/runtime/views/player.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/base/log.hpp"
#include "plimo/core/pose.hpp"

namespace plimo::app::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "plimo::commands";
constexpr std::chrono::milliseconds kRateWindow{250};

void optional_u64(json::Writer& w, const std::optional<std::uint64_t>& v) {
  if (v) {
    w.u64(*v);
  } else {
    w.null();
  }
}

void actor_json(json::Writer& w, const api::ActorEntry& a) {
  w.begin_object();
  w.key("id");
  w.u64(a.id);
  w.key("name");
  w.string(a.name);
  w.key("enabled");
  w.boolean(a.enabled);
  w.key("body_hz");
  w.f32(a.body_hz);
  w.key("face_hz");
  w.f32(a.face_hz);
  w.key("hand_hz");
  w.begin_array();
  w.f32(a.hand_hz[0]);
  w.f32(a.hand_hz[1]);
  w.end_array();
  w.key("body_age_ms");
  optional_u64(w, a.body_age_ms);
  w.key("pose_age_ms");
  optional_u64(w, a.pose_age_ms);
  w.key("frames_sent");
  w.u64(a.frames_sent);
  w.key("targets");
  w.begin_array();
  for (const std::string& t : a.targets) w.string(t);
  w.end_array();
  w.key("on_playback");
  w.boolean(a.on_playback);
  w.key("face");
  if (a.face) {
    w.begin_array();
    for (float v : *a.face) w.f32(v);
    w.end_array();
  } else {
    w.null();
  }
  w.key("skeleton");
  if (a.skeleton) {
    views::skeleton_layout_to_json(w, *a.skeleton);
  } else {
    w.null();
  }
  w.end_object();
}

void emit(EventSink& events, std::string_view name, const std::string& payload) {
  try {
    events.emit(name, payload);
  } catch (const std::exception& e) {
    base::log_debug(kLogTarget, std::string(name) + " not sent: " + e.what());
  }
}

}  // namespace

std::string telemetry_json(const api::StatusSnapshot& s) {
  std::string out;
  out.reserve(1024 + s.actors.size() * 2048);
  json::Writer w(out, json::Style::Compact);
  w.begin_object();
  w.key("sources");
  w.begin_object();
  for (const auto& [name, e] : s.sources) {
    w.key(name);
    w.begin_object();
    w.key("state");
    w.string(e.state);
    w.key("error");
    if (e.error) {
      w.string(*e.error);
    } else {
      w.null();
    }
    w.key("detail");
    w.string(e.detail);
    w.end_object();
  }
  w.end_object();
  w.key("discovered");
  w.value(views::source_discoveries_to_value(s.discovered));
  w.key("actors");
  w.begin_array();
  for (const api::ActorEntry& a : s.actors) actor_json(w, a);
  w.end_array();
  w.key("gloves");
  w.begin_array();
  for (const api::GloveDto& g : s.gloves) {
    w.begin_object();
    w.key("performer");
    w.u64(g.performer);
    w.key("left");
    w.boolean(g.left);
    w.key("name");
    w.string(g.name);
    w.key("battery");
    if (g.battery) {
      w.f32(*g.battery);
    } else {
      w.null();
    }
    w.key("hz");
    w.f32(g.hz);
    w.key("bend");
    w.begin_array();
    for (float b : g.bend) w.f32(b);
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.key("props");
  w.begin_array();
  for (const core::PropStatus& p : s.props) {
    w.begin_object();
    w.key("name");
    w.string(p.name);
    w.key("tracked");
    w.boolean(p.tracked);
    w.key("pos");
    w.begin_array();
    for (float v : p.pos) w.f32(v);
    w.end_array();
    w.key("hz");
    w.f32(p.hz);
    w.end_object();
  }
  w.end_array();
  w.key("datagrams");
  w.u64(s.datagrams);
  w.key("pps");
  w.f32(s.pps);
  w.key("send_errors");
  w.u64(s.send_errors);
  w.key("last_send_error");
  if (s.last_send_error) {
    w.string(*s.last_send_error);
  } else {
    w.null();
  }
  w.key("output_paused");
  w.boolean(s.output_paused);
  w.key("playback_active");
  w.boolean(s.playback_active);
  views::recording_status_to_json(w, s.recording);
  views::face_rates_to_json(w, s.face_hz);
  views::subject_rates_to_json(w, s.subject_hz);
  views::player_status_to_json(w, s.player);
  w.end_object();
  return out;
}

std::string skeletons_json(const core::LivePreview& preview) {
  std::string out;
  out.reserve(64 + preview.entries.size() * 2048);
  json::Writer w(out, json::Style::Compact);
  w.begin_array();
  for (const core::PreviewEntry& e : preview.entries) {
    w.begin_object();
    w.key("id");
    w.u64(e.actor);
    w.key("skeleton");
    views::skeleton_layout_to_json(w, core::skeleton_layout_from_pose(e.pose));
    w.end_object();
  }
  w.end_array();
  return out;
}

WindowGoneWatch::Action WindowGoneWatch::step(bool window_present, std::chrono::steady_clock::time_point now) {
  if (window_present) {
    first_miss_.reset();
    return Action::None;
  }
  if (!first_miss_) first_miss_ = now;
  const auto gone = std::chrono::duration_cast<std::chrono::seconds>(now - *first_miss_);
  if (gone >= kForceAfter) return Action::ForceEnd;
  if (gone >= kExitAfter && !exit_requested_) {
    exit_requested_ = true;
    return Action::RequestExit;
  }
  return Action::None;
}

bool StatusFeed::step(AppState& state, EventSink& events) {
  std::optional<core::PlayerShared> played;
  std::shared_ptr<const core::EngineStatus> status;
  {
    api::RuntimeGuard slot = state.lock_runtime();
    if (!*slot) {
      window_.reset();
      return false;
    }
    AppRuntime& rt = **slot;
    runtime_tick(rt);
    if (rt.playback) played = core::player_status_snapshot(*rt.playback);
    // The engine publishes whole records that never change: holding one is the copy.
    status = rt.engine.status();
  }
  const auto now = std::chrono::steady_clock::now();
  const std::uint64_t count = status->datagrams;
  if (!window_) {
    window_.emplace(now, count);
  } else if (now - window_->first >= kRateWindow) {
    const std::uint64_t sent = count >= window_->second ? count - window_->second : 0;
    pps_ = static_cast<float>(static_cast<double>(sent) / std::chrono::duration<double>(now - window_->first).count());
    window_.emplace(now, count);
  }
  std::optional<fs::path> take;
  {
    api::PlaybackTakeGuard slot = state.lock_playback_take();
    take = *slot;
  }
  std::optional<PlayerStatus> player;
  if (played && take) player = take_info(*played, *take);
  emit(events, "telemetry", telemetry_json(api::sources_view(*status, pps_, std::move(player))));
  return true;
}

bool SkeletonFeed::step(AppState& state, EventSink& events) {
  const std::uint64_t views = state.live_views.load();
  std::shared_ptr<const core::LivePreview> preview;
  {
    api::RuntimeGuard slot = state.lock_runtime();
    if (!*slot) return false;
    AppRuntime& rt = **slot;
    rt.engine.set_preview_wanted(views > 0);
    if (views == 0) return false;
    preview = rt.engine.preview();
    // A newly opened scene's engine counts its publications from the start again.
    if (engine_ != static_cast<const void*>(&rt)) {
      engine_ = &rt;
      last_seq_.reset();
    }
  }
  if (preview->seq == 0 || preview->seq == last_seq_) return false;
  last_seq_ = preview->seq;
  emit(events, "skeletons", skeletons_json(*preview));
  return true;
}

base::Result<std::unique_ptr<SkeletonFeedThread>, std::string> SkeletonFeedThread::start(
    AppState& state, std::shared_ptr<EventSink> events, std::chrono::milliseconds period) {
  std::unique_ptr<SkeletonFeedThread> t(new SkeletonFeedThread());
  auto thread = base::NamedThread::spawn("plimo-ui-live", [self = t.get(), &state, events, period] {
    SkeletonFeed feed;
    for (;;) {
      {
        std::unique_lock lock(self->mu_);
        if (self->cv_.wait_for(lock, period, [self] { return self->stop_; })) return;
      }
      try {
        feed.step(state, *events);
      } catch (const std::exception& e) {
        base::log_error(kLogTarget, std::string("skeleton feed: ") + e.what());
      }
    }
  });
  if (!thread) return base::unexpected(std::move(thread.error()));
  t->thread_.emplace(std::move(*thread));
  return t;
}

SkeletonFeedThread::~SkeletonFeedThread() { stop(); }

void SkeletonFeedThread::stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_ && thread_->joinable()) thread_->join();
}

}  // namespace plimo::app::commands
