// The Vicon source thread against the stand-in library: connection states and their texts, the
// back-off, lost and silent connections, the subject list with its ids, filter and pacing, the
// segment rules of one frame, and a library that answers nonsense. Most tests drive the thread on
// a manual clock: each step moves the clock and waits until the thread sleeps on it again, so the
// thread's decisions depend on the clock alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plimo/base/channel.hpp"
#include "plimo/base/log.hpp"
#include "plimo/sources/vicon.hpp"
#include "plimo/testsupport/alloc_count.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "sources_test_util.hpp"
#include "vicon_test_util.hpp"

namespace plimo::sources {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vicon_test::SimHooks;

constexpr const char* kAddress = "127.0.0.1:801";

// A chain of `bones` humanoid segments named "<prefix><bone>" (Hips, Spine, Chest, Neck, Head,
// LeftShoulder), each 100 mm above its parent; the prefix is "<subject>:" unless given.
std::string chain_subject(const std::string& subject, int bones, std::optional<std::string> prefix = std::nullopt) {
  static const char* kNames[] = {"Hips", "Spine", "Chest", "Neck", "Head", "LeftShoulder"};
  const std::string pre = prefix.value_or(subject + ":");
  std::string out = "subject " + subject + "\n";
  for (int i = 0; i < bones; ++i) {
    const std::string parent = i == 0 ? "-" : pre + kNames[i == 5 ? 2 : i - 1];
    out += "seg " + pre + kNames[i] + " " + parent + "\n";
    out += "t " + pre + kNames[i] + " 0 0 " + (i == 0 ? "1000" : "100") + "\n";
  }
  return out;
}

// One line per status event: "Connecting 127.0.0.1:801", "Error <text>", "Stopped".
std::string status_line(const ev::Status& s) {
  std::string out(kSourceStateNames[static_cast<std::size_t>(s.state.kind)]);
  if (s.state.is_error()) out += " " + s.state.error;
  if (!s.detail.empty()) out += " " + s.detail;
  return out;
}

struct Seen {
  SourceEvent event;
  base::MonoTime at;
};

class ViconSource : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto [tx, rx] = base::channel_bounded<SourceEvent>(kFramesChannelCapacity);
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }
  void TearDown() override {
    stop();
    TempDirTest::TearDown();
  }

  fs::path data() const { return dir_ / "data"; }
  // The stand-in in the data folder's sdk/vicon, where the search finds it.
  fs::path install(const std::string& script, std::string_view variant = {}) {
    lib_ = vicon_test::install_sim(data() / "sdk" / "vicon", script, variant);
    return lib_;
  }
  static core::ViconSettings settings(core::ViconStreamMode mode = core::ViconStreamMode::ClientPull,
                                      std::string filter = {}) {
    core::ViconSettings s;
    s.enabled = true;
    s.stream_mode = mode;
    s.subject_filter = std::move(filter);
    return s;
  }
  void start(const core::ViconSettings& s, base::Clock& clock = base::system_clock()) {
    clock_ = &clock;
    handle_.emplace(spawn_vicon_source(s, data(), *tx_, clock));
  }
  // On the manual clock; the first frame is handled when this returns true.
  bool start_manual(const core::ViconSettings& s) {
    sleeps_seen_ = manual_.sleeps();
    start(s, manual_);
    return settle(manual_);
  }
  // Stops the thread (on a manual clock the clock is moved until it has ended) and reads what
  // it sent last.
  void stop() {
    if (!handle_) return;
    auto* manual = dynamic_cast<base::ManualClock*>(clock_);
    if (manual == nullptr) {
      handle_.reset();
      drain();
      return;
    }
    std::atomic<bool> done{false};
    std::thread stopper([&] {
      handle_.reset();
      done = true;
    });
    while (!done) {
      manual->advance(50ms);
      std::this_thread::sleep_for(1ms);
    }
    stopper.join();
    drain();
  }

  // Everything the thread has sent so far, stamped with the clock's time when it was read.
  void drain() {
    const base::MonoTime at = clock_ != nullptr ? clock_->now() : base::MonoTime{};
    while (auto e = rx_->try_recv()) {
      source_event_release(*e);
      seen_.push_back({std::move(*e), at});
    }
  }
  // Reads (real time, generous) until `pred` holds for something read.
  bool wait_for(const std::function<bool(const SourceEvent&)>& pred, std::chrono::milliseconds patience = 20s) {
    const auto end = std::chrono::steady_clock::now() + patience;
    for (std::size_t i = 0;;) {
      drain();
      for (; i < seen_.size(); ++i) {
        if (pred(seen_[i].event)) return true;
      }
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
  }
  bool wait_status(const std::string& line) {
    const bool ok = wait_for([&](const SourceEvent& e) {
      const auto* s = std::get_if<ev::Status>(&e);
      return s != nullptr && status_line(*s) == line;
    });
    EXPECT_TRUE(ok) << "no status " << line;
    return ok;
  }

  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& s : seen_) {
      if (const auto* st = std::get_if<ev::Status>(&s.event)) out.push_back(status_line(*st));
    }
    return out;
  }
  bool has_status(const std::string& line) const {
    const auto all = statuses();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  std::vector<const Seen*> discovered() const {
    std::vector<const Seen*> out;
    for (const auto& s : seen_) {
      if (std::holds_alternative<ev::Discovered>(s.event)) out.push_back(&s);
    }
    return out;
  }
  std::vector<const Seen*> poses(std::optional<std::uint32_t> id = std::nullopt) const {
    std::vector<const Seen*> out;
    for (const auto& s : seen_) {
      const auto* p = std::get_if<ev::Pose>(&s.event);
      if (p != nullptr && (!id || p->source.id == *id)) out.push_back(&s);
    }
    return out;
  }

  // ---- The manual clock ------------------------------------------------------------------------

  // Waits until the thread sleeps on the clock after the last step.
  bool settle(base::ManualClock& clock) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (clock.sleeps() <= sleeps_seen_) {
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << "the source thread does not sleep on the clock";
        return false;
      }
      std::this_thread::sleep_for(50us);
    }
    sleeps_seen_ = clock.sleeps();
    drain();
    return true;
  }
  // Moves the clock by `d` and lets the thread run until it sleeps again.
  bool step(base::ManualClock& clock, base::Nanos d) {
    clock.advance(d);
    return settle(clock);
  }

  base::ManualClock manual_;  // outlives the thread: stop() runs in TearDown
  std::optional<EventSender> tx_;
  std::optional<EventReceiver> rx_;
  std::optional<SourceHandle> handle_;
  base::Clock* clock_ = nullptr;
  unsigned long sleeps_seen_ = 0;
  std::vector<Seen> seen_;
  fs::path lib_;
};

