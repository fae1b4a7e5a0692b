#pragma once
// The live self-retarget runtime: the hub that holds every Rigwise actor of the open scene, the
// dispatch thread that numbers the performers' raw ChingMu frames and hands the newest one to
// each actor's worker slot, the worker that solves it and offers the pose to the engine, the
// character loads and mesh preparations, and the scene and lab application.
//
// Lock order: apply lock, then the actor table, then one actor's state; an actor's state before
// the character cache, the newest-frame table, a preview buffer, the prop registry or a
// character's mesh lock, each alone; a worker slot alone (never waited on while holding a state).
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "plimo/base/clock.hpp"
#include "plimo/base/result.hpp"
#include "plimo/core/config/source_ref.hpp"
#include "plimo/core/source_events.hpp"
#include "plimo/rig/setup.hpp"
#include "plimo/rigwise/actor_solve.hpp"
#include "plimo/rigwise/character.hpp"
#include "plimo/rigwise/contact_blend.hpp"
#include "plimo/rigwise/controls_json.hpp"
#include "plimo/rigwise/frame_ring.hpp"
#include "plimo/rigwise/glove_route.hpp"
#include "plimo/rigwise/size_fit_views.hpp"
#include "plimo/rigwise/status.hpp"
#include "plimo/sources/chingmu/source.hpp"
#include "plimo/vmc/bones.hpp"

namespace plimo::rigwise {

using InputFrame = sources::chingmu::RigwiseInputFrame;

// ---- Solved skeleton to humanoid bones -------------------------------------------------------

struct Body23JointMapEntry {
  std::size_t joint = 0;
  vmc::HumanBone bone = vmc::kNoBone;
  std::optional<std::size_t> parent;  // nearest solver ancestor that has a bone
};
struct Body23JointMap {
  std::vector<Body23JointMapEntry> entries;  // solver joint order
  std::size_t joint_count = 0;
};

Body23JointMap body23_joint_map(const rig::RigSetup& setup);

inline constexpr std::size_t kJointRecordValues = 11;  // position, four unused, world rotation
// Local rotations and positions (mirrored into the output frame) of every mapped bone; the
// valid mask holds exactly the written bones. Fails on too few or non-finite values and on a
// rotation whose length is outside 0.98..1.02.
base::Status<std::string_view> body23_pose_to_bones(const Body23JointMap& map, std::span<const double> records,
                                                    vmc::HumanoidPose& pose);

// ---- Records -----------------------------------------------------------------------------------

struct PreviewBuffer {
  std::mutex mu;
  std::vector<float> values;  // seven per solver joint: position, rotation
};

// Times (seconds since the hub's epoch) of the last second.
class RateWindow {
 public:
  void push(double now);
  std::size_t count() const { return times_.size(); }
  // Times at most one second before now (later ones count too; NaN differences do not).
  std::size_t count_at(double now) const;

