// The status and skeleton feeds on a real runtime whose actor is fed VMC on loopback, and the
// telemetry text of hand-made snapshots: key order, 32-bit floats in their shortest form, null
// for what is missing or not finite.
#include "plimo/app/commands/live_feeds.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plimo/app/commands/gui_host.hpp"
#include "plimo/app/testsupport/runtime_test_support.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/core/config/settings.hpp"

namespace plimo::app::test {
namespace {

namespace json = base::json;

class RecordedEvents final : public commands::EventSink {
 public:
  void emit(std::string_view name, const std::string& payload) override {
    std::lock_guard lock(mu_);
    events_[std::string(name)].push_back(payload);
    cv_.notify_all();
  }
  std::vector<std::string> of(const std::string& name) {
    std::lock_guard lock(mu_);
    return events_[name];
  }
  // The newest payload of the name once `pred` holds for it, or none after a generous wait.
  template <class Pred>
  std::optional<std::string> wait(const std::string& name, Pred pred) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, 20s, [&] {
      const auto& list = events_[name];
      if (!list.empty() && pred(list.back())) found = list.back();
      return found.has_value();
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<std::string>> events_;
};

std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  if (const json::Object* o = v.if_object()) {
    for (const auto& [k, _] : *o) out.push_back(k);
  }
  return out;
}

class LiveFeeds : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    state.paths = paths;
    state.logs = std::make_shared<LogRing>(100);
    state.runtime_services = [this] { return services; };
  }
  void TearDown() override {
    {
      api::RuntimeGuard slot = state.lock_runtime();
      if (*slot) runtime_shutdown(std::move(*slot));
    }
    poser.reset();
    RuntimeTest::TearDown();
  }
  // A scene whose actor 1 ("Mia") is fed VMC on loopback and sends to `out`, in the slot.
  void open_live(bool fed = true) {
    start_new();
    const std::uint16_t in_port = testsupport::free_port();
    core::Settings s = rt->settings;
    s.vmc_in.enabled = true;
    s.vmc_in.listeners = {core::VmcInListener{1, "In", in_port}};
    runtime_apply_settings(*rt, s);
    core::Scene scene = rt->scene;
    core::Actor mia = actor_on(1, core::SourceBackend::VmcIn, 1, {out.port});
    mia.name = "Mia";
    scene.actors.push_back(mia);
    runtime_apply_scene(*rt, scene);
    if (fed) {
      poser.emplace(in_port, 0.5f);
      ASSERT_TRUE(out.wait_message([](const Message& m) { return is_hips(m); }));
    }
    api::RuntimeGuard slot = state.lock_runtime();
    *slot = std::move(rt);
  }

  AppState state;
  RecordedEvents events;
  VmcReceiver out;
  std::optional<VmcPoser> poser;
};

TEST_F(LiveFeeds, NothingIsSentWhileNoSceneIsOpen) {
  commands::StatusFeed status;
  commands::SkeletonFeed skeletons;
  state.live_views = 1;
  EXPECT_FALSE(status.step(state, events));
  EXPECT_FALSE(skeletons.step(state, events));
  EXPECT_TRUE(events.of("telemetry").empty());
  EXPECT_TRUE(events.of("skeletons").empty());
}

