/*
 * Replaces the surroundings of an in-process runtime with things a test can watch. RuntimeTest
 * puts the fakes into `services` in SetUp, start_new builds the runtime from them, and TearDown
 * shuts it down while the fakes still exist. Poses go in over real UDP through VmcPoser and come
 * out at VmcReceiver, which decodes them into plain messages. The runtime may call the fakes from
 * its own threads, so each fake writes its records under its mutex. Fake sources are idle threads
 * under the real supervision, so starting and stopping them takes the same path as real ones.
 */
#pragma once
// Shared by the runtime tests: a data folder per test, VMC receivers and senders on loopback,
// glove messages, the threads of this process by name, and stand-ins for the parts of the
// program a runtime talks to that this build does not have (the self-retarget hub, webcam face
// tracking) or that a test wants to watch (the isolated ChingMu host).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plimo/app/runtime/runtime.hpp"
#include "plimo/base/log.hpp"
#include "plimo/core/config/actor.hpp"
#include "plimo/osc/osc.hpp"
#include "plimo/platform/udp.hpp"
#include "plimo/sources/supervise.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "plimo/testsupport/thread_nice.hpp"
#include "plimo/vmc/sender.hpp"
#include "plimo/vmc/test_signal.hpp"

namespace plimo::app::test {

using namespace std::chrono_literals;
using platform::SocketAddr;
using platform::UdpSocket;
using testsupport::wait_until;

// ---- Threads -----------------------------------------------------------------------------------

// The thread ids of this process whose system name (15 bytes at most) is `comm`.
inline std::set<long> thread_ids(const std::string& comm) {
  // Names compare whole, so a `comm` longer than 15 bytes matches nothing; pass the cut form, as
  // the constants below do.
  std::set<long> out;
  for (const testsupport::KernelThread& t : testsupport::kernel_threads()) {
    if (t.name == comm) out.insert(t.tid);
  }
  return out;
}

// The same once exactly `n` such threads run (a new thread names itself as it starts).
inline std::set<long> thread_ids(const std::string& comm, std::size_t n) {
  // After 10 s the last set seen is returned whatever its size, so the caller must still check
  // that it holds `n` ids.
  std::set<long> ids;
  wait_until([&] { return (ids = thread_ids(comm)).size() == n; }, 10s);
  return ids;
}

// System names of the source threads (first 15 bytes of "plimo-src-<name>").
inline constexpr const char* kOptitrackThread = "plimo-src-optit";
inline constexpr const char* kViconThread = "plimo-src-vicon";
inline constexpr const char* kFaceThread = "plimo-src-face";
inline constexpr const char* kFingersThread = "plimo-src-finge";
inline constexpr const char* kVmcInThread = "plimo-src-vmc_i";
inline constexpr const char* kChingmuThread = "plimo-src-ching";

// ---- VMC on loopback -----------------------------------------------------------------------------

struct Message {
  // One decoded OSC message, reduced to what the tests compare. For a bone pose `name` is the bone
  // and `nums` holds the position, then the rotation, so nums[0] is x.
  std::string address;
  std::string name;
  std::vector<float> nums;
};

// Flattens a datagram, bundled or not, into its messages in walk order. The result of the walk is
// dropped, so the caller gets whatever messages were delivered before an error.
inline std::vector<Message> messages_of(const osc::Bytes& d) {
  std::vector<Message> out;
  (void)osc::osc_walk(osc::ByteView(d), [&](const osc::OscMessage& m) {
    Message msg{std::string(m.address), {}, {}};
    osc::OscArgReader r(m);
    while (auto a = osc::osc_next_arg(r)) {
      // An argument that cannot be decoded ends this message's arguments, but the message is still
      // kept with those read before it.
      if (!a->has_value()) break;
      // A later string replaces an earlier one, while floats add up in order. Other types,
      // integers among them, are passed over and leave no gap in `nums`.
      if (auto* s = std::get_if<osc::OscString>(&**a)) msg.name = std::string(s->v);
      if (auto* f = std::get_if<osc::OscFloat>(&**a)) msg.nums.push_back(f->v);
    }
    out.push_back(std::move(msg));
  });
  return out;
}

// A VMC receiver on a free loopback port.
struct VmcReceiver {
  UdpSocket socket;
  std::uint16_t port = 0;

