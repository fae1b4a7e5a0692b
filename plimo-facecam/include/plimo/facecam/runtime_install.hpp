#pragma once
// The face-tracking runtime's download and installation: a signed manifest names the archive,
// the archive is streamed to "facecam-runtime-<version>.zip.part" (kept and resumed after a
// broken transfer), checked against the manifest's SHA-256, unpacked in process into
// "facecam.staging", renamed to "facecam.next" and swapped in as "facecam" when nothing uses
// the installed runtime. One worker thread, "plimo-facecam-runtime", at a time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plimo/base/clock.hpp"
#include "plimo/base/result.hpp"
#include "plimo/base/thread.hpp"
#include "plimo/facecam/archive.hpp"

namespace plimo::facecam {

inline constexpr std::string_view kRuntimeLogTarget = "plimo::facecam_runtime";

// ---- Progress ----------------------------------------------------------------------------------

struct RuntimeStatus {
  std::string phase = "missing";  // "missing", "downloading", "ready", "error"
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::optional<std::string> error;
  // After a failed download: whole seconds until the next attempt (rounded up).
  std::optional<std::uint64_t> retry_in;
  friend bool operator==(const RuntimeStatus&, const RuntimeStatus&) = default;
};

// The process-wide record, copied under its lock.
RuntimeStatus runtime_status();
// What the user interface shows: the record, "error" naming the model file while a model that
// failed to load is still in place, or "ready" with nothing else while no download runs and a
// ready runtime is present.
RuntimeStatus runtime_status_report();
// One sentence for the user about a runtime that is not ready: not installed, downloading (with
// the megabytes so far), failed (with the reason and when it tries again) or a broken model.
std::string runtime_status_text(const RuntimeStatus& status);
// None while a runtime is found and no model of it is marked broken; otherwise the sentence
// above for what holds it up.
std::optional<std::string> runtime_unusable_text();
// Back to the start value, no model marked broken (tests).
void runtime_status_reset();

// A model of the runtime that the inference library refused to load, or the inference library
// that did not load: the runtime counts as not ready while that file is in place unchanged, so a
// new download replaces it.
enum class BrokenFile { Model, Library };
void runtime_mark_broken(const std::filesystem::path& file, const std::string& reason,
                         BrokenFile kind = BrokenFile::Model);
// "얼굴 추적 모델 파일이 손상됐어요: <file name> (<reason>)" ("얼굴 추적 라이브러리 파일이 …" for
// the library) while the marked file is unchanged.
std::optional<std::string> runtime_broken_text();

// ---- Installed runtime -------------------------------------------------------------------------

// A runtime folder is found, and it is not the data folder's "facecam" or that one's
// "version.txt" holds a version of at least 2.
bool runtime_ready(const std::filesystem::path& data_dir);

// The installed runtime cannot be swapped while the inference library is loaded (it stays
// loaded until the process ends) or a capture runs one of its programs.
bool runtime_busy();

// Moves a waiting "facecam.next" into place as "facecam" unless the runtime is busy; the old
// one is removed afterwards. Failures are logged and leave the folders for a later call.
void runtime_install(const std::filesystem::path& data_dir);
void runtime_install(const std::filesystem::path& data_dir, bool may_swap);
// A checked runtime waits in "facecam.next" for the installed one to be free (a restart).
bool runtime_next_waiting(const std::filesystem::path& data_dir);

// ---- Download ----------------------------------------------------------------------------------

// Where the runtime comes from: the manifest's address (the archive must lie on the same
// server) and the minisign public key its signature ("<manifest address>.minisig") is checked
// with.
struct RuntimeSource {
  std::string manifest_url;
  std::string public_key;
};
extern const char* const kDefaultManifestUrl;
extern const char* const kDefaultPublicKey;
RuntimeSource default_runtime_source();

struct TextAnswer {
  std::uint16_t status = 0;
  std::string body;
};

// The head of a streamed answer: its status and, for a partial answer, the offset its first
// byte belongs at.
struct StreamHead {
  std::uint16_t status = 0;
  std::optional<std::uint64_t> range_start;
};

// The web requests the worker makes; the program's HTTPS client serves them (same-origin
// redirects only).
class RuntimeTransport {
 public:
  virtual ~RuntimeTransport() = default;
  // A small document (manifest, signature): the answer or the client's error text.
  virtual base::Result<TextAnswer, std::string> get_text(const std::string& url, std::uint32_t timeout_seconds) = 0;
  // Streams `url` from byte `offset` on (a Range request when offset > 0): `head` once the
  // answer's head is in, then `body` for each piece; either returning false ends the transfer.
  // The error text when the transfer failed or was ended.
  virtual base::Status<std::string> stream(const std::string& url, std::uint64_t offset,
                                           const std::function<bool(const StreamHead&)>& head,
                                           const std::function<bool(std::string_view)>& body,
                                           std::uint32_t timeout_seconds) = 0;
};

struct DownloadOptions {
  RuntimeSource source;
  UnpackLimits limits;
  // An archive larger than this is refused whatever the manifest says.
  std::uint64_t max_archive_bytes = 1ull << 30;
  // Whether the installed runtime may be swapped now (runtime_busy by default).
  std::function<bool()> may_swap;
  // A worker whose download fails tries again after `retry_first`, each pause twice the last up
  // to `retry_max`, until it succeeds or runtime_download_stop_retrying; zero: one attempt.
  std::chrono::seconds retry_first{60};
  std::chrono::seconds retry_max{30 * 60};
  // Paces the pauses between attempts; must outlive the worker.
  base::Clock* clock = &base::system_clock();
  // Starts the worker thread (base::NamedThread::spawn by default; tests make it fail).
  std::function<base::Result<base::NamedThread, std::string>(std::string name, std::function<void()> body)> spawn;
};

// The worker's body: fetches, checks, unpacks and installs into the parent of `facecam_dir`,
// then sets the final phase.
void runtime_download(const std::filesystem::path& facecam_dir, RuntimeTransport& transport,
                      const DownloadOptions& options);

// Switches to "downloading" and starts the worker unless one is under way; a thread the system
// refuses ends in "error". A worker waiting to try again is left to its pause, unless the
// source changed: then it tries at once from the new one. Returns whether a worker was started.
bool runtime_start_download(const std::filesystem::path& facecam_dir, std::shared_ptr<RuntimeTransport> transport,
                            DownloadOptions options);

// A worker waiting to try again ends instead (the failure stays on display); one downloading
// finishes its attempt and then ends whatever its outcome.
void runtime_download_stop_retrying();

// Joins the download workers that have finished (which does not wait); one still under way is
// left running, so a download never holds up the end of the program. Returns how many are left.
std::size_t runtime_download_reap();

// The name of the archive file in the data folder.
std::string runtime_part_name(std::uint32_t version);
// Whether name is exactly one runtime_part_name gives (of any version); transfers of other
// versions go, a user's look-alike never.
bool is_runtime_part_name(std::string_view name);

// The SHA-256 of a regular file in lower-case hexadecimal, read in pieces (never whole).
base::Result<std::string, std::string> runtime_file_sha256(const std::filesystem::path& file);

}  // namespace plimo::facecam
