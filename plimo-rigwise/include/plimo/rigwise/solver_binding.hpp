#pragma once
// The Rigwise side of the native solver's C interface: one owned solver instance with the buffer
// its answers land in, the blocks packed from what the rig builder derives, every native status
// turned into one error kind, and the process-wide scheduler every actor submits its frames to.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plimo/base/result.hpp"
#include "plimo/rig/controls.hpp"
#include "plimo/rig/solver_skeleton.hpp"
#include "plimo/rigwise/contact_mesh.hpp"
#include "plimo_solver.h"

namespace plimo::rigwise {

enum class RigwiseErrorKind : std::uint32_t { InvalidInput = 0, NotConverged = 1, Busy = 2, SolverFailed = 3 };

struct RigwiseError {
  RigwiseErrorKind kind = RigwiseErrorKind::SolverFailed;
  std::uint32_t status = 0;  // the native status as returned
  bool operator==(const RigwiseError&) const = default;
};

// The error of a native status other than 0 (status 0 gives none).
std::optional<RigwiseError> rigwise_error_from_status(std::uint32_t status);
std::string rigwise_error_to_string(const RigwiseError& e);

using SolverStatusResult = base::Status<RigwiseError>;

// One native solver instance and the output buffer of its calls. Moved, never copied; used by
// one thread at a time (the holder of the owning actor's lock, or a trial's owner).
class SolverHandle {
 public:
  SolverHandle() = default;
  SolverHandle(SolverHandle&&) noexcept = default;
  SolverHandle& operator=(SolverHandle&&) noexcept = default;
  ~SolverHandle() = default;

  NativeSolver* instance() const { return instance_.get(); }
  // The last successful answer (zeros before the first).
  const SolverOutput& output() const { return *output_; }
  SolverOutput* output_buffer() { return output_.get(); }
  std::uint32_t joint_count() const { return joint_count_; }
  explicit operator bool() const { return instance_ != nullptr; }

 private:
  friend base::Result<SolverHandle, RigwiseError> rigwise_solver_create(const rig::SkeletonDescription& skeleton);
  struct Destroy {
    void operator()(NativeSolver* s) const { solver_destroy(s); }
  };
  std::unique_ptr<SolverOutput> output_;
  std::unique_ptr<NativeSolver, Destroy> instance_;  // destroyed before the buffer
  std::uint32_t joint_count_ = 0;
};

// ---- Blocks ------------------------------------------------------------------------------------

// Fails with InvalidInput when a list is longer than its area; nothing native is called then.
base::Result<SolverConfig, RigwiseError> solver_config_pack(const rig::SkeletonDescription& skeleton);
base::Result<SolverFrame, RigwiseError> solver_frame_pack(const rig::SolverTargets& targets, std::uint64_t frame_id);
HumanParams human_params_pack(const rig::HumanSolverParams& values, std::uint64_t frame_id);
// At most 25 joint limit records and 8 contact records; the counts are written as the targets have
// them (the native side refuses a model with more than 8 contacts).
IkModelBlock ik_model_block_build(const rig::EffectorTargets& spec, std::uint64_t sequence);

// ---- Calls -------------------------------------------------------------------------------------

base::Result<SolverHandle, RigwiseError> rigwise_solver_create(const rig::SkeletonDescription& skeleton);
SolverStatusResult rigwise_solver_reset_history(SolverHandle& h, const std::array<double, 6>& carried);
SolverStatusResult rigwise_solver_set_params(SolverHandle& h, double weight, double low, double high, double offset_cm);
SolverStatusResult rigwise_solver_set_mesh_contact(SolverHandle& h, bool on);
SolverStatusResult rigwise_solver_set_meshes(SolverHandle& h, const ContactMesh& mesh);
SolverStatusResult rigwise_solver_set_goldilocks(SolverHandle& h, const GoldilocksBlock& block);
SolverStatusResult rigwise_solver_set_input_filter(SolverHandle& h);
SolverStatusResult rigwise_solver_set_partner_distances(SolverHandle& h, double left, double right);
SolverStatusResult rigwise_solver_process_basic(SolverHandle& h, const SolverFrame& frame, const HumanParams& params);
SolverStatusResult rigwise_solver_process(SolverHandle& h, const SolverFrame& frame, const HumanParams& params,
                                          const IkModelBlock& model, const GoldilocksBlock& goldilocks);

// One complete process call: with an IK spec through the model entry (no goldilocks block),
// without one through the basic entry. The error's text on failure.
base::Status<std::string> rigwise_solver_frame_step(const rig::SolverTargets& targets,
                                                    const rig::HumanSolverParams& values,
                                                    const rig::EffectorTargets* spec, SolverHandle& h,
                                                    std::uint64_t frame_id);

// ---- Scheduler ---------------------------------------------------------------------------------

// min(processors, 5) workers (1 when none are reported), a queue of 64.
std::uint32_t native_scheduler_workers(std::uint32_t processors);
inline constexpr std::uint32_t kSchedulerQueue = 64;
inline constexpr double kFrameBudgetMs = 1000.0 / 120.0;

// The process-wide scheduler, started on the first call. A start that fails is not tried again:
// this and every later call give its text (shown in the actor's state; the process goes on).
base::Result<NativeScheduler*, std::string> native_scheduler();

struct SubmitFrame {
  std::uint64_t sequence = 0;
  const double* positions = nullptr;    // 69, mm
  const double* quaternions = nullptr;  // 92
  const std::int32_t* valid = nullptr;  // 23
  std::uint32_t frame_type = 0;
  double time = 0.0;
};
// Submits one frame of the handle and waits for it; the text of the scheduler's start failure
// or of the mapped error.
base::Status<std::string> rigwise_solver_submit(SolverHandle& h, const SubmitFrame& frame);

namespace binding_text {
inline constexpr std::string_view kInvalidInput = "솔버가 입력을 받아들이지 않았어요 (값이 범위를 벗어났어요)";
inline constexpr std::string_view kNotConverged = "솔버가 이 프레임의 해를 찾지 못했어요";
inline constexpr std::string_view kBusy = "솔버가 바빠서 이 프레임을 건너뛰었어요";
// "native solver failed (status {}); previous pose kept"
inline constexpr std::string_view kFailedHead = "native solver failed (status ";
inline constexpr std::string_view kFailedTail = "); previous pose kept";
inline constexpr std::string_view kSchedulerStart = "native scheduler could not start (status ";
}  // namespace binding_text

}  // namespace plimo::rigwise