// ---- Connection states -------------------------------------------------------------------------

TEST_F(ViconSource, ConnectionStatesCallsAndStreamModes) {
  struct Case {
    core::ViconStreamMode mode;
    std::string script;
    std::int32_t want_mode;
    std::string trace;
  };
  const std::vector<Case> cases = {
      {core::ViconStreamMode::ClientPull, "", 0, "Create Connect SetStreamMode EnableSegmentData Disconnect Destroy"},
      {core::ViconStreamMode::ClientPullPreFetch, "", 1,
       "Create Connect SetStreamMode EnableSegmentData Disconnect Destroy"},
      {core::ViconStreamMode::ServerPush, "", 2, "Create Connect SetStreamMode EnableSegmentData Disconnect Destroy"},
      // Connect does not say 2, but the client says it is connected.
      {core::ViconStreamMode::ServerPush, "connect_code 7\n", 2,
       "Create Connect IsConnected SetStreamMode EnableSegmentData Disconnect Destroy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace + " mode " + std::to_string(c.want_mode));
    seen_.clear();
    const fs::path lib = install(c.script + chain_subject("Hero", 5));
    SimHooks hooks(lib);
    core::ViconSettings s = settings(c.mode);
    s.server_ip = " 10.0.0.5\t";
    s.port = 801;
    start(s);
    ASSERT_TRUE(wait_status("Connected 10.0.0.5:801"));
    ASSERT_TRUE(wait_for([](const SourceEvent& e) { return std::holds_alternative<ev::Pose>(e); }));
    stop();
    drain();
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Connecting 10.0.0.5:801", "Connected 10.0.0.5:801", "Stopped"}));
    EXPECT_EQ(hooks.address(), "10.0.0.5:801");
    EXPECT_EQ(hooks.stream_mode(), c.want_mode);
    EXPECT_EQ(hooks.trace(), c.trace);
    EXPECT_EQ(hooks.max_clients(), 1);
    EXPECT_EQ(hooks.clients_alive(), 0);
    EXPECT_EQ(hooks.bad_calls(), 0u);
  }
}

TEST_F(ViconSource, TheLibraryIsLoadedForARunAndReleasedWhenItEnds) {
  const fs::path lib = install(chain_subject("Hero", 5));
  EXPECT_FALSE(vicon_test::mapped(lib));
  start(settings());
  ASSERT_TRUE(wait_status(std::string("Connected ") + kAddress));
  EXPECT_TRUE(vicon_test::mapped(lib));
  stop();
  EXPECT_FALSE(vicon_test::mapped(lib));
}

TEST_F(ViconSource, FailuresThatEndTheRunStayOnDisplay) {
  struct Case {
    std::string name;
    std::string script;
    std::string_view variant;
    bool install = true;
    bool not_elf = false;
    std::string error;
  };
  const std::string not_elf_path = (data() / "sdk" / "vicon" / "libViconDataStreamSDK_C.so").string();
  const std::vector<Case> cases = {
      {"no library", "", {}, false, false, "ViconDataStreamSDK_C.dll을 찾지 못했어요 (SDK 폴더를 지정해 주세요)"},
      {"not a library", "", {}, false, true, not_elf_path + ": invalid ELF header"},
      {"a function missing", "", "no-parent-name", true, false,
       "Client_GetSegmentParentName: undefined symbol: Client_GetSegmentParentName"},
      {"no client", "create null\n", {}, true, false, "Client_Create 실패"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen_.clear();
    fs::remove_all(data());
    std::optional<SimHooks> hooks;
    if (c.install) hooks.emplace(install(c.script, c.variant));
    if (c.not_elf)
      testsupport::write_file(data() / "sdk" / "vicon", "libViconDataStreamSDK_C.so", std::string(4096, 'x'));
    start(settings());
    ASSERT_TRUE(wait_for([](const SourceEvent& e) { return test::is_status(e, SourceStateKind::Error); }));
    // The run ends by itself and the error is the last word: no Stopped follows.
    EXPECT_TRUE(test::wait_threads_named("plimo-src-vicon", 0));
    drain();
    const auto lines = statuses();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Error " + c.error);
    const auto* last = std::get_if<ev::Status>(&seen_.back().event);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->detail, "");
    if (c.name == "no client") {
      EXPECT_EQ(lines, (std::vector<std::string>{std::string("Connecting ") + kAddress, "Error Client_Create 실패"}));
      // Nothing else is called for a client that does not exist.
      EXPECT_EQ(hooks->calls("Client_Create"), 1u);
      for (const char* fn : kViconFunctionNames) {
        if (std::string_view(fn) != "Client_Create") {
          EXPECT_EQ(hooks->calls(fn), 0u) << fn;
        }
      }
      EXPECT_EQ(hooks->bad_calls(), 0u);
    }
    handle_.reset();
  }
}

TEST_F(ViconSource, RefusedConnectionsBackOffAndAStopEndsTheWait) {
  const fs::path lib = install("refuse all 3\n");
  SimHooks hooks(lib);
  base::ManualClock& clock = manual_;
  clock_ = &clock;
  // The body itself, on a thread of ours, so the test holds the stop flag.
  NewSourceContext made = source_context_new(kSourceVicon, *tx_);
  std::atomic<bool> done{false};
  std::thread runner([&] {
    vicon_run(made.context, settings(), data(), clock);
    done = true;
  });
  // However the test ends, the body is stopped and joined before the clock goes.
  struct Finish {
    NewSourceContext& made;
    std::atomic<bool>& done;
    base::ManualClock& clock;
    std::thread& runner;
    ~Finish() {
      made.stop->store(true);
      while (!done) {
        clock.advance(50ms);
        std::this_thread::sleep_for(1ms);
      }
      runner.join();
    }
  } finish{made, done, clock, runner};

  const std::string refused = std::string("Retrying ") + kAddress + ": 연결 실패 (코드 3)";
  const std::string connecting = std::string("Connecting ") + kAddress;
  ASSERT_TRUE(settle(clock));
  // Each wait is measured in 50 ms slices until the next attempt.
  std::vector<long> waits_ms;
  for (int attempt = 0; attempt < 6; ++attempt) {
    const std::size_t before = statuses().size();
    long waited = 0;
    while (statuses().size() == before && waited < 60000) {
      ASSERT_TRUE(step(clock, 50ms));
      waited += 50;
    }
    waits_ms.push_back(waited);
  }
  EXPECT_EQ(waits_ms, (std::vector<long>{1000, 2000, 4000, 8000, 10000, 10000}));
  std::vector<std::string> want;
  for (int i = 0; i < 7; ++i) {
    want.push_back(connecting);
    want.push_back(refused);
  }
  EXPECT_EQ(statuses(), want);
  std::string trace;
  for (int i = 0; i < 7; ++i) trace += std::string(i ? " " : "") + "Create Connect IsConnected Disconnect Destroy";
  EXPECT_EQ(hooks.trace(), trace);

  // A stop during a wait ends the run at the next slice.
  made.stop->store(true);
  clock.advance(50ms);
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(done) << "the wait did not end at the next slice";
  EXPECT_EQ(hooks.calls("Client_Connect"), 7u);
  EXPECT_EQ(hooks.clients_alive(), 0);
}

TEST_F(ViconSource, LostOrSilentConnectionsAreLeftAndMadeAgainAtOnceKeepingIds) {
  struct Case {
    int code;
    std::string text;
  };
  for (const Case& c : {Case{9, "연결 끊김"}, Case{10, "프레임 없음"}}) {
    SCOPED_TRACE(c.text);
    seen_.clear();
    // Gamma is listed from the second connection on, before Beta: it still gets the next id.
    const fs::path lib = install("fps 0\nafter 50 " + std::to_string(c.code) + " 1\n" + chain_subject("Gamma", 5) +
                                 "from_connection 1\n" + chain_subject("Beta", 5));
    SimHooks hooks(lib);
    base::ManualClock& clock = manual_;
    ASSERT_TRUE(start_manual(settings()));
    const std::string retry = std::string("Retrying ") + kAddress + ": " + c.text;
    while (!has_status(retry)) {
      ASSERT_TRUE(step(clock, 10ms));
      ASSERT_LT(clock.now() - seen_.front().at, 60s);
    }
    // The next connection is made without a wait.
    const auto retry_at = std::find_if(seen_.begin(), seen_.end(), [&](const Seen& s) {
                            const auto* st = std::get_if<ev::Status>(&s.event);
                            return st != nullptr && status_line(*st) == retry;
                          })->at;
    for (int i = 0; i < 5 && discovered().size() < 2; ++i) ASSERT_TRUE(step(clock, 10ms));
    const std::string a(kAddress);
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Connecting " + a, "Connected " + a, retry, "Connecting " + a,
                                                    "Connected " + a}));
    std::vector<base::MonoTime> connected_at;
    for (const auto& x : seen_) {
      if (test::is_status(x.event, SourceStateKind::Connected)) connected_at.push_back(x.at);
    }
    ASSERT_EQ(connected_at.size(), 2u);
    EXPECT_EQ(connected_at[1], retry_at);

    // The connection was left after 50 frames: at once when lost, after 5 s without one when silent.
    const auto beta = poses(0);
    ASSERT_GE(beta.size(), 50u);
    const base::MonoTime last_frame = beta[49]->at;
    if (c.code == 9) {
      EXPECT_LE(retry_at - last_frame, 10ms);
    } else {
      EXPECT_GT(retry_at - last_frame, kViconSilentAfter);
      EXPECT_LE(retry_at - last_frame, kViconSilentAfter + 10ms);
    }
    const auto lists = discovered();
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(std::get<ev::Discovered>(lists[0]->event).items, (std::vector<Discovered>{{0, "Beta", "5 bones"}}));
    EXPECT_EQ(std::get<ev::Discovered>(lists[1]->event).items,
              (std::vector<Discovered>{{1, "Gamma", "5 bones"}, {0, "Beta", "5 bones"}}));
    stop();
    EXPECT_EQ(hooks.trace(),
              "Create Connect SetStreamMode EnableSegmentData Disconnect Destroy "
              "Create Connect SetStreamMode EnableSegmentData Disconnect Destroy");
    EXPECT_EQ(hooks.max_clients(), 1);
    EXPECT_EQ(hooks.bad_calls(), 0u);
  }
}

