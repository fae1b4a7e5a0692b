#pragma once
// Shared by the end-to-end tests: an engine on test folders, the scenes, takes and source states
// it is given and shows, and the VMC it sends, read back by our own loopback sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/core/engine/engine.hpp"
#include "plimo/osc/osc.hpp"
#include "plimo/sources/events.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/vmc/sender.hpp"

namespace plimo::sources::test {

// ---- The engine ----------------------------------------------------------------------------------

// Starts an engine with its models in <root>/<prefix>models and its takes in <root>/<prefix>takes;
// a failure to start is fatal to the test.
void start_engine(core::EngineHandle& engine, const std::filesystem::path& root, const std::string& prefix = {});

// Sends `settings` with a scene of `actors` (named `scene_name` when given); the generation the
// engine gives it.
std::uint64_t send_scene(core::EngineHandle& engine, core::Settings settings, std::vector<core::Actor> actors,
                         const std::string& scene_name = {});
// The same, then waits until the engine has applied it; false after `patience`.
bool apply_scene(core::EngineHandle& engine, core::Settings settings, std::vector<core::Actor> actors,
                 std::chrono::milliseconds patience, const std::string& scene_name = {});

// Waits until the engine shows `n` actors (a scene sent without waiting has been applied); the
// number it shows at the end.
std::size_t wait_actor_count(const core::EngineHandle& engine, std::size_t n, std::chrono::milliseconds patience);

// Starts a take named `name` in `folder`; the take's own folder, empty (and a test failure) when
// the engine did not say within `patience` that it started.
std::filesystem::path start_take(core::EngineHandle& engine, const std::string& name,
                                 const std::filesystem::path& folder, float fps, std::chrono::milliseconds patience);

// What the engine shows for one source, if anything.
std::optional<core::SourceStatusEntry> source_status(const core::EngineHandle& engine, std::string_view source);
// Waits until the engine shows `source` in `kind` with `detail`; after `patience` a test failure
// that says what it shows instead, and false.
bool wait_source_status(const core::EngineHandle& engine, std::string_view source, SourceStateKind kind,
                        const std::string& detail, std::chrono::milliseconds patience);
// The list of one kind the engine shows as discovered by one backend.
std::vector<Discovered> discovered(const core::EngineHandle& engine, DiscoveryKindTag tag, SourceBackend backend);

// A test of an engine fed by VMC input listeners, with a sender on loopback to feed them.
class EngineInputsTest : public ::testing::Test {
 protected:
  // Sockets stay on loopback; starts the engine on folders below `root` and opens the sender.
  // For SetUp.
  void start_engine_and_sender(const std::filesystem::path& root);
  // Stops the listeners, then the engine.
  void TearDown() override;

  core::EngineHandle engine;
  vmc::VmcSender sender;
  std::vector<SourceHandle> inputs;
};

// ---- VMC out -------------------------------------------------------------------------------------

// One OSC message as a VMC receiver reads it: its address, its (last) string and its floats.
struct Message {
  std::string address;
  std::string name;
  std::vector<float> nums;
};

// Appends the messages of one datagram, bundles walked; false when it is no OSC packet.
bool append_messages(osc::ByteView datagram, std::vector<Message>& out);
std::vector<Message> messages_of(osc::ByteView datagram);

// Frames as a receiver sees them: each from a "/VMC/Ext/OK" up to the next one; what comes before
// the first is left out.
std::vector<std::vector<Message>> frames_of(const std::vector<Message>& messages);
// The bone messages of a frame, in order.
std::vector<const Message*> bones_of(const std::vector<Message>& frame);

// A VMC receiver on loopback that keeps every message it reads, in order.
struct VmcCapture {
  // `patience`: how long read_until waits by default.
  explicit VmcCapture(std::chrono::milliseconds default_patience = std::chrono::seconds(10))
      : patience(default_patience) {}

  testsupport::LoopbackReceiver rx{std::chrono::milliseconds(100)};
  std::vector<Message> messages;
  std::chrono::milliseconds patience;

  std::uint16_t port() const { return rx.addr.port(); }
  void read(std::chrono::milliseconds for_how_long);
  // Reads until `pred` holds for what was read; false after `patience`.
  bool read_until(const std::function<bool()>& pred) { return read_until(pred, patience); }
  bool read_until(const std::function<bool()>& pred, std::chrono::milliseconds how_long);
  // Whole frames, the last (perhaps partial) one left out.
  std::vector<std::vector<Message>> frames() const;
  std::vector<Message> with_address(std::string_view address) const;
};

}  // namespace plimo::sources::test