TEST_F(LiveFeeds, TelemetryOfTheOpenSceneWithItsRates) {
  ASSERT_NO_FATAL_FAILURE(open_live());
  commands::StatusFeed feed;
  ASSERT_TRUE(feed.step(state, events));
  auto first = json::parse(events.of("telemetry").at(0));
  ASSERT_TRUE(first) << events.of("telemetry").at(0);
  EXPECT_EQ(keys_of(*first),
            (std::vector<std::string>{"sources", "discovered", "actors", "gloves", "props", "datagrams", "pps",
                                      "send_errors", "last_send_error", "output_paused", "playback_active", "recording",
                                      "face_hz", "subject_hz", "player"}));
  // The first rate is that of no window yet.
  EXPECT_EQ(first->if_object()->find("pps")->as_f64(), 0.0);
  EXPECT_TRUE(first->if_object()->find("player")->is_null());

  // Once 250 ms have passed the rate is measured, and the actor shows its input rate.
  ASSERT_TRUE(wait_until(
      [&] {
        feed.step(state, events);
        auto v = json::parse(events.of("telemetry").back());
        if (!v) return false;
        const json::Array* actors = v->if_object()->find("actors")->if_array();
        return v->if_object()->find("pps")->as_f64() > 0.0 && actors->size() == 1 &&
               actors->at(0).if_object()->find("body_hz")->as_f64() > 0.0;
      },
      20s));
  auto last = json::parse(events.of("telemetry").back());
  const json::Object& actor = *last->if_object()->find("actors")->if_array()->at(0).if_object();
  EXPECT_EQ(
      keys_of(json::Value(actor)),
      (std::vector<std::string>{"id", "name", "enabled", "body_hz", "face_hz", "hand_hz", "body_age_ms", "pose_age_ms",
                                "frames_sent", "targets", "on_playback", "rigwise_problem", "face", "skeleton"}));
  EXPECT_EQ(*actor.find("name")->if_string(), "Mia");
  EXPECT_TRUE(actor.find("skeleton")->is_object());
  EXPECT_EQ(json::to_compact(*actor.find("targets")), "[\"127.0.0.1:" + std::to_string(out.port) + "\"]");
}

// The window's pages hear what the API's state says: an input whose port another of ours holds.
TEST_F(LiveFeeds, TelemetryNamesAnInputWhosePortAnotherHolds) {
  ASSERT_NO_FATAL_FAILURE(open_live(false));
  // The VMC listener binds on a thread of its own: it holds the port once it says it receives.
  ASSERT_TRUE(wait_until(
      [&] {
        api::RuntimeGuard slot = state.lock_runtime();
        const auto status = (*slot)->engine.status();
        const auto it = status->sources.find("vmc_in");
        return it != status->sources.end() && it->second.state.kind == sources::SourceStateKind::Connected;
      },
      20s));
  std::uint16_t shared = 0;
  {
    api::RuntimeGuard slot = state.lock_runtime();
    core::Settings s = (*slot)->settings;
    shared = s.vmc_in.listeners.at(0).port;
    s.fingers.enabled = true;
    s.fingers.listen_port = shared;
    runtime_apply_settings(**slot, s);
  }
  commands::StatusFeed feed;
  std::string fingers;
  EXPECT_TRUE(wait_until(
      [&] {
        feed.step(state, events);
        auto v = json::parse(events.of("telemetry").back());
        if (!v) return false;
        const json::Value* entry = v->if_object()->find("sources")->if_object()->find("fingers");
        fingers = entry != nullptr ? json::to_compact(*entry) : "";
        return fingers.find("받지 못해요") != std::string::npos;
      },
      20s))
      << fingers;
  EXPECT_NE(fingers.find("\"error\":\"글러브 입력은(는) 받지 못해요: 포트 " + std::to_string(shared) +
                         "은(는) VMC 입력 'In'도 쓰고 있어요."),
            std::string::npos)
      << fingers;
}