// ---- Subjects ----------------------------------------------------------------------------------

TEST_F(ViconSource, SubjectIdsFilterAndHumanoidDetails) {
  struct Case {
    bool fingers;
    std::string hero_bones;
  };
  for (const Case& c : {Case{true, "25 bones"}, Case{false, "22 bones"}}) {
    SCOPED_TRACE(c.hero_bones);
    seen_.clear();
    test::LogCapture logs{std::string(kViconLogTarget)};
    // Frame k comes at 10 k ms: the lists come at frames 0, 201, 402 and 603.
    const std::string script = "fps 0\n" + chain_subject("HeroLate", 5) + "span 250 -\n" +
                               vicon_test::script_subject("Hero_01", vicon_test::tree_shogun("Hero_01")) +
                               vicon_test::script_subject("TheVillain", vicon_test::tree_short("TheVillain")) +
                               chain_subject("Prop1", 5) + chain_subject("HeroFour", 4) + chain_subject("HeroFive", 5) +
                               vicon_test::script_subject("VillainAway", vicon_test::tree_short("VillainAway")) +
                               "span 0 300\nspan 500 -\n";
    SimHooks hooks(install(script));
    base::ManualClock& clock = manual_;
    core::ViconSettings s = settings(core::ViconStreamMode::ClientPull, "Hero, ,villain ");
    s.fingers = c.fingers;
    ASSERT_TRUE(start_manual(s));
    while (discovered().size() < 4) {
      ASSERT_TRUE(step(clock, 10ms));
      ASSERT_LT(clock.now() - seen_.front().at, 60s);
    }
    const auto lists = discovered();
    const base::MonoTime t0 = lists[0]->at;
    const std::vector<Discovered> first = {{0, "Hero_01", c.hero_bones},
                                           {1, "TheVillain", "21 bones"},
                                           {2, "HeroFour", "휴머노이드 아님"},
                                           {3, "HeroFive", "5 bones"},
                                           {4, "VillainAway", "21 bones"}};
    std::vector<Discovered> third = first;
    third.pop_back();
    third.insert(third.begin(), Discovered{5, "HeroLate", "5 bones"});
    std::vector<Discovered> fourth = third;
    fourth.push_back(first.back());
    const std::vector<std::vector<Discovered>> want = {first, first, third, fourth};
    for (std::size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      const auto& d = std::get<ev::Discovered>(lists[i]->event);
      EXPECT_EQ(d.items, want[i]);
      EXPECT_EQ(d.source, kSourceVicon);
      EXPECT_EQ(d.kind, DiscoveryKind::subjects(SourceBackend::Vicon));
      EXPECT_EQ(lists[i]->at - t0, static_cast<long>(i) * 2010ms);
    }
    // Poses for the humanoid subjects only, with backend vicon; none for the subject away.
    std::set<std::uint32_t> ids;
    for (const Seen* p : poses()) {
      const auto& pose = std::get<ev::Pose>(p->event);
      EXPECT_EQ(pose.source.backend, SourceBackend::Vicon);
      EXPECT_EQ(pose.received, p->at);
      ids.insert(pose.source.id);
      if (pose.source.id == 4) {
        EXPECT_TRUE(p->at < lists[2]->at || p->at >= lists[3]->at);
      }
    }
    EXPECT_EQ(ids, (std::set<std::uint32_t>{0, 1, 3, 4, 5}));
    // Mapped once per connection; the one that is not humanoid is looked at again each time.
    EXPECT_EQ(hooks.calls("Client_GetSegmentCount"), 10u);
    EXPECT_EQ(hooks.bad_calls(), 0u);
    std::vector<std::string> infos;
    for (const auto& l : logs.lines()) {
      if (l.level == base::LogLevel::Info) infos.push_back(l.message);
    }
    const std::string hero_count = c.hero_bones.substr(0, 2);
    EXPECT_EQ(infos,
              (std::vector<std::string>{"vicon: 서브젝트 'Hero_01'에서 휴머노이드 본 " + hero_count + "개를 찾았어요",
                                        "vicon: 서브젝트 'TheVillain'에서 휴머노이드 본 21개를 찾았어요",
                                        "vicon: 서브젝트 'HeroFive'에서 휴머노이드 본 5개를 찾았어요",
                                        "vicon: 서브젝트 'VillainAway'에서 휴머노이드 본 21개를 찾았어요",
                                        "vicon: 서브젝트 'HeroLate'에서 휴머노이드 본 5개를 찾았어요",
                                        "vicon: 서브젝트 'VillainAway'에서 휴머노이드 본 21개를 찾았어요"}));
    stop();
  }
}

