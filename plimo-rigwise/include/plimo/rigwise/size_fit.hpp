#pragma once
// The size fit: an actor's recent body-23 input re-solved offline at a series of source scales
// with only the basic CM retarget on, each scale scored by how far the solved limbs point away
// from the performer's, and the scale with the smallest median error recommended. A coarse grid
// around the hip-height ratio comes first, then up to ten refinement steps around its best point.
//
// The search runs on any replay (`size_fit_search`), so its arithmetic can be checked on
// synthetic error rows; `size_fit_analyze` is the search on trial solvers of the actor's rig.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "plimo/base/result.hpp"
#include "plimo/rig/calibration_input.hpp"
#include "plimo/rig/controls.hpp"
#include "plimo/rig/math.hpp"
#include "plimo/rig/setup.hpp"
#include "plimo/rigwise/actor_solve.hpp"

namespace plimo::rigwise {

inline constexpr std::size_t kSizeFitMinFrames = 120;
inline constexpr std::size_t kSizeFitSample = 400;
// Limb keys in table order, also the order of a measured frame's four values.
inline constexpr std::array<std::string_view, 4> kSizeFitLimbs = {"armL", "armR", "legL", "legR"};

using SizeFitLimbValues = std::array<std::optional<double>, 4>;

struct SizeFitCandidate {
  double physical = 0.0;
  double cm_units = 0.0;
  bool gate = false;
  std::string kind;  // "grid", "refine" or "current"
  std::optional<double> median;
  std::optional<double> p95;
  SizeFitLimbValues per_limb;
  std::uint64_t frames = 0;
};

struct LimbFit {
  std::optional<double> cm_units;
  std::optional<double> min_deg;
  std::optional<double> spread_deg;
  bool flat = false;
  bool edge = false;
};

struct SizeFitResult {
  double normalisation = 0.0;
  double source_hip_cm = 0.0;
  double target_hip_cm = 0.0;
  SizeFitCandidate best;
  SizeFitCandidate current;
  std::array<double, 2> band_cm{};
  bool edge = false;
  std::array<double, 2> range_cm{};
  std::array<LimbFit, 4> per_limb;
  std::vector<SizeFitCandidate> curve;
  std::uint64_t frames_total = 0;
  std::uint64_t frames_measured = 0;
  std::uint64_t rejected = 0;
  std::uint64_t solves = 0;
  std::vector<std::string> notes;
};

// Read by status requests while the job's thread works.
struct SizeFitProgress {
  std::atomic<std::uint64_t> completed{0};
  std::atomic<std::uint64_t> total{0};
};

// What a job copies from its actor; the analysis never changes it.
struct SizeFitJob {
  std::vector<Body23Input> frames;  // oldest first
  rig::Controls settings;           // sourceScale already the effective scale (the current one)
  std::shared_ptr<const rig::RigSetup> rig;
  rig::Body23Offsets calibration_pose{};
  double source_hip_cm = 0.0;
};

// ---- Arithmetic ---------------------------------------------------------------------------------

// One measured frame: the mean angle (degrees) of each limb's two segments, in limb order.
using SizeFitRow = std::array<double, 4>;

struct SizeFitStats {
  std::optional<double> median;
  std::optional<double> p95;  // linear between closest ranks
  SizeFitLimbValues per_limb;
  std::uint64_t frames = 0;
};
SizeFitStats size_fit_stats(std::span<const SizeFitRow> rows);

// Every index for up to 400 frames, else 400 evenly spread (rounded, repeats dropped).
std::vector<std::size_t> size_fit_sample_frames(std::size_t n);

struct BodyFrame {
  rig::Vec3 x{}, y{}, z{};
};
// x from the right to the left upper leg, y the spine made orthogonal to it, z = x × y.
std::optional<BodyFrame> size_fit_body_frame(const rig::Vec3& hips, const rig::Vec3& spine, const rig::Vec3& left_leg,
                                             const rig::Vec3& right_leg);
// Global rest positions from local offsets; a joint without a parent sits at the origin.
std::vector<rig::Vec3> size_fit_rest_positions(std::span<const rig::Vec3> offsets,
                                               std::span<const std::int32_t> parents);

// ---- The search ---------------------------------------------------------------------------------

struct SizeFitSearchInput {
  double normalisation = 1.0;  // n: target over source hip height
  double current = 1.0;        // c: the actor's effective scale
  double source_hip_cm = 0.0;
  double target_hip_cm = 0.0;
  std::uint64_t frames_total = 0;     // N
  std::uint64_t frames_measured = 0;  // M
};
// Replays the input at one scale: the measured rows, or the error that ends the analysis.
using SizeFitReplay = std::function<base::Result<std::vector<SizeFitRow>, std::string>(double scale)>;

// Grid, refinement, band, curve, per-limb fits and notes. `solves` and `rejected` stay 0 (the
// replay counts them). progress.total is estimated here; completed belongs to the replay.
base::Result<SizeFitResult, std::string> size_fit_search(const SizeFitSearchInput& in, const SizeFitReplay& replay,
                                                         SizeFitProgress& progress);

// The whole analysis of a job on trial solvers.
base::Result<SizeFitResult, std::string> size_fit_analyze(const SizeFitJob& job, const std::atomic<bool>& cancel,
                                                          SizeFitProgress& progress);

// ---- The automatic mode's judgement -------------------------------------------------------------

struct SizeFitApply {
  double physical = 0.0;
};
// Either the scale to apply or the note that says why not.
std::variant<SizeFitApply, std::string> size_fit_result_note(const SizeFitResult& result);

// "{:.N}": fixed decimals, as the notes write numbers.
std::string size_fit_fixed(double v, int decimals);

// How many recent seconds of input a size fit may analyse, both ends included.
inline constexpr double kSizeFitMinSeconds = 5.0;
inline constexpr double kSizeFitMaxSeconds = 30.0;
// Refuses seconds a request gives outside that range (the hub would quietly clamp them).
base::Status<std::string> size_fit_seconds_check(double seconds);

namespace size_fit_text {
inline constexpr std::string_view kSecondsRange = "seconds는 5에서 30 사이여야 해요.";
inline constexpr std::string_view kRangeNarrow =
    "분석할 크기 범위가 너무 좁아요 (캐릭터와 연기자의 키 비율을 확인하세요)";
inline constexpr std::string_view kSourceFrame = "연기자 캘리브레이션 자세에서 몸 기준 방향을 만들 수 없어요";
inline constexpr std::string_view kTargetFrame = "캐릭터 기본 자세에서 몸 기준 방향을 만들 수 없어요";
inline constexpr std::string_view kNoFiniteMedian = "어느 크기에서도 오차를 잴 수 있는 프레임이 없었어요";
inline constexpr std::string_view kCancelled = "최적 크기 분석을 취소했어요";
inline constexpr std::string_view kSolverNotBuilt = "시험용 솔버가 아직 만들어지지 않았어요";
inline constexpr std::string_view kNoMedianNote = "추천 크기에서 오차를 잴 수 없어서 자동으로 바꾸지 않았어요";
inline constexpr std::string_view kNoteOffline =
    "오프라인 재생 비교예요: 최근 입력을 CM 기본만 켠 채(골디락스·방향 보정·무릎 높이·메쉬 컨택트 제외) 크기별로 다시 "
    "풀어 원본과 뼈 방향을 비교했어요. 실제 동작 품질 판정은 아니에요.";
inline constexpr std::string_view kNoteLegsFlat =
    "다리는 크기에 거의 둔감해요 (선 자세에서는 발 기준 보정이 크기 차이를 흡수해요). 추천은 주로 팔로 정해졌어요.";
}  // namespace size_fit_text

}  // namespace plimo::rigwise