  // Uses EXPECT and a plain return because gtest's ASSERT macros cannot be used in a constructor.
  // When the bind fails, `port` stays 0.
  VmcReceiver() {
    auto s = UdpSocket::bind(SocketAddr::v4_loopback(0));
    EXPECT_TRUE(s);
    if (!s) return;
    socket = std::move(*s);
    // The short timeout lets the loops below look at their deadline about every 50 ms even when
    // nothing arrives.
    EXPECT_TRUE(socket.set_recv_timeout(50ms));
    port = socket.local_addr()->port();
  }
  std::optional<osc::Bytes> recv() {
    // Larger than any UDP payload, so a datagram is never cut off.
    std::vector<std::uint8_t> buf(70000);
    auto r = socket.recv_from(buf);
    if (!r) return std::nullopt;
    return osc::Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->size));
  }
  // Reads until a datagram with a message that satisfies `pred` came; false after `patience`.
  bool wait_message(const std::function<bool(const Message&)>& pred, std::chrono::milliseconds patience = 60s) {
    // The deadline is checked between reads, so the call can overrun `patience` by one receive
    // timeout. Messages after the matching one in the same datagram are lost to later calls.
    const auto end = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < end) {
      auto d = recv();
      if (!d) continue;
      for (const Message& m : messages_of(*d)) {
        if (pred(m)) return true;
      }
    }
    return false;
  }
  // Every message that arrives within `for_how_long`.
  std::vector<Message> read_for(std::chrono::milliseconds for_how_long) {
    std::vector<Message> out;
    const auto end = std::chrono::steady_clock::now() + for_how_long;
    while (std::chrono::steady_clock::now() < end) {
      if (auto d = recv()) {
        for (Message& m : messages_of(*d)) out.push_back(std::move(m));
      }
    }
    return out;
  }
  // Throws away what is queued. It ends only when a read finds nothing for 50 ms, so a poser
  // sending every 8 ms to this port must be stopped first.
  void drain() {
    while (recv()) {
    }
  }
};

// The hips' x position of a bone message, for telling poses apart.
inline bool is_hips(const Message& m) { return m.address == "/VMC/Ext/Bone/Pos" && m.name == "Hips"; }

// Sends VMC poses whose hips sit at a chosen x, from a thread of its own, until stopped.
class VmcPoser {
 public:
  // The thread starts in the constructor's body, after every member is initialised, since its loop
  // uses the sender and both atomics at once.
  explicit VmcPoser(std::uint16_t to_port, float hips_x = 0.0f, std::chrono::milliseconds period = 8ms)
      : to_(SocketAddr::v4_loopback(to_port)), hips_x_(hips_x) {
    auto tx = vmc::vmc_socket_open(SocketAddr::v4_loopback(0));
    EXPECT_TRUE(tx);
    if (tx) sender_ = std::move(*tx);
    // A zero period sends only when asked (send_once), for tests that pace the stream themselves.
    if (period.count() == 0) return;
    thread_ = std::thread([this, period] {
      while (!stop_.load()) {
        send_once();
        std::this_thread::sleep_for(period);
      }
    });
  }
  // The join must come before the members go, as the thread uses them; it may wait for the sleep
  // of one `period`.
  ~VmcPoser() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  void set_hips_x(float x) { hips_x_.store(x); }
  // Sends one frame of root, hips and spine. With a running thread this is that thread's work, and
  // nothing here locks sender_, so call it by hand only on a poser with a zero period.
  void send_once() {
    osc::OscBundleWriter w(1400);
    vmc::VmcTargetSink sink(sender_, to_);
    w.begin_frame();
    // Read once per frame; a set_hips_x during the write shows from the next frame on.
    const float x = hips_x_.load();
    vmc::vmc_write_pose(w, "/VMC/Ext/Root/Pos", "root", {0, 0, 0}, {0, 0, 0, 1}, sink);
    vmc::vmc_write_pose(w, "/VMC/Ext/Bone/Pos", "Hips", {x, 1.0f, 0}, {0, 0, 0, 1}, sink);
    vmc::vmc_write_pose(w, "/VMC/Ext/Bone/Pos", "Spine", {0, 0.1f, 0}, {0, 0, 0, 1}, sink);
    w.end_frame(sink);
  }