TEST_F(ViconSource, ListsComeEveryTwoSecondsOfFramesAndOddResultsAreLogged) {
  test::LogCapture logs{std::string(kViconLogTarget)};
  const base::LogLevel level = base::log_level();
  base::set_log_level(base::LogLevel::Debug);
  // Frames stop for 3 s from frame 300 (no frame yet), and three polls later say 4.
  SimHooks hooks(install("fps 0\ngap 300 300 10\ngap 400 3 4\n" + chain_subject("Hero", 5)));
  base::ManualClock& clock = manual_;
  ASSERT_TRUE(start_manual(settings()));
  while (discovered().size() < 5) ASSERT_TRUE(step(clock, 10ms));
  base::set_log_level(level);
  const auto lists = discovered();
  const base::MonoTime t0 = lists[0]->at;
  std::vector<base::Nanos> at;
  for (const Seen* d : lists) at.push_back(d->at - t0);
  // No list while no frames come; the first frame after the gap brings one.
  EXPECT_EQ(at, (std::vector<base::Nanos>{0ms, 2010ms, 6000ms, 8010ms, 10020ms}));
  std::vector<std::string> debug;
  for (const auto& l : logs.lines()) {
    if (l.level == base::LogLevel::Debug) debug.push_back(l.message);
  }
  EXPECT_EQ(debug, (std::vector<std::string>(3, "vicon: GetFrame 결과 4")));
  // One pose per frame, none while frames were missing.
  EXPECT_EQ(poses().size(), hooks.calls("Client_GetFrame") - 303);
}

