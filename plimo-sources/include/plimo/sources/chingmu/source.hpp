#pragma once
// The in-process ChingMu source: one run connects to a ChingMu server through the SDK library and
// ticks at `fps` until stopped. Each tick polls the humans seen in the last 3 s plus one probe id
// and sends one Pose per human with a frame (arms blended towards the raw skeleton when
// Goldilocks is on), one Prop per wanted tracker, the Discovered lists once a second and its
// status. Raw 23-joint skeletons of selected humans go, unconverted, to the Rigwise input
// channel without waiting.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "plimo/base/channel.hpp"
#include "plimo/base/clock.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/sources/chingmu/human.hpp"
#include "plimo/sources/chingmu/sdk.hpp"
#include "plimo/sources/events.hpp"
#include "plimo/sources/supervise.hpp"

namespace plimo::sources::chingmu {

// ---- The Rigwise input channel -------------------------------------------------------------------

inline constexpr std::size_t kRigwiseJoints = 23;
// Room of the Rigwise input channel in the program, and of the cm-host child's private one.
inline constexpr std::size_t kRigwiseInputCapacity = 256;
inline constexpr std::size_t kCmHostRawCapacity = 1024;

// One raw skeleton frame of one human, exactly as the SDK gave it (millimetres, the SDK's axes),
// with what the source knows of the frames before it, so every frame lost on the way is counted.
struct RigwiseInputFrame {
  base::MonoTime received{};  // start of the tick that read it
  std::uint32_t human = 0;
  std::int32_t tc = 0;
  std::array<double, 3 * kRigwiseJoints> pos{};
  std::array<double, 4 * kRigwiseJoints> quat{};
  std::array<std::int32_t, kRigwiseJoints> det{};
  // The source's number of this SDK frame of the human, 1 up in every run, raised when the time
  // code changes; a read of the same frame again keeps it. A gap further on is a frame lost on the
  // way. 0: not numbered.
  std::uint64_t number = 0;
  // Time codes the SDK moved past between the source's read before this frame and this one: the
  // frames it never read.
  std::uint32_t skipped = 0;
  float poll_hz = 0.0f;     // the source's tick rate
  float capture_hz = 0.0f;  // the rate of the time codes as the source saw it; 0 until known
};

// A skipped frame is put down to the poll rate when the source does not tick at least this many
// times faster than the time codes advance (a tick at the capture rate, without catching up,
// misses frames whenever it runs late).
inline constexpr float kCmPollHeadroom = 1.5f;
// True when the frame's skipped time codes are the poll rate's doing.
inline bool rigwise_frame_poll_limited(const RigwiseInputFrame& f) {
  return f.skipped > 0 && f.capture_hz > 0.0f && f.poll_hz < kCmPollHeadroom * f.capture_hz;
}

// True when b is a's SDK frame read again: the same time code, joints and detection, compared
// by their bits, so a frame holding a NaN (never equal to itself) still counts as a repeat.
bool rigwise_frame_same_content(const RigwiseInputFrame& a, const RigwiseInputFrame& b);

// The last frame of every human, to tell an SDK frame read again from a new one.
class RigwiseRepeatFilter {
 public:
  // True when f is its human's last frame read again; otherwise f becomes that human's last.
  bool repeat(const RigwiseInputFrame& f);

 private:
  std::unordered_map<std::uint32_t, RigwiseInputFrame> last_;
};

using RigwiseSender = base::Sender<RigwiseInputFrame>;
using RigwiseReceiver = base::Receiver<RigwiseInputFrame>;

// A bounded channel of raw frames (senders only ever offer: a full channel drops the frame).
inline std::pair<RigwiseSender, RigwiseReceiver> rigwise_input_channel(std::size_t capacity = kRigwiseInputCapacity) {
  return base::channel_bounded<RigwiseInputFrame>(capacity);
}

// ---- A run -------------------------------------------------------------------------------------

// What the source thread hands every run (cloned per run).
struct ChingMuInputs {
  std::optional<RigwiseSender> raw_sender;
  std::vector<std::uint32_t> prop_ids;  // trackers the scene uses as props
  std::filesystem::path data_dir;       // bone maps live in its "boneMaps"
  std::vector<std::uint32_t> raw_humans;
};

// "MCAvatar@host:port" (cm_avatar) or "MCServer@host:port" (cm_tracker), host trimmed.
std::string chingmu_address(core::ChingMuServer server, std::string_view host, std::uint16_t port);

// 1 / clamp(fps, 1, 1000) seconds (a value that is not a number counts as 1).
base::Nanos chingmu_period(float fps);

inline constexpr std::chrono::milliseconds kCmSleepSlice{50};
inline constexpr std::chrono::milliseconds kCmGoldilocksReportPeriod{500};
inline constexpr std::uint32_t kCmMaxProbe = 63;
inline constexpr std::uint32_t kCmTrackerProbes = 16;
inline constexpr std::chrono::seconds kCmTrackerSeenFor{5};
// A time code further ahead than this, or behind, starts the count afresh (the server restarted):
// such a jump counts no skipped frames.
inline constexpr std::int64_t kCmMaxTimeCodeStep = 1000;
// The capture rate is measured over windows of about this length.
inline constexpr std::chrono::seconds kCmCaptureRateWindow{1};

// One run after the library was selected: start-up in the constructor (SDK start, addresses,
// Connecting, connect, callbacks), one tick per tick(), the unregistering in the destructor.
// chingmu_run drives it; tests and the benchmark call tick() themselves.
class ChingMuRun {
 public:
  ChingMuRun(SourceContext& ctx, const core::ChingMuSettings& settings, ChingMuInputs inputs, CmLoadCell& cell,
             const CmVrpnApi& api, base::Clock& clock);
  ~ChingMuRun();
  ChingMuRun(const ChingMuRun&) = delete;
  ChingMuRun& operator=(const ChingMuRun&) = delete;

