#pragma once
// One actor's solve: the performer's skeleton calibrated from eight steady body-23 frames, the
// native solver built for the character and configured from the actor's effective settings, each
// newer frame solved on the shared scheduler, settings pushed into the running solver or a
// rebuild when they need one. Every call runs under the owning actor's lock.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/base/result.hpp"
#include "plimo/rig/calibration_input.hpp"
#include "plimo/rig/controls.hpp"
#include "plimo/rig/setup.hpp"
#include "plimo/rigwise/contact_mesh.hpp"
#include "plimo/rigwise/solver_binding.hpp"

namespace plimo::rigwise {

struct CharacterModel;

inline constexpr std::size_t kBody23Joints = 23;

// One raw body frame as a worker takes it: joints in the solver's body-23 order (0 Hips ...
// 22 Toe.R), positions in millimetres, time in seconds since the hub's epoch.
struct Body23Input {
  std::array<double, 92> rotations{};
  std::uint64_t sequence = 0;
  double time = 0.0;
  std::array<double, 69> positions{};
  std::int32_t time_code = 0;
  std::array<std::int32_t, 23> valid{};
};

enum class SolvePhase : std::uint8_t { Waiting = 0, Calibrating = 1, Streaming = 2, Invalid = 3 };
std::string_view solve_phase_name(SolvePhase p);  // "waiting", "calibrating", "streaming", "invalid"

enum class SolveOutcome : std::uint8_t { Nothing = 0, Calibrating = 1, Solved = 2, Invalid = 3 };

inline constexpr std::size_t kCalibrationFrames = 8;
inline constexpr double kCalibrationSpreadMm = 2.0;
inline constexpr double kRejectionShownFor = 1.0;  // seconds of frame time

struct RigwiseSolveState {
  std::optional<double> source_height_override;
  std::optional<rig::Body23Offsets> calibration_pose;
  std::optional<std::array<double, 4>> applied_knee;
  std::optional<Body23Input> last_input;
  std::optional<double> last_solved_time;
  std::vector<rig::Body23Offsets> calibration_frames;
  std::string message;
  rig::Controls settings;  // effective
  std::optional<rig::SourceSkeleton> source_rig;
  std::optional<std::string> build_error;
  std::shared_ptr<const rig::RigSetup> rig;
  std::shared_ptr<const ContactMesh> prepared_mesh;
  std::uint64_t settings_revision = 0;
  std::optional<SolverHandle> solver;
  std::uint64_t last_sequence = 0;
  std::uint64_t solved_frames = 0;
  std::uint64_t failed_frames = 0;
  std::uint64_t dropped_frames = 0;
  std::string rejection;              // why the last rejected frame was rejected
  std::optional<double> rejected_at;  // that frame's time
  double solve_time_ms = 0.0;
  bool meshes_installed = false;
  bool gap_pending = false;
  SolvePhase phase = SolvePhase::Waiting;
};

// What the effective settings take from the actor besides its controls.
struct EffectiveInputs {
  std::optional<double> uniform_scale;
  std::array<double, 12> contact_offsets{};  // left hand, right hand, left foot, right foot; x, y, z
  const CharacterModel* character = nullptr;
};

// The controls the solver runs with: mesh contact only with a ready mesh, sourceScale the clamped
// ratio of the (uniform or own) source scale to characterScale, the prop relations switched on,
// the contact offsets added to the limb effectors' offsets (clamped to -1..1).
rig::Controls rigwise_effective_settings(const EffectiveInputs& actor, const rig::Controls& controls);

// The check of effective settings: their sourceScale is already the ratio, so the rig builder's
// check (which divides by characterScale) sees the ratio times characterScale.
base::Status<std::string> rigwise_effective_check(const rig::Controls& effective);

base::Result<RigwiseSolveState, std::string> rigwise_actor_state_new(std::shared_ptr<const rig::RigSetup> rig,
                                                                     rig::Controls settings, std::uint64_t revision);

SolveOutcome rigwise_actor_solve_frame(RigwiseSolveState& s, const Body23Input& frame);
base::Result<SolverHandle, std::string> rigwise_solver_build(RigwiseSolveState& s);
base::Status<std::string> rigwise_solver_rebuild(RigwiseSolveState& s);
base::Status<std::string> rigwise_actor_apply_settings(RigwiseSolveState& s, rig::Controls settings,
                                                       std::uint64_t revision);
// Back to waiting: calibration, source rig, solver, last input and solved count go; so does the
// last sequence number, so a new human's frames (numbered from 1 again) are taken at once.
void rigwise_solver_drop(RigwiseSolveState& s);

namespace solve_text {
inline constexpr std::string_view kWaiting = "Waiting for complete body-23 frames";
inline constexpr std::string_view kCalibratingHead = "Recovering source skeleton (";
inline constexpr std::string_view kStreaming = "Receiving body-23 with independent IK";
// Instead of kStreaming while a frame was rejected within the last kRejectionShownFor seconds,
// followed by why.
inline constexpr std::string_view kRejecting = "프레임을 받아들이지 못하고 있어요: ";
inline constexpr std::string_view kNotCalibrated = "소스 스켈레톤을 아직 캘리브레이션하지 않았어요";
inline constexpr std::string_view kMeshNotReady = "접촉 메시가 아직 준비되지 않았어요";
inline constexpr std::string_view kStaleSettings = "더 새로운 설정이 이미 적용되어 있어요";
// Why a frame was refused whose tracked joint holds a value that cannot be a pose.
inline constexpr std::string_view kJointNotFinite = "추적된 관절에 숫자가 아니거나 무한한 값이 있어요";
inline constexpr std::string_view kJointBeyondReach = "추적된 관절이 캡처 공간에서 10 km 넘게 떨어져 있어요";
inline constexpr std::string_view kCalibrationSpread =
    "캘리브레이션 중에 연기자가 움직였어요. 가만히 선 자세로 다시 시도할게요";
}  // namespace solve_text

}  // namespace plimo::rigwise