TEST_F(ViconSource, AFrameIsHandledOnceUnlessItsNumberCannotBeRead) {
  struct Case {
    std::string script;
    bool numbers;
  };
  for (const Case& c : {Case{"repeat 3\n", true}, Case{"repeat 3\nframenumber fail\n", false}}) {
    SCOPED_TRACE(c.script);
    seen_.clear();
    SimHooks hooks(install("fps 0\n" + c.script + chain_subject("Hero", 5)));
    base::ManualClock& clock = manual_;
    ASSERT_TRUE(start_manual(settings()));
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(step(clock, 10ms));
    const std::uint64_t frames = hooks.calls("Client_GetFrame");
    EXPECT_EQ(poses().size(), c.numbers ? (frames + 2) / 3 : frames);
    EXPECT_EQ(hooks.calls("Client_GetFrameNumber"), frames);
    stop();
  }
}

// ---- One frame ---------------------------------------------------------------------------------

void expect_bone(const vmc::HumanoidPose& p, vmc::HumanBone b, std::array<float, 7> want, const std::string& what) {
  ASSERT_TRUE(p.has(b)) << what << ": bone " << int(b) << " missing";
  const auto& g = p.bones[b];
  const float got[7] = {g.px, g.py, g.pz, g.rx, g.ry, g.rz, g.rw};
  for (int i = 0; i < 7; ++i) EXPECT_NEAR(got[i], want[i], 1e-5f) << what << ": bone " << int(b) << " value " << i;
}