 private:
  SocketAddr to_;
  vmc::VmcSender sender_;
  std::atomic<float> hips_x_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// "/v1/animation/slider/all" of a glove: 0, performer, hand, 0, 0, then 21 channel values.
inline osc::Bytes glove_slider(std::int32_t performer, std::int32_t hand, float value) {
  osc::Bytes m;
  // The type tags must match the writes below in number and order: five integers, then 21 floats.
  osc::osc_write_head(m, "/v1/animation/slider/all", "iiiii" + std::string(21, 'f'));
  osc::osc_write_i32(m, 0);
  osc::osc_write_i32(m, performer);
  osc::osc_write_i32(m, hand);
  osc::osc_write_i32(m, 0);
  osc::osc_write_i32(m, 0);
  for (int i = 0; i < 21; ++i) osc::osc_write_f32(m, value);
  return m;
}

// Returns void because ASSERT_TRUE needs it. A failed bind ends only this function, and the
// calling test runs on unless it checks for the failure.
inline void send_udp(const osc::Bytes& bytes, std::uint16_t port) {
  auto s = UdpSocket::bind(SocketAddr::v4_loopback(0));
  ASSERT_TRUE(s);
  (void)s->send_to(bytes, SocketAddr::v4_loopback(port));
}

// ---- Configuration -----------------------------------------------------------------------------

inline core::Actor actor_on(std::uint32_t id, core::SourceBackend backend, std::uint32_t source,
                            std::vector<std::uint16_t> ports) {
  // Starts from the default actor and replaces its outputs, so the actor sends to exactly the
  // given loopback ports, and nowhere when `ports` is empty.
  core::Actor a = core::actor_default();
  a.id = id;
  a.name = "Actor " + std::to_string(id);
  a.body = core::BodySource{backend, source, ""};
  a.outputs.clear();
  for (std::uint16_t p : ports) a.outputs.push_back(core::OutputTarget{std::string("127.0.0.1"), p});
  return a;
}

// ---- Stand-ins -----------------------------------------------------------------------------------

// A source thread that does nothing but wait to be stopped, under the real supervision.
inline sources::SourceHandle idle_source(std::string_view name, sources::EventSender frames) {
  // The body polls for the stop every 5 ms and sends no frame. It returns Finished only once
  // stopped, so the supervisor sees no early end.
  return sources::spawn_supervised_source(name, std::move(frames), [](sources::SourceContext& ctx) {
    while (!ctx.stopped()) std::this_thread::sleep_for(5ms);
    return sources::RunOutcome::Finished;
  });
}

// Webcam face tracking as the runtime sees it, with every call counted.
class FakeFaceTracking : public FaceTracking {
 public:
  struct Calls {
    int publish = 0;
    int spawn = 0;
    int download = 0;
    int stop_retries = 0;
    std::vector<core::FaceCamera> spawned;
    std::optional<core::Settings> last_published;
    std::vector<std::filesystem::path> folders;
  };
  // Read without the mutex, so set it before the runtime starts asking.
  bool installed = true;

