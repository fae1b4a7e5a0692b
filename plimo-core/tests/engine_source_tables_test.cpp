/*
 * Checks how the engine's source status, discovery and glove status events change the tables kept
 * in EngineState. Small fixture helpers build an event and hand it straight to the matching
 * engine_process function, so no engine loop or thread takes part. The tests then read the tables
 * in that state, and the captured log records, to tell a real change from a repeat. Time comes
 * from a manual clock that a test moves itself, which makes stored time stamps exact.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "engine/process.hpp"
#include "engine/reconfigure.hpp"
#include "engine_test_util.hpp"
#include "plimo/base/log.hpp"

namespace plimo::core {
namespace {

using namespace std::chrono_literals;
using events::DiscoveryKind;
using events::SourceState;
using test::LogCapture;

class EngineSourceTablesTest : public ::testing::Test {
 protected:
  // Must be set before the first event: status entries take their since stamp from this clock.
  EngineSourceTablesTest() { state.clock = &clock; }

  void status(std::string_view source, SourceState st, std::string detail) {
    engine_process_status(state, events::ev::Status{std::move(detail), std::move(st), source});
  }
  // The source name is fixed to "optitrack" even when the kind names another backend. That is
  // harmless to the tables, which are keyed by the kind and its backend.
  void discovered(DiscoveryKind kind, std::vector<events::Discovered> items) {
    engine_process_discovered(state, events::ev::Discovered{std::move(items), "optitrack", kind});
  }
  // The event is filled by position, and its field order differs from this parameter list: name,
  // battery, performer, active, hand. Reordering fields in GloveStatus means changing this line
  // too.
  void glove(std::int32_t performer, std::uint8_t hand, std::string name, std::optional<float> battery, bool active) {
    engine_process_glove_status(state, events::ev::GloveStatus{std::move(name), battery, performer, active, hand});
  }

  // Declared ahead of state, so it is destroyed after it and the pointer in state.clock stays
  // valid for the whole life of the state.
  base::ManualClock clock;
  EngineState state;
  LogCapture logs;
};

// These labels also open the log messages expected in the tests below, so a new wording has to be
// changed in both places.
TEST(EngineSourceTablesLabel, Labels) {
  using K = events::SourceStateKind;
  EXPECT_EQ(source_state_label(K::Stopped), "멈춤");
  EXPECT_EQ(source_state_label(K::Connecting), "연결 중");
  EXPECT_EQ(source_state_label(K::Connected), "연결됨");
  EXPECT_EQ(source_state_label(K::Retrying), "다시 시도 중");
  EXPECT_EQ(source_state_label(K::Error), "오류");
}

// The same state and detail two seconds later is no change: one log record in total, and since
// still holds t0, the moment the state was entered.
TEST_F(EngineSourceTablesTest, RepeatedStatusIsDroppedAndKeepsItsTime) {
  const auto t0 = clock.now();
  status("vicon", SourceState::connected(), "D");
  clock.advance(2s);
  status("vicon", SourceState::connected(), "D");

  const auto recs = logs.take();
  // ASSERT stops the test here on an empty list; with EXPECT the recs[0] lines would read out of
  // bounds.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, base::LogLevel::Info);
  EXPECT_EQ(recs[0].message, "연결됨 D");
  ASSERT_EQ(recs[0].fields.size(), 1u);
  EXPECT_EQ(recs[0].fields[0].key, "source");
  EXPECT_EQ(recs[0].fields[0].value, "vicon");
  ASSERT_EQ(state.source_status.size(), 1u);
  EXPECT_EQ(state.source_status.at("vicon").since, t0);
  EXPECT_EQ(state.source_status.at("vicon").detail, "D");
}

// Walks one source through nine steps whose order matters, as each is compared with the entry left
// by the one before. A new state, a new detail or a new error text each count as a change. A
// failure is logged at Warn with its error text where the label would stand.
TEST_F(EngineSourceTablesTest, ChangesAreLoggedWithLabelOrErrorText) {
  struct Step {
    SourceState state;
    std::string detail;
    std::optional<std::pair<base::LogLevel, std::string>> log;  // none: dropped
  };
  // A message is the label or error text, one space, then the detail. An empty detail leaves the
  // space behind, hence "멈춤 ".
  const std::vector<Step> steps = {
      {SourceState::connecting(), "UDP 9400에서 받는 중",
       std::pair{base::LogLevel::Info, "연결 중 UDP 9400에서 받는 중"}},
      {SourceState::connected(), "UDP 9400에서 받는 중",
       std::pair{base::LogLevel::Info, "연결됨 UDP 9400에서 받는 중"}},
      {SourceState::connected(), "other", std::pair{base::LogLevel::Info, "연결됨 other"}},
      {SourceState::retrying(), "other", std::pair{base::LogLevel::Info, "다시 시도 중 other"}},
      {SourceState::failed("받기 실패: a"), "x", std::pair{base::LogLevel::Warn, "받기 실패: a x"}},
      {SourceState::failed("받기 실패: a"), "x", std::nullopt},
      {SourceState::failed("받기 실패: b"), "x", std::pair{base::LogLevel::Warn, "받기 실패: b x"}},
      {SourceState::stopped(), "", std::pair{base::LogLevel::Info, "멈춤 "}},
      {SourceState::stopped(), "", std::nullopt},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // Time moves before each step so a kept stamp differs from a fresh one. Step 4 runs at 5 s and
    // step 5, its repeat, at 6 s, where since must still read 5 s.
    clock.advance(1s);
    const auto before = state.source_status.contains("fingers") ? state.source_status.at("fingers").since : clock.now();
    status("fingers", steps[i].state, steps[i].detail);
    const auto recs = logs.take();
    SCOPED_TRACE(i);
    const auto& entry = state.source_status.at("fingers");
    EXPECT_EQ(entry.state, steps[i].state);
    EXPECT_EQ(entry.detail, steps[i].detail);
    if (steps[i].log) {
      ASSERT_EQ(recs.size(), 1u);
      EXPECT_EQ(recs[0].level, steps[i].log->first);
      EXPECT_EQ(recs[0].message, steps[i].log->second);
      EXPECT_EQ(entry.since, clock.now());
    } else {
      EXPECT_TRUE(recs.empty());
      EXPECT_EQ(entry.since, before);
    }
  }
}

// Equal state and detail under another source name is not a repeat. The table is ordered by name,
// so "chingmu" comes first although it was added second.
TEST_F(EngineSourceTablesTest, SourcesAreKeptApart) {
  status("vicon", SourceState::connected(), "D");
  status("chingmu", SourceState::connected(), "D");
  EXPECT_EQ(logs.take().size(), 2u);
  EXPECT_EQ(state.source_status.size(), 2u);
  EXPECT_EQ(state.source_status.begin()->first, "chingmu");
}

// An actor's body source is matched by subject name once a list is known: the actor stores id 10,
// but the list gives "Hero" id 20, so a route for 20 appears. A later id of 21 moves it again.
TEST_F(EngineSourceTablesTest, SubjectListChangesRebuildBodyRoutes) {
  Actor a;
  a.id = 1;
  a.body = BodySource{SourceBackend::Optitrack, 10, "Hero"};
  state.actors.resize(1);
  state.actors[0].actor = a;
  // No subject list has arrived yet, so this first build falls back to the stored id 10.
  engine_rebuild_routes(state);
  const SourceKey stored{10, SourceBackend::Optitrack};
  ASSERT_TRUE(state.body_routes.contains(stored));

  discovered(DiscoveryKind::subjects(SourceBackend::Optitrack), {{20, "Hero", ""}});
  EXPECT_TRUE(state.body_routes.contains({20, SourceBackend::Optitrack}));

  // A route map changed behind the engine's back shows whether a rebuild ran.
  const auto mark = [&] { state.body_routes.clear(); };
  mark();
  discovered(DiscoveryKind::subjects(SourceBackend::Optitrack), {{20, "Hero", ""}});
  EXPECT_TRUE(state.body_routes.empty()) << "identical list rebuilt routes";

  discovered(DiscoveryKind::subjects(SourceBackend::Optitrack), {{21, "Hero", ""}});
  EXPECT_TRUE(state.body_routes.contains({21, SourceBackend::Optitrack}));

  mark();
  // These three lists are new to the table, so they do count as changes; the map staying empty
  // shows that the kind decides about a rebuild.
  discovered(DiscoveryKind::props(SourceBackend::Optitrack), {{1, "Sword", ""}});
  discovered(DiscoveryKind::face_devices(), {{1, "iPhone", "192.168.0.3"}});
  discovered(DiscoveryKind::gloves(), {{1, "Glove", ""}});
  EXPECT_TRUE(state.body_routes.empty()) << "only subject lists rebuild";

  // Detail alone is a change too.
  discovered(DiscoveryKind::subjects(SourceBackend::Optitrack), {{21, "Hero", "lost"}});
  EXPECT_FALSE(state.body_routes.empty());

  // One entry each for subjects, props, face devices and gloves. The repeated subject lists
  // replaced each other under a single key.
  EXPECT_EQ(state.discovered.size(), 4u);
  EXPECT_EQ((state.discovered.at(DiscoveryKey{events::DiscoveryKindTag::Subjects, SourceBackend::Optitrack})),
            (std::vector<events::Discovered>{{21, "Hero", "lost"}}));
  EXPECT_TRUE(logs.take().empty());
}

// Five events leave four entries, because both glove events share one key. The later list replaces
// the earlier one instead of being merged with it.
TEST_F(EngineSourceTablesTest, DiscoveryListsAreKeyedByKindAndBackend) {
  discovered(DiscoveryKind::subjects(SourceBackend::Vicon), {{1, "A", ""}});
  discovered(DiscoveryKind::subjects(SourceBackend::Optitrack), {{2, "B", ""}});
  discovered(DiscoveryKind::props(SourceBackend::Vicon), {{3, "C", ""}});
  // Face devices and gloves ignore the backend.
  discovered(events::DiscoveryKind{events::DiscoveryKindTag::Gloves, SourceBackend::Vicon}, {{4, "D", ""}});
  discovered(DiscoveryKind::gloves(), {{5, "E", ""}});
  ASSERT_EQ(state.discovered.size(), 4u);
  EXPECT_EQ(state.discovered.at(DiscoveryKey::of(DiscoveryKind::gloves())),
            (std::vector<events::Discovered>{{5, "E", ""}}));
  EXPECT_EQ(state.discovered.at(DiscoveryKey::of(DiscoveryKind::subjects(SourceBackend::Vicon))).front().id, 1u);
}

// Of 5000 items the first 1024 are kept, ids 0 to 1023.
TEST_F(EngineSourceTablesTest, LongDiscoveryListsAreCut) {
  std::vector<events::Discovered> items;
  for (std::uint32_t i = 0; i < 5000; ++i) items.push_back({i, "s" + std::to_string(i), ""});
  discovered(DiscoveryKind::subjects(SourceBackend::Optitrack), items);
  const auto key = DiscoveryKey::of(DiscoveryKind::subjects(SourceBackend::Optitrack));
  ASSERT_EQ(state.discovered.at(key).size(), 1024u);
  EXPECT_EQ(state.discovered.at(key).back().id, 1023u);

  // Resending the same long list is no change.
  Actor a;
  // "s5" lies within the kept part, so a rebuild would give this actor a route and be noticed.
  a.body = BodySource{SourceBackend::Optitrack, 1, "s5"};
  state.actors.resize(1);
  state.actors[0].actor = a;
  state.body_routes.clear();
  // The cut has to come before the comparison. Comparing all 5000 items with the stored 1024 would
  // find a difference on each resend and rebuild the routes for nothing.
  discovered(DiscoveryKind::subjects(SourceBackend::Optitrack), items);
  EXPECT_TRUE(state.body_routes.empty());
}

TEST_F(EngineSourceTablesTest, GloveStatusKeepsBatteryAndRates) {
  glove(3, 2, "Kim", 0.8f, true);
  ASSERT_EQ(state.gloves.size(), 1u);
  // A reference into the table, keyed by performer then hand, so the bend value written below
  // lands in the stored entry.
  auto& g = state.gloves.at({3, 2});
  EXPECT_EQ(g.name, "Kim");
  EXPECT_EQ(g.battery, 0.8f);
  EXPECT_TRUE(g.connected);
  // Status events do not feed the rate meter: a glove known only from its status reads 0 Hz.
  EXPECT_EQ(rate_meter_hz(g.rate, clock.now()), 0.0f);
  EXPECT_EQ(g.bend, (std::array<float, 15>{}));

  g.bend[4] = 0.5f;
  // An event without a battery value keeps the last known 0.8, while name and connection are
  // replaced. Bend data belongs to another path and must survive.
  glove(3, 2, "Lee", std::nullopt, false);
  const auto& again = state.gloves.at({3, 2});
  EXPECT_EQ(again.name, "Lee");
  EXPECT_EQ(again.battery, 0.8f);
  EXPECT_FALSE(again.connected);
  EXPECT_EQ(again.bend[4], 0.5f);

  // Zero is a real reading and must replace 0.8, so the check has to be for presence, not for a
  // nonzero value.
  glove(3, 2, "Lee", 0.0f, true);
  EXPECT_EQ(state.gloves.at({3, 2}).battery, 0.0f);

  glove(3, 1, "Lee", std::nullopt, true);  // the other hand is its own entry
  EXPECT_EQ(state.gloves.size(), 2u);
  EXPECT_FALSE(state.gloves.at({3, 1}).battery.has_value());
  EXPECT_TRUE(logs.take().empty());
}

// A full table refuses new keys and evicts nothing. The test relies on the limit being above 7 and
// at most 5000, since performer 7 must be known and performer 5000 must be new.
TEST_F(EngineSourceTablesTest, FullGloveTableTakesNoNewKeys) {
  for (std::uint32_t i = 0; i < kMaxNetworkKeyedEntries; ++i)
    glove(static_cast<std::int32_t>(i), 1, "g", std::nullopt, true);
  ASSERT_EQ(state.gloves.size(), kMaxNetworkKeyedEntries);
  glove(5000, 1, "new", std::nullopt, true);
  EXPECT_EQ(state.gloves.size(), kMaxNetworkKeyedEntries);
  EXPECT_FALSE(state.gloves.contains({5000, 1}));
  // Known gloves still update.
  glove(7, 1, "renamed", 0.5f, false);
  EXPECT_EQ(state.gloves.at({7, 1}).name, "renamed");
  EXPECT_EQ(state.gloves.at({7, 1}).battery, 0.5f);
}

}  // namespace
}  // namespace plimo::core