TEST_F(ViconSource, SegmentsSeenOccludedFailingOrNotFinite) {
  // Two ways of naming a segment after its subject; the shoulder hangs from the chest.
  const std::string script = R"(fps 0
subject Solo
seg Solo:Hips -
seg Solo_Spine Solo:Hips
seg Solo:Chest Solo_Spine
seg Solo:Neck Solo:Chest
seg Solo:Head Solo:Neck
seg Solo:LeftShoulder Solo:Chest
t Solo:Hips 0 0 1000
t Solo_Spine 0 0 100
r Solo_Spine 0 0 0 2
t Solo:Chest 0 0 100
t Solo:Neck 0 0 100
r Solo:Neck 0 0 0 0
t Solo:Head 0 0 100
t Solo:LeftShoulder 100 200 300
t@3 Solo_Spine 0 0 200
occ@3 Solo_Spine t
t@5 Solo:Chest 0 0 999
occ@5 Solo:Chest both
transform_fail@6 Solo:Head
t@7 Solo:Neck nan 0 0
r@7 Solo:LeftShoulder nan 0 0 1
t@9 Solo:Hips 1e300 0 0
)";
  SimHooks hooks(install(script));
  base::ManualClock& clock = manual_;
  ASSERT_TRUE(start_manual(settings()));
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(step(clock, 10ms));
  const auto got = poses(0);
  // A segment refused for its values (a rotation of no length, a value not finite, a position
  // beyond reach) leaves only its own bone out; its children go on from its last transform. The
  // neck's rotation of no length is never taken for the identity.
  ASSERT_GE(got.size(), 12u);
  namespace b = vmc::bone;
  const std::array<float, 7> hips{0, 1, 0, 0, 0, 0, 1}, spine{0, 0.1f, 0, 0, 0, 0, 1}, spine_up{0, 0.2f, 0, 0, 0, 0, 1},
      up{0, 0.1f, 0, 0, 0, 0, 1}, shoulder{-0.2f, 0.3f, 0.1f, 0, 0, 0, 1};
  for (std::size_t k = 0; k < got.size(); ++k) {
    const std::string what = "frame " + std::to_string(k);
    const vmc::HumanoidPose& p = *std::get<ev::Pose>(got[k]->event).pose;
    std::uint64_t want_mask = 0;
    for (auto bone : {b::Hips, b::Spine, b::Chest, b::Head, b::LeftShoulder}) want_mask |= 1ull << bone;
    if (k >= 5) want_mask &= ~(1ull << b::Chest);
    if (k >= 6) want_mask &= ~(1ull << b::Head);
    if (k >= 7) want_mask &= ~(1ull << b::LeftShoulder);
    if (k >= 9) want_mask &= ~(1ull << b::Hips);
    EXPECT_EQ(p.mask, want_mask) << what;
    if (k < 9) expect_bone(p, b::Hips, hips, what);
    // Relative to the hips' last good transform once they are refused.
    expect_bone(p, b::Spine, k >= 3 ? spine_up : spine, what);
    if (k < 5) expect_bone(p, b::Chest, up, what);
    if (k < 6) expect_bone(p, b::Head, up, what);
    if (k < 7) expect_bone(p, b::LeftShoulder, shoulder, what);
  }
  EXPECT_EQ(hooks.bad_calls(), 0u);
  // Each refusal is counted where the status shows counts: the neck's in the first frame.
  EXPECT_TRUE(has_status("Connected " + vicon_server_address(settings()) + " (버린 본 1개)"))
      << testing::PrintToString(statuses());
}