// A second VMC listener on the fed one's port (settings written by hand): the telemetry names the
// silent listener on its own for the window's device card, whichever listener spoke last (the
// working one, whose row has no error, or the refused one), and beside the rates of the actor that
// takes from it.
TEST_F(LiveFeeds, TelemetryNamesASecondListenerOnTheFedOnesPort) {
  ASSERT_NO_FATAL_FAILURE(open_live());
  std::uint16_t shared = 0;
  {
    api::RuntimeGuard slot = state.lock_runtime();
    core::Settings s = (*slot)->settings;
    shared = s.vmc_in.listeners.at(0).port;
    s.vmc_in.listeners.push_back(core::VmcInListener{2, "In 2", shared});
    runtime_apply_settings(**slot, s);
    core::Scene scene = (*slot)->scene;
    core::Actor noa = actor_on(2, core::SourceBackend::VmcIn, 2, {out.port});
    noa.name = "Noa";
    scene.actors.push_back(noa);
    runtime_apply_scene(**slot, scene);
  }
  const std::string why = "VMC 입력 'In 2'은(는) 받지 못해요: 포트 " + std::to_string(shared) +
                          "은(는) VMC 입력 'In'도 쓰고 있어요. 입력마다 다른 포트를 골라 주세요.";
  const std::string said = json::to_compact(json::Value(json::Array{json::Value(why)}));
  commands::StatusFeed feed;
  std::string vmc_in;
  std::string actors;
  EXPECT_TRUE(wait_until(
      [&] {
        feed.step(state, events);
        auto v = json::parse(events.of("telemetry").back());
        if (!v) return false;
        const json::Value* entry = v->if_object()->find("sources")->if_object()->find("vmc_in");
        vmc_in = entry != nullptr ? json::to_compact(*entry) : "";
        actors = json::to_compact(*v->if_object()->find("actors"));
        // The engine takes the new actor on its own thread: its status follows a moment later.
        return vmc_in.find(R"("not_receiving":)" + said) != std::string::npos &&
               actors.find(R"("name":"Noa")") != std::string::npos;
      },
      20s))
      << vmc_in << actors;
  EXPECT_NE(actors.find(R"("rigwise_problem":null,"not_receiving":)" + said + R"(,"face")"), std::string::npos)
      << actors;
  // Mia's own listener receives: nothing to say of her.
  EXPECT_EQ(actors.find("not_receiving"), actors.rfind("not_receiving")) << actors;
}

TEST(Telemetry, FloatsInTheirShortestFormAndNullForWhatIsMissing) {
  api::StatusSnapshot s;
  s.sources["vmc_in"] = api::SourceEntry{"connected", std::nullopt, "1 listener", {}};
  s.sources["chingmu"] = api::SourceEntry{"error", "no SDK", "", {}};
  api::GloveDto glove;
  glove.performer = 3;
  glove.name = "L";
  glove.left = true;
  glove.hz = 0.1f;
  glove.bend.fill(std::numeric_limits<float>::quiet_NaN());
  s.gloves.push_back(glove);
  core::PropStatus prop;
  prop.name = "cup";
  prop.pos = {0.1f, std::numeric_limits<float>::infinity(), -2.5f};
  prop.hz = 120.0f;
  s.props.push_back(prop);
  s.pps = std::numeric_limits<float>::quiet_NaN();
  const std::string text = commands::telemetry_json(s);
  // Members in ascending key order, the error text and null.
  EXPECT_NE(text.find(R"("sources":{"chingmu":{"state":"error","error":"no SDK","detail":""},"vmc_in":)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("battery":null,"hz":0.1,"bend":[null,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("pos":[0.1,null,-2.5],"hz":120.0})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("pps":null,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("player":null})"), std::string::npos) << text;
  EXPECT_EQ(text.find("scene"), std::string::npos) << text;
  EXPECT_TRUE(json::parse(text)) << text;
}