 private:
  FrameRing<double> times_{256};
};

// What the worker last logged of an actor's lost and rejected frames (times are frame times).
struct RigwiseLossLog {
  std::optional<double> lost_at;
  std::uint64_t lost_logged = 0;  // the loss total of that line
  std::optional<double> rejected_at;
  std::uint64_t rejected_logged = 0;  // the solve's rejected count of that line
  // Frames the source skipped because it polls too slowly, seen since the last line.
  bool poll_limited = false;
  float poll_hz = 0.0f;
  float capture_hz = 0.0f;
};

struct RigwiseActorState {
  std::mutex mu;
  // Everything below is read and written under `mu`.
  std::uint32_t actor_id = 0;
  std::uint32_t human = 0;
  core::RigwiseActor scene;  // the stored scene block
  rig::Controls controls;
  std::string controls_error;  // the stored tree's text when it could not be used
  std::string worker_error;    // why the worker thread could not start; kept until one runs
  std::optional<double> last_input_time;
  std::uint64_t frames_taken = 0;
  std::optional<double> uniform_scale;
  std::optional<double> last_contact_blend_time;  // of the last prop blend
  std::array<ContactVec, 2> prop_blend{};         // left, right hand; centimetres
  ContactBlendState contact_state;
  RateWindow input_window;
  RateWindow output_window;
  FrameRing<Body23Input> history;  // the last 30 s of solved input frames
  std::optional<Body23JointMap> joint_map;
  vmc::HumanoidPose pose;
  std::array<double, 12> contact_offsets{};
  std::optional<std::array<double, 2>> goldilocks_readout;
  std::optional<std::array<std::size_t, 6>> arm_bones;
  std::optional<RigwiseSolveState> solve;
  std::vector<double> records;                     // reused: solved joint records
  std::vector<std::array<double, 3>> prop_points;  // reused: mm
  std::optional<std::string> character_error;
  std::optional<std::string> last_auto_size_key;
  std::shared_ptr<PreviewBuffer> preview;
  std::uint64_t settings_revision = 1;
  std::vector<sources::chingmu::RigwiseInputFrame> partner_frames;  // reused
  std::shared_ptr<CharacterModel> character;
  RigwiseLossLog loss_log;
  bool loading = false;
  bool contact_blending = false;
  bool enabled = true;  // a switched-off actor takes no frames and keeps no solver
};

// An actor's frames that never became a pose (atomic: counted without the actor's lock).
struct RigwiseLossCounts {
  std::atomic<std::uint64_t> overwritten{0};  // replaced in the slot before the worker took them
  // Lost before the dispatch (time codes the source skipped, full channels on the way, counted
  // by the frames' numbers) and poses the engine's channel had no room for.
  std::atomic<std::uint64_t> lost{0};
  std::uint64_t total() const {
    return overwritten.load(std::memory_order_relaxed) + lost.load(std::memory_order_relaxed);
  }
};

// Time codes the source skipped by polling too slowly, with its poll and capture rates.
struct RigwisePollNote {
  bool limited = false;
  float poll_hz = 0.0f;
  float capture_hz = 0.0f;
};

struct RigwiseWorkerSlot {
  std::mutex mu;
  std::condition_variable wake;
  std::optional<Body23Input> pending;
  RigwisePollNote poll;  // set by the dispatch, taken by the worker with the frame
  bool stop = false;
};

struct RigwiseActorEntry {
  std::shared_ptr<RigwiseActorState> state;
  std::shared_ptr<RigwiseWorkerSlot> slot;
  std::shared_ptr<PreviewBuffer> preview;
  std::shared_ptr<RigwiseLossCounts> dropped;
  std::uint32_t human = 0;
  bool enabled = true;  // frames of its human are routed to it
};

// One self-retargeted actor of the scene, as the runtime lists them.
struct RigwiseSceneActor {
  std::string name;
  core::RigwiseActor rigwise;
  std::string finger_model;
  std::optional<std::uint32_t> left_glove;
  std::optional<std::uint32_t> right_glove;
  float finger_gain = 1.0f;
  float thumb_gain = 1.0f;
  std::uint32_t id = 0;
  bool enabled = true;  // switched off, the actor is listed but costs nothing
};

// What tests and the status read of one actor (copied under its lock).
struct RigwiseActorView {
  SolvePhase phase = SolvePhase::Waiting;
  std::string message;
  std::optional<std::string> character_error;
  std::uint64_t solved_frames = 0;
  std::uint64_t failed_frames = 0;
  std::uint64_t dropped_frames = 0;  // sequence gaps the solve saw
  std::uint64_t slot_dropped = 0;    // frames overwritten in the slot
  std::uint64_t lost_frames = 0;     // frames lost before the dispatch or for want of room at the engine
  std::uint64_t settings_revision = 0;
  std::size_t input_rate = 0;   // frames in the last second
  std::size_t output_rate = 0;  // poses in the last second
  std::optional<double> last_input_time;
  std::uint64_t frames_taken = 0;  // by the worker, since the actor was created
  std::optional<double> uniform_scale;
  std::uint32_t human = 0;
  bool loading = false;
  bool has_character = false;
  bool has_solve_state = false;
  bool contact_blending = false;
  rig::Controls controls;
};

// Contact blending after a new solver output, under the actor's lock: prop blending, the partner
// and the corrections, new contact offsets (settings applied again when they change), the
// published record. The body shift to add to every output joint (centimetres), zero when it
// stopped early.
ContactVec rigwise_contact_step(RigwiseActorState& a, ContactTable& table, const Body23Input& frame);

// ---- The hub -----------------------------------------------------------------------------------

// The size-fit jobs of a hub's actors (size_fit_jobs.cpp).
struct SizeFitJobTable;
std::shared_ptr<SizeFitJobTable> size_fit_job_table_new();

class RigwiseHub : public std::enable_shared_from_this<RigwiseHub> {
 public:
  RigwiseHub(core::events::EventSender frames, std::filesystem::path rigwise_dir, std::filesystem::path models_dir);
  // Stops every worker; the uniform prop scale goes back to 1.
  ~RigwiseHub();
  RigwiseHub(const RigwiseHub&) = delete;
  RigwiseHub& operator=(const RigwiseHub&) = delete;

  void apply_scene(const std::vector<RigwiseSceneActor>& actors);
  void apply_lab(bool contact_blending, bool uniform_size);
  // The humans the actors follow, ascending, without repeats.
  std::vector<std::uint32_t> source_humans();
  std::shared_ptr<CharacterModel> character(std::uint32_t actor);
  std::optional<RigwiseActorView> actor_view(std::uint32_t actor);
  std::vector<std::uint32_t> actor_ids();
  // Starts preparation of the actor's character again (not while one runs).
  base::Status<std::string> prepare_mesh(std::uint32_t actor);
  // The preview mesh of the actor's character, built on the first call and kept with it.
  base::Result<std::shared_ptr<const DisplayMesh>, std::string> display_mesh(std::uint32_t actor);