  void publish_settings(const core::Settings& s, const core::DataPaths&) override {
    std::lock_guard lock(mu_);
    calls_.publish += 1;
    calls_.last_published = s;
  }
  void set_runtime_folder(const std::filesystem::path& f) override {
    std::lock_guard lock(mu_);
    calls_.folders.push_back(f);
  }
  bool runtime_installed(const std::filesystem::path&) override { return installed; }
  void start_runtime_download(const std::filesystem::path&) override {
    std::lock_guard lock(mu_);
    calls_.download += 1;
  }
  void stop_runtime_download_retries() override {
    std::lock_guard lock(mu_);
    calls_.stop_retries += 1;
  }
  std::optional<sources::SourceHandle> spawn_source(const core::FaceCamera& c, const std::filesystem::path&,
                                                    sources::EventSender frames) override {
    {
      std::lock_guard lock(mu_);
      calls_.spawn += 1;
      calls_.spawned.push_back(c);
    }
    return idle_source(sources::kSourceFace, std::move(frames));
  }
  // A copy taken under the lock, so a test can look at several counters that belong to the same
  // moment.
  Calls calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  Calls calls_;
};

// A self-retarget hub that records what it is given.
class FakeHub : public RigwiseHub {
 public:
  struct GloveCall {
    std::uint32_t performer;
    std::uint8_t hand;
    float first;
  };
  void apply_scene(const std::vector<RigwiseActorEntry>& actors) override {
    std::lock_guard lock(mu_);
    scenes.push_back(actors);
  }
  void apply_lab(bool contact, bool uniform) override {
    std::lock_guard lock(mu_);
    labs.emplace_back(contact, uniform);
  }
  // Reports the humans of the latest scene only, sorted, with duplicates kept. Clearing
  // `report_humans` makes the hub look as if no human had shown up yet.
  std::vector<std::uint32_t> source_humans() override {
    std::lock_guard lock(mu_);
    std::vector<std::uint32_t> out;
    if (scenes.empty() || !report_humans) return out;
    for (const auto& a : scenes.back()) out.push_back(a.rigwise.human);
    std::sort(out.begin(), out.end());
    return out;
  }
  void push_glove_frame(std::uint32_t performer, std::uint8_t hand, const core::GloveValues& v,
                        base::MonoTime) override {
    std::lock_guard lock(mu_);
    // Only the first channel value is kept, which is enough for gloves from glove_slider, where
    // all 21 are equal.
    gloves.push_back({performer, hand, v[0]});
  }
  std::optional<double> size_fit_auto_poll(std::uint32_t actor) override {
    std::lock_guard lock(mu_);
    auto it = fits.find(actor);
    if (it == fits.end()) return std::nullopt;
    double v = it->second;
    // Each planted fit is handed out once; the next poll for that actor finds nothing until the
    // test plants another.
    fits.erase(it);
    return v;
  }
  // Records the start; refuses with `size_fit_refusal` when one is set.
  base::Status<std::string> size_fit_start(std::uint32_t actor, double seconds, bool apply) override {
    std::lock_guard lock(mu_);
    // Recorded before the refusal is looked at, so refused starts count too; prepare_mesh below
    // does the same.
    size_fit_starts.push_back({actor, seconds, apply});
    if (size_fit_refusal) return base::unexpected(*size_fit_refusal);
    return base::Ok{};
  }
  std::optional<base::json::Value> size_fit_status(std::uint32_t actor) override {
    std::lock_guard lock(mu_);
    auto it = size_fit_statuses.find(actor);
    if (it == size_fit_statuses.end()) return std::nullopt;
    return it->second;
  }
  base::Result<std::shared_ptr<const std::vector<std::uint8_t>>, std::string> display_mesh(
      std::uint32_t actor) override {
    std::lock_guard lock(mu_);
    // Only actor 20 can have a mesh, and only once the test has set `mesh`; otherwise the answer
    // is an error.
    if (actor != 20 || !mesh) return base::unexpected(std::string("그런 액터가 없어요"));
    return mesh;
  }
  base::Status<std::string> prepare_mesh(std::uint32_t actor) override {
    std::lock_guard lock(mu_);
    mesh_preparations.push_back(actor);
    if (mesh_refusal) return base::unexpected(*mesh_refusal);
    return base::Ok{};
  }
  // The status answer comes from `answer` when one is set (it may wait, as a busy actor would).
  void set_status(std::function<base::json::Value()> answer) {
    std::lock_guard lock(mu_);
    status_answer_ = std::move(answer);
  }
  // The answer is copied under the lock and called without it. Called under the lock, an answer
  // that waits would block every other method of the hub. With none set the status is an empty
  // array.
  base::json::Value status() override {
    std::function<base::json::Value()> answer;
    {
      std::lock_guard lock(mu_);
      answer = status_answer_;
    }
    return answer ? answer() : base::json::Value(base::json::Array{});
  }
  std::shared_ptr<const CharacterModel> character(std::uint32_t actor) override {
    std::lock_guard lock(mu_);
    auto it = characters.find(actor);
    return it == characters.end() ? nullptr : it->second;
  }
  // Answers with the planted file for the actor (its bytes naming the base), else an error.
  base::Result<FingerModelFile, std::string> save_finger_model(std::uint32_t actor,
                                                               std::string_view base_model) override {
    std::lock_guard lock(mu_);
    // The base is noted even when no file is planted for the actor, so a failed save can be
    // checked as well.
    finger_bases.emplace_back(base_model);
    auto it = finger_names.find(actor);
    if (it == finger_names.end()) return base::unexpected(std::string("손가락 모델을 만들 수 없어요"));
    // The base goes in unescaped, so it must hold no quotes or backslashes; a base of "abc" gives
    // {"base":"abc"}.
    return FingerModelFile{it->second, "{\"base\":\"" + std::string(base_model) + "\"}"};
  }
  std::size_t glove_count() {
    std::lock_guard lock(mu_);
    return gloves.size();
  }