TEST_F(LiveFeeds, SkeletonsOnlyWhileAViewIsOn) {
  ASSERT_NO_FATAL_FAILURE(open_live());
  commands::SkeletonFeed feed;
  // No view: the engine is told so and nothing is sent.
  EXPECT_FALSE(feed.step(state, events));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(feed.step(state, events));
  EXPECT_TRUE(events.of("skeletons").empty());

  state.live_views = 1;
  ASSERT_TRUE(wait_until([&] { return feed.step(state, events); }, 20s));
  auto v = json::parse(events.of("skeletons").back());
  ASSERT_TRUE(v && v->is_array()) << events.of("skeletons").back();
  ASSERT_EQ(v->if_array()->size(), 1u);
  const json::Object& entry = *v->if_array()->at(0).if_object();
  EXPECT_EQ(keys_of(json::Value(entry)), (std::vector<std::string>{"id", "skeleton"}));
  EXPECT_EQ(entry.find("id")->as_f64(), 1.0);
  EXPECT_TRUE(entry.find("skeleton")->if_object()->find("joints") != nullptr);

  // Views off again: nothing more is sent.
  state.live_views = 0;
  feed.step(state, events);
  const std::size_t sent = events.of("skeletons").size();
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(feed.step(state, events));
  EXPECT_EQ(events.of("skeletons").size(), sent);
}

TEST_F(LiveFeeds, APublicationWithoutPosesIsAnEmptyList) {
  ASSERT_NO_FATAL_FAILURE(open_live(false));
  commands::SkeletonFeed feed;
  state.live_views = 2;
  ASSERT_TRUE(wait_until([&] { return feed.step(state, events); }, 20s));
  EXPECT_EQ(events.of("skeletons").back(), "[]");
}

TEST_F(LiveFeeds, TheSessionFeedsThePageThroughItsEvents) {
  auto sink = std::make_shared<RecordedEvents>();
  core::Settings settings = core::settings_default();
  settings.api.port = testsupport::free_port();
  ASSERT_TRUE(core::settings_save(paths.settings, settings));
  commands::GuiSessionOptions options;
  options.update_checks = false;
  auto session = commands::GuiSession::start(state, sink, options);
  ASSERT_TRUE(session) << session.error();
  ASSERT_NO_FATAL_FAILURE(open_live());
  EXPECT_TRUE(sink->wait("telemetry", [](const std::string& t) { return t.find("\"Mia\"") != std::string::npos; }));
  EXPECT_TRUE(sink->of("skeletons").empty());
  state.live_views = 1;
  EXPECT_TRUE(sink->wait("skeletons", [](const std::string& t) { return t.starts_with("[{\"id\":1,"); }));
  (*session)->end();
}

TEST(WindowGoneWatch, AsksOnceAt3sAndEndsAt20sOfOneRunOfMisses) {
  using Action = commands::WindowGoneWatch::Action;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  struct Step {
    bool present;
    std::chrono::milliseconds at;
    Action expected;
  };
  const std::vector<Step> steps = {
      {true, 0ms, Action::None},
      {false, 100ms, Action::None},
      {false, 3099ms, Action::None},  // not yet 3 whole seconds gone
      {true, 3200ms, Action::None},   // back: the run of misses is forgotten
      {false, 5000ms, Action::None},
      {false, 7999ms, Action::None},
      {false, 8000ms, Action::RequestExit},
      {false, 9000ms, Action::None},  // asked once only
      {false, 24999ms, Action::None},
      {false, 25000ms, Action::ForceEnd},
      {true, 26000ms, Action::None},
      {false, 27000ms, Action::None},
      {false, 31000ms, Action::None},  // the exit was asked for already in this run
      {false, 47000ms, Action::ForceEnd},
  };
  commands::WindowGoneWatch watch;
  for (const Step& s : steps) {
    EXPECT_EQ(watch.step(s.present, t0 + s.at), s.expected) << s.at.count() << " ms";
  }
}

