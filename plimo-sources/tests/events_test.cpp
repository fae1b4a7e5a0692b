/*
 * Tests how source events reach the engine, how a source's thread is stopped, and how states,
 * kinds and backends read and write as names and JSON. Each channel test builds a bounded channel,
 * hands its sender to source_context_new and sends through the context, then reads the receiver,
 * the stop flag or the drop counter to see the outcome. Contexts and their duplicates share one
 * stop flag and one count, and data events take a place in the channel that must be given back.
 * The handle test works on real threads, while the name and JSON tests compare exact texts and
 * message prefixes.
 */
#include "plimo/sources/events.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "plimo/base/json_record.hpp"
#include "sources_test_util.hpp"

using namespace plimo;
using namespace plimo::sources;
using namespace std::chrono_literals;

// For the whole test program: sockets bind to 127.0.0.1 only.
static ::testing::Environment* const kLoopbackOnly =
    ::testing::AddGlobalTestEnvironment(new sources::test::LoopbackOnlyEnvironment);

namespace {

// Allocates a new HumanoidPose on each call, so repeated sends never share one pose object.
ev::Pose a_pose() { return ev::Pose{std::make_unique<vmc::HumanoidPose>(), {SourceBackend::VmcIn, 1}, {}}; }

}  // namespace

TEST(SourceContext, DuplicatesShareFlagsAndSendOnTheSameChannel) {
  auto [tx, rx] = base::channel_bounded<SourceEvent>(4);
  // The sender moves into the context, so from here on the test reaches the channel only through
  // the context and its duplicates.
  NewSourceContext made = source_context_new(kSourceVmcIn, std::move(tx));
  SourceContext& ctx = made.context;
  EXPECT_EQ(ctx.name, "vmc_in");
  EXPECT_FALSE(ctx.stopped());
  EXPECT_FALSE(ctx.is_errored());
  SourceContext dup = ctx.duplicate();
  made.stop->store(true);
  EXPECT_TRUE(dup.stopped());
  // The stop flag is already set here and the send still goes through: the flag tells the source's
  // loop to end and does not block the channel.
  source_send(dup, a_pose());
  { SourceContext gone = std::move(dup); }
  // The duplicate was moved into a scoped object and destroyed just before. Its end must not close
  // the channel for the context it came from, so this second pose brings the length to 2.
  source_send(ctx, a_pose());
  EXPECT_EQ(rx.len(), 2u);
}

TEST(SourceContext, PoseAfterTheEngineIsGoneStopsTheSource) {
  auto [tx, rx] = base::channel_bounded<SourceEvent>(4);
  NewSourceContext made = source_context_new(kSourceOptitrack, std::move(tx));
  // A closed receiver stands in for an engine that has shut down. The failed send then sets the
  // shared stop flag, which is how a source's loop learns that nobody listens any more.
  rx.close();
  source_send(made.context, a_pose());
  EXPECT_TRUE(made.stop->load());
  EXPECT_TRUE(made.context.stopped());
}

TEST(SourceContext, StatusOnAFullChannelIsDroppedButTheFlagFollowsIt) {
  // Room for one event only, so the single pose fills the channel and the status after it has
  // nowhere to go.
  auto [tx, rx] = base::channel_bounded<SourceEvent>(1);
  NewSourceContext made = source_context_new(kSourceFingers, std::move(tx));
  source_send(made.context, a_pose());  // now full
  source_report_status(made.context, SourceState::failed("받기 실패: x"), "");
  // The error flag is set even though the status was lost, so it can be trusted without the
  // channel. The next report clears it in the same way, this time with the status delivered too.
  EXPECT_TRUE(made.context.is_errored());
  EXPECT_FALSE(made.context.stopped());  // a lost status never stops a source
  EXPECT_EQ(rx.len(), 1u);
  // Takes the pose out, which frees the only place for the second status.
  ASSERT_TRUE(rx.recv());
  source_report_status(made.context, SourceState::connected(), "UDP 9400에서 받는 중");
  EXPECT_FALSE(made.context.is_errored());
  auto e = rx.recv();
  ASSERT_TRUE(e);
  const auto* s = std::get_if<ev::Status>(&*e);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, SourceState::connected());
  EXPECT_EQ(s->detail, "UDP 9400에서 받는 중");
  EXPECT_EQ(s->source, "fingers");
}

TEST(SourceContext, TimedSendHandsTheEventBackWithoutReceiver) {
  auto [tx, rx] = base::channel_bounded<SourceEvent>(1);
  rx.close();
  // On failure the error value is the event itself, so a caller can try again or inspect what was
  // not delivered.
  auto r = source_send_timeout(tx, ev::Status{"d", SourceState::stopped(), kSourceVicon});
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<ev::Status>(r.error()));
}

