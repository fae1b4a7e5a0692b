// GET /v1/rigwise through the real server on a real runtime whose self-retarget hub is the
// runtime tests' stand-in: the snapshot may wait for actors in the middle of a solve, and must
// not hold the runtime (which the engine tick and every other request need) meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "api_routes3_support.hpp"
#include "plimo/rig/controls.hpp"

namespace plimo::app::api::routes3 {
namespace {

namespace json = base::json;

class RigwiseStatusRoute : public Routes3Test {};

TEST_F(RigwiseStatusRoute, ASnapshotWaitingForItsActorsHoldsNoRuntimeLock) {
  core::Actor a = test::actor_on(1, core::SourceBackend::Rigwise, 1, {});
  core::RigwiseActor r;
  r.human = 1;
  r.character = "/nonexistent/char.fbx";
  r.controls = rig::controls_to_value(rig::controls_default());
  a.rigwise = r;
  core::Scene scene = core::scene_default();
  scene.name = "rw";
  scene.actors = {a};
  open(scene);
  start();
  ASSERT_TRUE(testsupport::wait_until([&] { return rigwise->spawned() > 0; }, 30s));
  auto hub = rigwise->hub(rigwise->spawned() - 1);

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> waiting{false};
  hub->set_status([&waiting, released] {
    waiting = true;
    released.wait();
    return json::Value(json::Array{});
  });
  std::thread request([&] {
    const Response got = call("GET", "/v1/rigwise");
    EXPECT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(data_text(got), R"({"actors":[],"solver":null})");
  });
  ASSERT_TRUE(testsupport::wait_until([&] { return waiting.load(); }, 30s));

  // While the snapshot waits, the runtime can be taken.
  std::atomic<bool> locked{false};
  std::thread other([&] {
    RuntimeGuard rt = host->lock_runtime();
    locked = true;
  });
  EXPECT_TRUE(testsupport::wait_until([&] { return locked.load(); }, 10s));
  release.set_value();
  other.join();
  request.join();
}

}  // namespace
}  // namespace plimo::app::api::routes3