// The session's tick on a clock the test moves: no tick and no "telemetry" while the window is
// gone, one exit request 3 s on and the forced end 20 s on, each only once.
TEST_F(LiveFeeds, TheSessionAsksTheLoopToEndAndThenEndsItselfWhenTheWindowIsGone) {
  auto sink = std::make_shared<RecordedEvents>();
  core::Settings settings = core::settings_default();
  settings.api.port = testsupport::free_port();
  ASSERT_TRUE(core::settings_save(paths.settings, settings));
  std::atomic<bool> present{true};
  std::atomic<std::uint64_t> looks{0};
  std::atomic<std::int64_t> offset_ms{0};
  std::atomic<int> exits{0};
  std::atomic<int> ends{0};
  const auto t0 = std::chrono::steady_clock::now();
  commands::GuiSessionOptions options;
  options.update_checks = false;
  options.window_present = [&] {
    const bool p = present.load();
    looks.fetch_add(1);
    return p;
  };
  options.request_exit = [&] { exits.fetch_add(1); };
  options.force_end = [&] { ends.fetch_add(1); };
  options.clock = [&] { return t0 + std::chrono::milliseconds(offset_ms.load()); };
  auto session = commands::GuiSession::start(state, sink, options);
  ASSERT_TRUE(session) << session.error();
  ASSERT_NO_FATAL_FAILURE(open_live());
  ASSERT_TRUE(sink->wait("telemetry", [](const std::string&) { return true; }));
  // Two more looks at the window: the pass that saw it before the change has ended.
  auto settle = [&] {
    const std::uint64_t from = looks.load();
    return wait_until([&] { return looks.load() >= from + 2; }, 20s);
  };

  present = false;
  ASSERT_TRUE(settle());
  const std::size_t sent = sink->of("telemetry").size();
  offset_ms = 2999;
  ASSERT_TRUE(settle());
  EXPECT_EQ(exits.load(), 0);
  offset_ms = 3000;
  EXPECT_TRUE(wait_until([&] { return exits.load() == 1; }, 20s));
  offset_ms = 19999;
  ASSERT_TRUE(settle());
  EXPECT_EQ(ends.load(), 0);
  EXPECT_EQ(sink->of("telemetry").size(), sent);
  offset_ms = 20000;
  EXPECT_TRUE(wait_until([&] { return ends.load() == 1; }, 20s));
  EXPECT_EQ(exits.load(), 1);
  (*session)->end();
  EXPECT_EQ(ends.load(), 1);
}

// A window that goes for less than 3 s and comes back causes nothing, and the feed goes on.
TEST_F(LiveFeeds, AShortGapOfTheWindowCausesNothing) {
  auto sink = std::make_shared<RecordedEvents>();
  core::Settings settings = core::settings_default();
  settings.api.port = testsupport::free_port();
  ASSERT_TRUE(core::settings_save(paths.settings, settings));
  std::atomic<bool> present{true};
  std::atomic<std::uint64_t> looks{0};
  std::atomic<std::int64_t> offset_ms{0};
  std::atomic<int> calls{0};
  const auto t0 = std::chrono::steady_clock::now();
  commands::GuiSessionOptions options;
  options.update_checks = false;
  options.window_present = [&] {
    const bool p = present.load();
    looks.fetch_add(1);
    return p;
  };
  options.request_exit = [&] { calls.fetch_add(1); };
  options.force_end = [&] { calls.fetch_add(1); };
  options.clock = [&] { return t0 + std::chrono::milliseconds(offset_ms.load()); };
  auto session = commands::GuiSession::start(state, sink, options);
  ASSERT_TRUE(session) << session.error();
  ASSERT_NO_FATAL_FAILURE(open_live());
  auto settle = [&] {
    const std::uint64_t from = looks.load();
    return wait_until([&] { return looks.load() >= from + 2; }, 20s);
  };
  present = false;
  ASSERT_TRUE(settle());
  offset_ms = 2999;
  ASSERT_TRUE(settle());
  present = true;
  ASSERT_TRUE(settle());
  const std::size_t sent = sink->of("telemetry").size();
  offset_ms = 30000;
  ASSERT_TRUE(settle());
  EXPECT_EQ(calls.load(), 0);
  EXPECT_TRUE(wait_until([&] { return sink->of("telemetry").size() > sent; }, 20s));
  (*session)->end();
}

}  // namespace
}  // namespace plimo::app::test