  // Size fits: a job on a thread of its own over the actor's last `seconds` (5..30) of input;
  // with `apply` the automatic poll hands its recommendation back once it has finished.
  base::Status<std::string> size_fit_start(std::uint32_t actor, double seconds, bool apply);
  std::optional<SizeFitStatus> size_fit_status(std::uint32_t actor);
  void size_fit_cancel(std::uint32_t actor);
  // The new sourceScale of an automatic fit that finished since the last poll; starts one when
  // autoSize is on and the character, performer or calibration changed.
  std::optional<double> size_fit_auto_poll(std::uint32_t actor);
  // The actor's record (none when the hub has no such actor).
  std::shared_ptr<RigwiseActorState> actor_state(std::uint32_t actor);

  // For tests: holds the actor's lock (as a long solve would), and whether its slot holds a frame.
  std::unique_lock<std::mutex> hold_actor_for_tests(std::uint32_t actor);
  bool slot_pending_for_tests(std::uint32_t actor);
  // Frames the dispatch overwrote in the actor's slot before its worker took them (no actor lock).
  std::uint64_t slot_dropped(std::uint32_t actor);

  // One glove frame for every actor fed by that glove (hand 1 left, 2 right).
  void push_glove_frame(std::uint32_t performer, std::uint8_t hand, const core::GloveValues& channels,
                        base::MonoTime received);
  // The finger model fitted to the actor's character (empty source: the built-in model) and its
  // file name; writes no file.
  base::Result<FingerModelText, std::string> save_finger_model(std::uint32_t actor, std::string_view source_name);
  // Every actor's status, ascending by actor id.
  std::vector<RigwiseActorStatus> status();
  // The actor's solved joints as the worker left them, then its finger bones; none without a
  // pose yet or without such an actor.
  std::optional<std::vector<float>> bones(std::uint32_t actor);
  GloveRouting& gloves() { return *gloves_; }

  base::MonoTime epoch() const { return epoch_; }
  const std::filesystem::path& rigwise_dir() const { return rigwise_dir_; }
  const std::filesystem::path& models_dir() const { return models_dir_; }
  // Text of a thread the hub could not start (shown by every actor), or empty.
  void set_start_error(std::string text);

  // ---- used by the dispatch, the workers and the jobs ----
  // Hands the frame to every actor that follows its human; `lost` frames of that human went
  // missing before it and count against each of them.
  void route_frame(const InputFrame& frame, std::uint64_t sequence, std::uint64_t lost = 0);
  struct Internals;
  Internals& internals() { return *in_; }

 private:
  std::unique_ptr<Internals> in_;
  std::shared_ptr<GloveRouting> gloves_;
  std::shared_ptr<SizeFitJobTable> size_fits_;
  base::MonoTime epoch_;
  std::filesystem::path rigwise_dir_;
  std::filesystem::path models_dir_;
};

struct RigwiseDispatch {
  sources::chingmu::RigwiseSender input;
  std::shared_ptr<RigwiseHub> hub;
};

// Creates the hub, its input channel (256 frames) and thread "rigwise-dispatch". A thread that
// cannot start leaves a hub whose actors show why.
RigwiseDispatch rigwise_dispatch_spawn(core::events::EventSender frames, const std::filesystem::path& rigwise_dir,
                                       const std::filesystem::path& models_dir);

// The self-retarget threads still running (dispatch, workers, loads, mesh jobs, size fits), for
// tests.
std::size_t rigwise_threads_alive();
// Starts a detached self-retarget thread (counted above) whose body never lets an exception out.
base::Status<std::string> rigwise_thread_spawn(std::string name, std::function<void()> body);
// For tests: every self-retarget thread start fails while set.
void rigwise_fail_thread_starts_for_tests(bool fail);

namespace hub_text {
inline constexpr std::string_view kLog = "plimo::rigwise";
inline constexpr std::string_view kDispatchThread = "dispatch thread: ";
inline constexpr std::string_view kWorkerThread = "worker thread: ";
inline constexpr std::string_view kWorkerPrefix = "rigwise-act";  // 11 bytes, then the actor id
inline constexpr std::string_view kNoActor = "그런 Rigwise 액터가 없어요";
inline constexpr std::string_view kNoCharacter = "액터에 불러온 캐릭터가 없어요";
inline constexpr std::string_view kMeshRunning = "메시를 이미 준비하고 있어요";
inline constexpr std::string_view kSubjectHead = "ChingMu 사람";  // then the human id
inline constexpr std::string_view kSubjectTail = "번, 자체 리타겟";
inline constexpr std::string_view kNotFinite = "solved values missing or not finite";
inline constexpr std::string_view kNotUnit = "solved rotation is not a unit quaternion";
// Log lines about an actor's lost and rejected frames, at most one of each a second.
inline constexpr double kLossLogPeriod = 1.0;
inline constexpr std::string_view kActorHead = "Rigwise 액터 ";
inline constexpr std::string_view kLostHead = ": 프레임 ";
inline constexpr std::string_view kLostTail = "개를 놓쳤어요 (모두 ";
inline constexpr std::string_view kRejectedTail = "개를 받아들이지 못했어요: ";
inline constexpr std::string_view kPollHint = "chingmu.fps(";
inline constexpr std::string_view kPollHintMiddle = ")를 캡처 속도(약 ";
inline constexpr std::string_view kPollHintTail = " Hz)보다 높게 설정해 주세요";
}  // namespace hub_text

}  // namespace plimo::rigwise