// One segment that turns bad silences only its own bone: a static 8-bone subject whose hips
// translation becomes NaN, or whose spine translation becomes 1e300, keeps every other bone at
// the values it had, and each refusal is counted.
TEST_F(ViconSource, OneBadSegmentLeavesOnlyItsOwnBoneOut) {
  namespace b = vmc::bone;
  struct Case {
    const char* line;
    vmc::HumanBone gone;
  };
  for (const Case& c : {Case{"t@3 S:Hips nan 0 1000", b::Hips}, Case{"t@3 S:Spine 0 0 1e300", b::Spine}}) {
    SCOPED_TRACE(c.line);
    const std::string script = std::string(R"(fps 0
subject S
seg S:Hips -
seg S:Spine S:Hips
seg S:Chest S:Spine
seg S:Neck S:Chest
seg S:Head S:Neck
seg S:LeftShoulder S:Chest
seg S:LeftArm S:LeftShoulder
seg S:RightShoulder S:Chest
t S:Hips 0 0 1000
t S:Spine 0 0 100
r S:Spine 0.1 0 0 1
t S:Chest 0 0 150
t S:Neck 0 0 200
t S:Head 0 0 100
t S:LeftShoulder 0 50 80
t S:LeftArm 0 120 0
r S:LeftArm 0 0 0.2 1
t S:RightShoulder 0 -50 80
)") + c.line + "\n";
    SimHooks hooks(install(script));
    ASSERT_TRUE(start_manual(settings()));
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(step(manual_, 10ms));
    stop();
    const auto got = poses(0);
    ASSERT_GE(got.size(), 6u);
    const vmc::HumanoidPose& first = *std::get<ev::Pose>(got[0]->event).pose;
    EXPECT_EQ(std::popcount(first.mask), 8);
    for (std::size_t k = 3; k < got.size(); ++k) {
      const vmc::HumanoidPose& p = *std::get<ev::Pose>(got[k]->event).pose;
      EXPECT_EQ(p.mask, first.mask & ~(1ull << c.gone)) << k;
      for (std::size_t bone = 0; bone < vmc::kHumanBoneCount; ++bone) {
        if (!p.has(static_cast<vmc::HumanBone>(bone))) continue;
        const auto& x = first.bones[bone];
        expect_bone(p, static_cast<vmc::HumanBone>(bone), {x.px, x.py, x.pz, x.rx, x.ry, x.rz, x.rw},
                    "frame " + std::to_string(k));
      }
    }
    EXPECT_TRUE(has_status("Connected " + vicon_server_address(settings()) + " (버린 본 1개)"))
        << testing::PrintToString(statuses());
    seen_.clear();
    handle_.reset();
  }
}