  std::mutex mu_;
  std::function<base::json::Value()> status_answer_;
  bool report_humans = true;
  std::vector<std::vector<RigwiseActorEntry>> scenes;
  std::vector<std::pair<bool, bool>> labs;
  std::vector<GloveCall> gloves;
  std::map<std::uint32_t, double> fits;
  std::map<std::uint32_t, std::shared_ptr<const CharacterModel>> characters;
  std::map<std::uint32_t, std::string> finger_names;
  std::vector<std::string> finger_bases;
  struct SizeFitStart {
    std::uint32_t actor = 0;
    double seconds = 0.0;
    bool apply = false;
  };
  std::vector<SizeFitStart> size_fit_starts;
  std::optional<std::string> size_fit_refusal;
  std::map<std::uint32_t, base::json::Value> size_fit_statuses;
  std::vector<std::uint32_t> mesh_preparations;
  std::optional<std::string> mesh_refusal;
  std::shared_ptr<const std::vector<std::uint8_t>> mesh;  // actor 20's preview mesh
};

// The self-retarget runtime with FakeHubs, the links it made kept for the test.
class FakeRigwise : public RigwiseRuntime {
 public:
  // Each call makes a new hub, which the link and `hubs` share, so hub(i) is the one from the i-th
  // spawn, counted from 0, and stays readable after the runtime drops its link.
  std::optional<RigwiseLink> spawn(sources::EventSender, const std::filesystem::path&,
                                   const std::filesystem::path&) override {
    auto [tx, rx] = sources::chingmu::rigwise_input_channel();
    auto hub = std::make_shared<FakeHub>();
    std::lock_guard lock(mu_);
    hubs.push_back(hub);
    // Keeps the receiving end alive; it would otherwise be destroyed on return and leave the
    // runtime with a sender to a closed channel.
    inputs.push_back(std::move(rx));
    return RigwiseLink{std::move(tx), hub};
  }
  std::shared_ptr<FakeHub> hub(std::size_t i) {
    std::lock_guard lock(mu_);
    // Null while fewer than i + 1 hubs were spawned, so a test can wait for one to appear.
    return i < hubs.size() ? hubs[i] : nullptr;
  }
  std::size_t spawned() {
    std::lock_guard lock(mu_);
    return hubs.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<FakeHub>> hubs;
  std::vector<sources::chingmu::RigwiseReceiver> inputs;
};

// The isolated ChingMu host as a watched idle thread: what each start was given.
struct ChingMuHostLog {
  struct Start {
    core::ChingMuSettings settings;
    sources::chingmu::ChingMuInputs inputs;
    std::filesystem::path exe;
  };
  std::mutex mu;
  std::vector<Start> starts;

