/*
 * Drives a real engine from a test and reads back what it sends. Scenes and takes go in as
 * commands, and their effect is seen by polling the engine's status or waiting for a reply, with a
 * deadline on the waits. On the way out, datagrams are flattened into one list of messages, which
 * is then cut into frames at the "/VMC/Ext/OK" messages. The capture keeps its messages across
 * reads, so later calls see earlier traffic too.
 */
#include "engine_vmc.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>
#include <variant>

#include "plimo/base/channel.hpp"

namespace plimo::sources::test {

using namespace std::chrono_literals;

// The prefix is joined to the folder names and is no folder itself: "a_" gives a_models and
// a_takes. A fatal failure returns only from this function, so a caller must check for it before
// using `engine`.
void start_engine(core::EngineHandle& engine, const std::filesystem::path& root, const std::string& prefix) {
  auto h = core::engine_spawn(root / (prefix + "models"), root / (prefix + "takes"));
  ASSERT_TRUE(h) << h.error();
  engine = std::move(*h);
}

std::uint64_t send_scene(core::EngineHandle& engine, core::Settings settings, std::vector<core::Actor> actors,
                         const std::string& scene_name) {
  auto scene = std::make_shared<core::Scene>();
  // Without a name the scene keeps the one it was constructed with.
  if (!scene_name.empty()) scene->name = scene_name;
  scene->actors = std::move(actors);
  return engine.send(core::cmd::Reconfigure{std::make_shared<const core::Settings>(std::move(settings)), scene, {}});
}

bool apply_scene(core::EngineHandle& engine, core::Settings settings, std::vector<core::Actor> actors,
                 std::chrono::milliseconds patience, const std::string& scene_name) {
  const std::uint64_t generation = send_scene(engine, std::move(settings), std::move(actors), scene_name);
  // The wait is for this scene's own generation, and the patience starts once the command is sent.
  return engine.wait_applied(generation, std::chrono::steady_clock::now() + patience);
}

std::size_t wait_actor_count(const core::EngineHandle& engine, std::size_t n, std::chrono::milliseconds patience) {
  const auto end = std::chrono::steady_clock::now() + patience;
  // Reaching `n` ends the wait early. Running out of time is no failure here, so the caller must
  // compare the result.
  while (engine.status()->actors.size() != n && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  return engine.status()->actors.size();
}

std::filesystem::path start_take(core::EngineHandle& engine, const std::string& name,
                                 const std::filesystem::path& folder, float fps, std::chrono::milliseconds patience) {
  // The engine answers through this one-shot channel; the sending end travels inside the command,
  // so it is moved in before the send.
  auto [started_tx, started_rx] = base::oneshot<base::Result<std::filesystem::path, std::string>>();
  core::cmd::StartRecording start;
  start.name = name;
  start.folder = folder;
  start.fps = fps;
  start.started = std::move(started_tx);
  core::engine_send(engine, std::move(start));
  auto started = started_rx.recv_timeout(patience);
  EXPECT_TRUE(started && started->has_value());
  // Two layers to unwrap: whether an answer came in time, then whether that answer is a path or an
  // error.
  return started && started->has_value() ? **started : std::filesystem::path();
}

std::optional<core::SourceStatusEntry> source_status(const core::EngineHandle& engine, std::string_view source) {
  const auto st = engine.status();
  const auto it = st->sources.find(source);
  if (it == st->sources.end()) return std::nullopt;
  // A copy, so the caller can keep it while the engine's status moves on.
  return it->second;
}

bool wait_source_status(const core::EngineHandle& engine, std::string_view source, SourceStateKind kind,
                        const std::string& detail, std::chrono::milliseconds patience) {
  const auto end = std::chrono::steady_clock::now() + patience;
  for (;;) {
    const auto s = source_status(engine, source);
    // Checked before the deadline, so even a patience of zero gets one look. The detail must match
    // in full, not just its start.
    if (s && s->state.kind == kind && s->detail == detail) return true;
    if (std::chrono::steady_clock::now() > end) {
      ADD_FAILURE() << "source shows " << (s ? static_cast<int>(s->state.kind) : -1) << " '"
                    << (s ? s->detail : std::string()) << "', want " << static_cast<int>(kind) << " '" << detail << "'";
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
}

std::vector<Discovered> discovered(const core::EngineHandle& engine, DiscoveryKindTag tag, SourceBackend backend) {
  const auto st = engine.status();
  const auto it = st->discovered.find(core::DiscoveryKey{tag, backend});
  // A key that is not there and an empty list look the same to the caller.
  return it == st->discovered.end() ? std::vector<Discovered>{} : it->second;
}

void EngineInputsTest::start_engine_and_sender(const std::filesystem::path& root) {
  // Set before the engine starts and the sender opens, so it is in place for both.
  setenv("PLIMO_LOOPBACK_ONLY", "1", 1);
  // The inner assertion leaves only start_engine; without this wrapper the sender would be opened
  // after a failed start.
  ASSERT_NO_FATAL_FAILURE(start_engine(engine, root));
  // Port 0 lets the system pick a free one, so tests running side by side do not collide.
  auto tx = vmc::vmc_socket_open(platform::SocketAddr::v4_loopback(0));
  ASSERT_TRUE(tx);
  sender = std::move(*tx);
}

void EngineInputsTest::TearDown() {
  // The listeners feed the engine, so they end while it is still there.
  for (auto& s : inputs) s.stop();
  core::engine_shutdown(std::move(engine));
}

// Messages handed over before the walk failed stay in `out`, so false does not mean that nothing
// was added.
bool append_messages(osc::ByteView datagram, std::vector<Message>& out) {
  const auto walked = osc::osc_walk(datagram, [&](const osc::OscMessage& m) {
    Message msg{std::string(m.address), {}, {}};
    osc::OscArgReader r(m);
    while (auto a = osc::osc_next_arg(r)) {
      // An argument that cannot be read ends this message's arguments, but the message is kept
      // with what came before it. Arguments other than strings and floats are passed over.
      if (!a->has_value()) break;
      if (auto* s = std::get_if<osc::OscString>(&**a)) msg.name = std::string(s->v);
      if (auto* f = std::get_if<osc::OscFloat>(&**a)) msg.nums.push_back(f->v);
    }
    out.push_back(std::move(msg));
  });
  return static_cast<bool>(walked);
}

std::vector<Message> messages_of(osc::ByteView datagram) {
  std::vector<Message> out;
  (void)append_messages(datagram, out);
  return out;
}

std::vector<std::vector<Message>> frames_of(const std::vector<Message>& messages) {
  std::vector<std::vector<Message>> out;
  for (const auto& m : messages) {
    // The OK message opens its frame and belongs to it: Root, OK, Bone, OK, Bone gives {OK, Bone}
    // and {OK, Bone}.
    if (m.address == "/VMC/Ext/OK") out.emplace_back();
    if (!out.empty()) out.back().push_back(m);
  }
  return out;
}

// The pointers lead into `frame`, so it must outlive the result and stay unchanged.
std::vector<const Message*> bones_of(const std::vector<Message>& frame) {
  std::vector<const Message*> out;
  for (const auto& m : frame) {
    if (m.address == "/VMC/Ext/Bone/Pos") out.push_back(&m);
  }
  return out;
}

void VmcCapture::read(std::chrono::milliseconds for_how_long) {
  const auto end = std::chrono::steady_clock::now() + for_how_long;
  // Time is checked only between receives, so a call can overrun by as long as one receive blocks.
  while (std::chrono::steady_clock::now() < end) {
    auto d = rx.recv();
    if (d) (void)append_messages(osc::ByteView(*d), messages);
  }
}

bool VmcCapture::read_until(const std::function<bool()>& pred, std::chrono::milliseconds how_long) {
  const auto end = std::chrono::steady_clock::now() + how_long;
  // `pred` is tried before any read and again after the last slice, so what arrived just before
  // the deadline still counts.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    read(50ms);
  }
  return true;
}

std::vector<std::vector<Message>> VmcCapture::frames() const {
  auto out = frames_of(messages);
  // Only the next OK proves a frame complete: three OKs give two whole frames.
  if (!out.empty()) out.pop_back();
  return out;
}

std::vector<Message> VmcCapture::with_address(std::string_view address) const {
  std::vector<Message> out;
  for (const auto& m : messages) {
    if (m.address == address) out.push_back(m);
  }
  return out;
}

}  // namespace plimo::sources::test