TEST_F(ViconSource, NonsenseFromTheLibraryStaysBounded) {
  // Four billion subjects, all but one of them ghosts without segments; a name of 300 bytes
  // comes back as the 256 that fit, without a terminator; its segment count is absurd too.
  const std::string long_name = "Hero" + std::string(296, 'x');
  std::string script = "fps 0\nsubject_count 4000000000\nghosts\n" + chain_subject(long_name, 5, "") +
                       "segment_count 3000000000\nseg " + std::string(300, 's') + " -\n";
  SimHooks hooks(install(script));
  base::ManualClock& clock = manual_;
  ASSERT_TRUE(start_manual(settings()));
  ASSERT_TRUE(step(clock, 10ms));
  const auto lists = discovered();
  ASSERT_EQ(lists.size(), 1u);
  const auto& items = std::get<ev::Discovered>(lists[0]->event).items;
  ASSERT_EQ(items.size(), kViconMaxSubjects);
  EXPECT_EQ(items[0], (Discovered{0, long_name.substr(0, kViconNameBytes), "5 bones"}));
  EXPECT_EQ(items[1], (Discovered{1, "Ghost1", "휴머노이드 아님"}));
  EXPECT_EQ(items.back().name, "Ghost" + std::to_string(kViconMaxSubjects - 1));
  EXPECT_EQ(hooks.calls("Client_GetSubjectName"), kViconMaxSubjects);
  EXPECT_EQ(hooks.calls("Client_GetSegmentName"), kViconMaxSegments);
  EXPECT_EQ(hooks.calls("Client_GetSegmentParentName"), 6u);
  ASSERT_FALSE(poses(0).empty());
  EXPECT_EQ(std::popcount(std::get<ev::Pose>(poses(0).front()->event).pose->mask), 5);
  EXPECT_EQ(hooks.bad_calls(), 0u);
}

TEST_F(ViconSource, AFrameAllocatesOnlyThePosesItSends) {
  PLIMO_REQUIRE_ALLOCATION_COUNTING();
  SimHooks hooks(install("fps 0\n" + vicon_test::script_subject("Hero_01", vicon_test::tree_shogun("Hero_01")) +
                         vicon_test::script_subject("TheVillain", vicon_test::tree_short("TheVillain"))));
  base::ManualClock& clock = manual_;
  ASSERT_TRUE(start_manual(settings()));
  ASSERT_TRUE(step(clock, 10ms));
  ASSERT_EQ(poses().size(), 4u);
  // Nothing is read from the channel meanwhile (the test would allocate): poses past the
  // source's share are dropped, each having cost its one block.
  constexpr int kFrames = 100;
  const long before = testsupport::allocation_count();
  for (int i = 0; i < kFrames; ++i) {
    clock.advance(10ms);
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (clock.sleeps() <= sleeps_seen_ && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    ASSERT_GT(clock.sleeps(), sleeps_seen_);
    sleeps_seen_ = clock.sleeps();
  }
  const long allocations = testsupport::allocation_count() - before;
  // At most a block per pose (fewer once freed poses are reused), nothing else.
  EXPECT_LE(allocations, 2 * kFrames);
  drain();
}

}  // namespace
}  // namespace plimo::sources