  // The returned function holds a pointer to this log, so the log must outlive every runtime given
  // it. RuntimeTest declares it before `rt` for that order.
  ChingMuHostSpawn spawner() {
    return [this](const core::ChingMuSettings& s, sources::chingmu::ChingMuInputs in, sources::EventSender frames,
                  const std::filesystem::path& exe) {
      {
        std::lock_guard lock(mu);
        starts.push_back(Start{s, std::move(in), exe});
      }
      return idle_source(sources::kSourceChingmu, std::move(frames));
    };
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return starts.size();
  }
  // Needs at least one start, as back() on an empty vector is undefined; wait for count() first.
  Start last() {
    std::lock_guard lock(mu);
    return starts.back();
  }
};

// ---- The fixture ------------------------------------------------------------------------------------

// Keeps the log records of the runtime while alive.
class RuntimeLog {
 public:
  RuntimeLog() {
    id_ = base::add_log_sink([this](const base::LogRecord& r) {
      std::lock_guard lock(mu_);
      lines_.push_back(std::string(r.message));
    });
  }
  // The sink captures `this`, so it is removed before the lines and the mutex are destroyed.
  ~RuntimeLog() { base::remove_log_sink(id_); }
  std::size_t count(std::string_view message) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l == message;
    return n;
  }
  // Takes no lock itself, because count_starting locks and a second lock on the same thread would
  // deadlock.
  bool contains(std::string_view text) { return count_starting(text, true) > 0; }
  // Lines that begin with `prefix` (anywhere, with `anywhere`).
  std::size_t count_starting(std::string_view prefix, bool anywhere = false) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& l : lines_) {
      const auto at = l.find(prefix);
      // Adds at most 1 per line, however often the text occurs in it. For lines "ab" and "cab",
      // the prefix "ab" counts 1, and 2 with `anywhere`.
      n += at != std::string::npos && (anywhere || at == 0);
    }
    return n;
  }

 private:
  base::LogSinkId id_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class RuntimeTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    // The base goes first, since the data paths are built from its `dir_`.
    TempDirTest::SetUp();
    paths = core::data_paths_in(dir_ / "data");
    std::filesystem::create_directories(paths.scenes);
    services = runtime_services_default();
    services.face_tracking = faces;
    services.rigwise = rigwise;
    services.chingmu_host = chingmu_host.spawner();
    // A path that does not exist, so nothing can start a real program from it.
    services.own_executable = [] { return std::optional<std::filesystem::path>("/nonexistent/plimo"); };
    services.host_lookup = [this](std::string_view host) -> std::optional<SocketAddr> {
      std::lock_guard lock(hosts_mu);
      // Noted before the search, so lookups of unknown hosts count too. A host missing from
      // `known_hosts` fails to resolve, and no real name service is asked.
      lookups.push_back(std::string(host));
      auto it = known_hosts.find(std::string(host));
      if (it == known_hosts.end()) return std::nullopt;
      return it->second;
    };
  }
  void TearDown() override {
    // The runtime ends first, while its data folder and the fakes are still there for its threads.
    if (rt) runtime_shutdown(std::move(rt));
    TempDirTest::TearDown();
  }

  // Uses `services` as it stands now, so change the fakes' wiring before the call. For a second
  // runtime in one test, shut the first down beforehand, as the assignment to `rt` replaces it.
  AppRuntime& start_new() {
    auto made = runtime_new(paths, services);
    EXPECT_TRUE(made) << (made ? "" : made.error());
    rt = std::move(*made);
    return *rt;
  }
  std::size_t lookups_of(const std::string& host) {
    std::lock_guard lock(hosts_mu);
    return static_cast<std::size_t>(std::count(lookups.begin(), lookups.end(), host));
  }
  // Waits until the engine applied everything sent so far.
  bool engine_settled(const std::function<bool(const core::EngineStatus&)>& pred) {
    // What counts as settled is up to `pred`, which is tried on the engine's current status until
    // it holds; false after 10 s. Needs a started runtime.
    return wait_until([&] { return pred(*rt->engine.status()); }, 10s);
  }

  // Declared first, so it is in place before the other members and goes after them.
  testsupport::LoopbackOnly loopback;
  core::DataPaths paths;
  std::shared_ptr<FakeFaceTracking> faces = std::make_shared<FakeFaceTracking>();
  std::shared_ptr<FakeRigwise> rigwise = std::make_shared<FakeRigwise>();
  ChingMuHostLog chingmu_host;
  RuntimeServices services;
  std::mutex hosts_mu;
  std::map<std::string, SocketAddr> known_hosts;
  std::vector<std::string> lookups;
  // Declared last, so a runtime still held here is destroyed before the fakes, the host table and
  // its mutex.
  std::unique_ptr<AppRuntime> rt;
};

}  // namespace plimo::app::test