// Each source has a share of the shared channel: data events past it are dropped and counted,
// whatever kind they are, and the engine taking one makes room for the next. Statuses and
// discovery lists are not limited, and another source keeps its own share.
TEST(SourceContext, DataEventsPastTheSharesAreDroppedAndCounted) {
  auto [tx, rx] = base::channel_bounded<SourceEvent>(kFramesChannelCapacity);
  // This context gets a copy of the sender and the next one gets the original, so both feed one
  // channel. They also carry the same source name, which shows that the share belongs to the
  // context and not to the name.
  NewSourceContext flood = source_context_new(kSourceVmcIn, tx);
  NewSourceContext quiet = source_context_new(kSourceVmcIn, std::move(tx));
  // Factories instead of ready events, because every send needs an event of its own.
  const std::vector<std::function<SourceEvent()>> kinds = {
      [] { return SourceEvent(a_pose()); },
      [] {
        return SourceEvent(ev::Face{{}, {}, 10001});
      },
      [] {
        return SourceEvent(ev::Fingers{core::GloveValues{}, {}, 3, 1});
      },
      [] {
        return SourceEvent(ev::Prop{{}, {}, {}, true, {SourceBackend::Vicon, 2}});
      },
  };
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    SCOPED_TRACE(k);
    // The counter runs on through all the kinds, so each round measures the difference from its
    // own start.
    const std::uint64_t dropped_before = flood.context.dropped();
    // Sends five more than the share allows. The receiver takes nothing meanwhile, so exactly the
    // last five are dropped.
    for (std::uint32_t i = 0; i < kSourceEventsWaitingMax + 5; ++i) source_send(flood.context, kinds[k]());
    EXPECT_EQ(rx.len(), kSourceEventsWaitingMax);
    EXPECT_EQ(flood.context.dropped() - dropped_before, 5u);
    // Statuses and lists still go through; so does the other source's data.
    source_report_status(flood.context, SourceState::connected(), "d");
    source_send(flood.context, ev::Discovered{{}, kSourceVmcIn, DiscoveryKind::subjects(SourceBackend::VmcIn)});
    source_send(quiet.context, kinds[k]());
    // The three extra are one status, one discovery list and one data event from the quiet
    // context.
    EXPECT_EQ(rx.len(), kSourceEventsWaitingMax + 3);
    EXPECT_EQ(quiet.context.dropped(), 0u);
    // One taken and consumed makes room for exactly one more.
    ASSERT_TRUE(rx.try_recv());
    // The event just taken was destroyed at the end of its statement, which freed one place. The
    // first of these two sends fills it and the second is dropped, so the count goes from 5 to 6.
    source_send(flood.context, kinds[k]());
    source_send(flood.context, kinds[k]());
    EXPECT_EQ(flood.context.dropped() - dropped_before, 6u);
    // A kept event gives its place back when released; a copy of an event holds none.
    auto kept = rx.try_recv();
    ASSERT_TRUE(kept);
    if (const auto* face = std::get_if<ev::Face>(&*kept)) {
      EXPECT_TRUE(face->hold.holds());
      // Copying an event must not copy its place, or one place would be given back twice.
      const ev::Face copy = *face;
      EXPECT_FALSE(copy.hold.holds());
    }
    // The event is still in scope here, so it is the explicit release that makes room. The send
    // after it fits, and the count stays at 6.
    source_event_release(*kept);
    source_send(flood.context, kinds[k]());
    EXPECT_EQ(flood.context.dropped() - dropped_before, 6u);
    // Empties the channel so that the next kind starts with both contexts' shares free.
    while (rx.try_recv()) {
    }
  }
  // A duplicate of the context (the run of a source) shares the count.
  EXPECT_EQ(flood.context.duplicate().dropped(), flood.context.dropped());
}

