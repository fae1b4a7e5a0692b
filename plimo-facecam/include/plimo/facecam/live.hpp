#pragma once
// The live face-tracking run and the process-wide face-camera state through which the rest of
// the program meets it: the status the user interface and the local API read, the registration
// requests the run answers between frames and the gains the application
// publishes. Calibration samples (calibration_feed.hpp) and preview pictures (preview.hpp) are
// offered by the run through their own parts.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/base/channel.hpp"
#include "plimo/base/clock.hpp"
#include "plimo/base/result.hpp"
#include "plimo/facecam/arkit.hpp"
#include "plimo/facecam/identity_store.hpp"
#include "plimo/facecam/reader.hpp"
#include "plimo/facecam/tracker.hpp"

namespace plimo::facecam {

inline constexpr std::string_view kLiveLogTarget = "plimo_facecam::live";
// Output slots of the tracker, and so the most registered persons.
inline constexpr std::uint64_t kFacecamSlots = 16;
// How long a registration request waits for the running tracker.
inline constexpr std::chrono::seconds kIdentityAnswerWait{3};

// ---- Status ------------------------------------------------------------------------------------

struct FacecamPerson {
  std::uint32_t track_id = 0;
  std::optional<std::string> person_id;  // "p" and the id for a registered person
  std::string name;                      // "Track <id>" for an anonymous face
  std::optional<std::uint64_t> slot;
  bool tracked = false;
  bool registered = false;
  std::optional<Box> bbox;
  friend bool operator==(const FacecamPerson&, const FacecamPerson&) = default;
};

struct FacecamStatus {
  bool running = false;
  std::optional<std::string> error;
  std::string source;
  std::string provider;
  double fps = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t max_people = 0;
  std::vector<FacecamPerson> people;
  std::array<double, 4> stage_ms{};
  bool refine = false;
  std::optional<std::string> refine_error;
  friend bool operator==(const FacecamStatus&, const FacecamStatus&) = default;
};

// A copy of the status. While no tracker runs it says so (running false, fps 0) and lists the
// registered persons of the store, by slot, none of them tracked.
FacecamStatus facecam_status_snapshot();
// The rows of a frame: every identity with an output in it or a name, by slot (rows without one
// last), then by id.
std::vector<FacecamPerson> facecam_status_rows(const FaceTracker& t, std::span<const FaceTrackOutput> outputs);
// Replaces or edits the status under its lock (the webcam source and the run).
void facecam_status_update(const std::function<void(FacecamStatus&)>& edit);

// ---- Registration ------------------------------------------------------------------------------

enum class IdentityRequestKind : std::uint8_t { Register, Update, Unregister };

struct IdentityRequest {
  IdentityRequestKind kind = IdentityRequestKind::Register;
  std::string name;
  std::uint64_t slot = 0;
  std::uint32_t track_id = 0;  // Register
  std::string person_id;       // Update, Unregister
};

// Registers, updates or unregisters a person. While a tracker runs the request goes to it and
// waits for its answer (3 s at most: "tracker did not answer"); a request whose caller stopped
// waiting is never carried out. Otherwise the store file is edited directly, one edit at a
// time.
base::Status<std::string> facecam_identity_command(IdentityRequest request);

// The registered-faces store and its slot limit, used while no tracker runs.
void facecam_identity_store_set_path(const std::optional<std::filesystem::path>& path, std::uint64_t slot_limit);

// The store file as it is, without its rules checked: a missing file is the empty store.
base::Result<IdentityStore, std::string> identity_store_load_or_empty(const std::filesystem::path& path);

// ---- Settings the run reads live -----------------------------------------------------------------

// Per-blendshape gains in arkit_names order; none: every gain is 1.
void facecam_gains_set(const std::optional<ArkitGains>& gains);
std::optional<ArkitGains> facecam_gains();

// ---- The run ---------------------------------------------------------------------------------------

struct LiveConfig {
  std::string camera;
  std::string file;          // wins over camera when not empty
  std::uint32_t height = 0;  // 0: automatic (cameras)
  std::uint8_t preview = 0;
};

struct LiveCallbacks {
  std::function<bool()> should_stop;
  // After every processed frame.
  std::function<void()> on_started;
  // A registered person's face: its slot and 52 values in arkit_names order, gains applied and
  // limited to 0..1.
  std::function<void(std::uint64_t slot, const std::array<float, 52>& values)> on_face;
};

// What a run may be given instead of its defaults (tests and benchmarks).
struct LiveOptions {
  // The runtime folder; none: runtime_dir().
  std::optional<std::filesystem::path> runtime;
  // Threads inside one model run for a context this run creates (0: 4).
  unsigned intra_op_threads = 0;
  // After each frame's faces were handed on: the frame's capture instant, that instant, and the
  // milliseconds the frame spent in model runs (benchmarks).
  std::function<void(base::MonoTime captured_at, base::MonoTime handed_on, double model_ms)> on_frame_timing;
};

// Runs the camera or file until should_stop (success) or a failure (its text, with causes).
// Blocks for the whole run. should_stop is also asked before each model is built and before the
// input opens, so a stop waits for one model's build at most.
base::Status<std::string> facecam_live_run(const LiveConfig& config, const std::filesystem::path& store_path,
                                           const std::string& input, const LiveCallbacks& callbacks,
                                           const LiveOptions& options = {});

// The flag the webcam source sets around a run: while it is set registration requests go to the
// run.
void facecam_tracker_running_set(bool running);
bool facecam_tracker_running();
// Drops every waiting registration request unanswered (before a new run starts).
void facecam_identity_requests_drop();

}  // namespace plimo::facecam