  // One tick at clock.now(), without the wait that follows it.
  void tick();
  // Ticks until the stop flag is set, keeping the period (no catch-up after a late tick).
  void run();

  const ChingMuHumans& humans() const { return humans_; }
  const std::string& main_address() const { return main_text_; }
  bool registered() const { return registered_; }
  bool goldilocks_on() const { return goldilocks_on_; }

 private:
  struct RawKept {
    std::uint32_t id;
    CmRawSkeleton raw;
  };
  struct Label {
    std::uint32_t id;
    float left, right;
    GoldilocksSnapped snapped;
  };
  // The time codes read of one Rigwise human (same order as inputs_.raw_humans).
  struct RawTrack {
    std::optional<std::int32_t> last_tc;  // none after a failed read
    std::uint64_t number = 0;
    std::uint32_t skipped = 0;  // of the frame last read
    std::int32_t window_tc = 0;
    base::MonoTime window_start{};
    float capture_hz = 0.0f;
  };

  bool tick_body(base::MonoTime now);
  bool poll_human(std::uint32_t h, base::MonoTime now);
  void apply_hierarchy(ChingMuHuman& human, base::MonoTime now);
  void goldilocks_pass(base::MonoTime now);
  bool raw_read(std::uint32_t h);
  void props_step(base::MonoTime now);
  bool tracker_read(std::uint32_t id, std::array<double, 7>& c);
  void status_step(bool had_data, base::MonoTime now);
  void discovery_step(base::MonoTime now);
  bool connect(const char* address) const;
  bool register_callbacks() const;
  void unregister_callbacks() const;
  void send_pose(const vmc::HumanoidPose& pose, std::uint32_t id, base::MonoTime now);
  void track_time_code(RawTrack& track, std::int32_t tc, base::MonoTime now);
  ChingMuHuman& human(std::uint32_t h, base::MonoTime now);

  SourceContext& ctx_;
  core::ChingMuSettings settings_;
  ChingMuInputs inputs_;
  const CmVrpnApi& api_;
  base::Clock& clock_;

  std::string main_text_, skel_text_;
  std::string main_c_, skel_c_;  // what the library is given (empty for a text holding a NUL)
  bool skel_differs_ = false;
  base::Nanos period_{};
  std::filesystem::path bone_map_dir_;
  std::uint32_t probe_cap_ = 0;
  bool goldilocks_on_ = false;
  bool cross_raw_ = false;
  bool rigwise_on_ = false;

  base::MonoTime start_{};
  base::MonoTime next_deadline_{};
  std::uint32_t human_probe_ = 0;
  std::uint32_t tracker_probe_ = 0;
  std::uint32_t tracker_tick_ = 0;
  bool registered_ = false;
  bool connected_ = false;
  std::optional<base::MonoTime> last_data_;
  std::uint32_t failures_ = 0;
  base::MonoTime last_retry_{};
  base::MonoTime last_discovery_{};
  base::MonoTime last_goldilocks_report_{};

  ChingMuHumans humans_;
  std::unordered_map<std::uint32_t, base::MonoTime> raw_seen_;
  std::unordered_map<std::uint32_t, base::MonoTime> trackers_seen_;

  // The tick's copy of the hierarchy, kept while the hierarchy does not change.
  std::optional<CmHierarchySnapshot> hierarchy_;
  CmHierarchyStamp stamp_{};

  std::unique_ptr<CmFrameBuffers> frame_;  // retargeted reads
  std::unique_ptr<CmFrameBuffers> raw_;    // raw reads
  std::vector<std::uint32_t> poll_;
  std::vector<std::uint32_t> raw_candidates_;
  std::vector<RawTrack> raw_tracks_;
  float poll_hz_ = 0.0f;
  std::vector<RawKept> kept_;  // this tick's raw skeletons of the raw humans (cross raw)
  std::size_t kept_count_ = 0;
  std::vector<std::pair<std::uint32_t, const CmRawSkeleton*>> inputs_raw_;
  std::vector<const CmRawSkeleton*> others_;
  std::vector<Label> labels_;
  vmc::HumanoidPose scratch_;
};

// One run of the in-process source on the given load cell: picks the library (an Error status
// and an early return when that fails), then runs until the stop flag is set.
void chingmu_run(SourceContext& ctx, const core::ChingMuSettings& settings, const ChingMuInputs& inputs,
                 base::Clock& clock = base::system_clock(), CmLoadCell& cell = cm_process_cell());

// Starts "plimo-src-chingmu" (2 MiB stack) running chingmu_run under run_supervised, on the
// program's load cell. `clock` must outlive the thread.
SourceHandle spawn_chingmu_source(const core::ChingMuSettings& settings, ChingMuInputs inputs, EventSender events,
                                  base::Clock& clock = base::system_clock());

}  // namespace plimo::sources::chingmu