TEST(SourceHandle, StopsRunningThreadsAndToleratesEndedOnes) {
  auto [tx, rx] = base::channel_bounded<SourceEvent>(4);
  NewSourceContext made = source_context_new(kSourceVicon, std::move(tx));
  // The thread and the test each keep a copy of the shared flag, so it can still be read after the
  // handle is gone.
  SharedFlag stop = made.stop;
  auto looping = base::NamedThread::spawn("t-loop", [stop] {
    while (!stop->load()) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(looping);
  {
    // The handle gets the same flag that the loop watches. Its destructor has to set the flag
    // before joining, as the join would otherwise wait forever.
    SourceHandle h(kSourceVicon, made.stop, std::move(*looping));
    EXPECT_TRUE(h.joinable());
    EXPECT_EQ(h.name(), "vicon");
  }  // dropping the handle stops and joins
  EXPECT_TRUE(stop->load());

  auto failing = base::NamedThread::spawn("t-throw", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(failing);
  SourceHandle h(kSourceVicon, std::make_shared<std::atomic<bool>>(false), std::move(*failing));
  // Gives the thread time to throw, so that the stop below most likely meets a thread that has
  // already ended.
  std::this_thread::sleep_for(5ms);
  source_handle_stop(h);  // the escaped failure does not come back out
  EXPECT_FALSE(h.joinable());
  source_handle_stop(h);  // already joined: returns at once
}

// ---- Names and JSON ------------------------------------------------------------------------------

TEST(SourceNames, ReadExactNames) {
  // Matching is by exact spelling and case. States and kinds are capitalised while backends are
  // lower case, and the error lists every accepted name.
  EXPECT_EQ(*source_state_from_name("Retrying"), SourceStateKind::Retrying);
  EXPECT_EQ(*source_state_from_name("Error"), SourceStateKind::Error);
  EXPECT_EQ(source_state_from_name("retrying").error().message,
            "unknown variant `retrying`, expected one of `Stopped`, `Connecting`, `Connected`, `Retrying`, `Error`");
  EXPECT_EQ(*discovery_kind_from_name("Gloves"), DiscoveryKindTag::Gloves);
  EXPECT_EQ(discovery_kind_from_name("gloves").error().message,
            "unknown variant `gloves`, expected one of `Subjects`, `Props`, `FaceDevices`, `Gloves`");
  EXPECT_EQ(*source_backend_from_name("vmc_in"), SourceBackend::VmcIn);
  EXPECT_EQ(*source_backend_from_name("rigwise"), SourceBackend::Rigwise);
  EXPECT_EQ(source_backend_from_name("VMC").error().message,
            "unknown variant `VMC`, expected one of `chingmu`, `optitrack`, `vicon`, `vmc_in`, `rigwise`");
}

TEST(SourceNames, StateAndKindAsJson) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  } states[] = {
      {R"("Retrying")", nullptr},
      {R"({"Error": "x"})", nullptr},
      {R"({"Stopped": null})", nullptr},
      {R"("retrying")", "unknown variant `retrying`"},
      {R"("Error")", "invalid type: unit variant, expected newtype variant"},
      {R"({"Connected": 1})", "invalid type: integer `1`, expected unit"},
      {R"({"Error": 5})", "invalid type: integer `5`, expected a string"},
  };
  // Reads every text twice, straight from the text and through a parsed value. The two paths must
  // agree on the result as well as on the refusal.
  for (const auto& c : states) {
    auto t = json::from_text(c.text, kSourceState);
    auto parsed = json::parse(c.text);
    ASSERT_TRUE(parsed) << c.text;
    auto v = json::from_value_ref(*parsed, kSourceState);
    if (c.error == nullptr) {
      ASSERT_TRUE(t) << c.text << ": " << t.error().text();
      ASSERT_TRUE(v) << c.text << ": " << v.error().text();
      EXPECT_EQ(*t, *v);
      EXPECT_EQ(json::from_text(json::to_json(kSourceState, *t), kSourceState).value(), *t);  // round trip
    } else {
      ASSERT_FALSE(t) << c.text;
      ASSERT_FALSE(v) << c.text;
      // rfind with position 0 matches only at the start, so this is a prefix test and anything the
      // message adds afterwards is not checked.
      EXPECT_EQ(t.error().message.rfind(c.error, 0), 0u) << t.error().message;
      EXPECT_EQ(v.error().message.rfind(c.error, 0), 0u) << v.error().message;
    }
  }
  EXPECT_EQ(json::from_text(R"({"Error": "x"})", kSourceState).value(), SourceState::failed("x"));
  EXPECT_EQ(json::to_json(kSourceState, SourceState::failed("x")), R"({"Error":"x"})");
  EXPECT_EQ(json::to_json(kSourceState, SourceState::retrying()), R"("Retrying")");

  EXPECT_EQ(json::from_text(R"({"Subjects": "vmc_in"})", kDiscoveryKind).value(),
            DiscoveryKind::subjects(SourceBackend::VmcIn));
  EXPECT_EQ(json::from_text(R"("Gloves")", kDiscoveryKind).value(), DiscoveryKind::gloves());
  // Subjects and Props need a backend, spelled in lower case, while FaceDevices and Gloves must
  // come without one.
  EXPECT_FALSE(json::from_text(R"("Subjects")", kDiscoveryKind));
  EXPECT_FALSE(json::from_text(R"({"Props": "Vicon"})", kDiscoveryKind));
  EXPECT_FALSE(json::from_text(R"({"FaceDevices": "vicon"})", kDiscoveryKind));
  EXPECT_EQ(json::to_json(kDiscoveryKind, DiscoveryKind::props(SourceBackend::Optitrack)), R"({"Props":"optitrack"})");
  EXPECT_EQ(json::to_json(kDiscoveryKind, DiscoveryKind::face_devices()), R"("FaceDevices")");
  EXPECT_EQ(
      json::from_value(json::to_value(kDiscoveryKind, DiscoveryKind::subjects(SourceBackend::Vicon)), kDiscoveryKind)
          .value(),
      DiscoveryKind::subjects(SourceBackend::Vicon));
}
