#pragma once
// The recording writer: one thread, "plimo-rec-writer", owns every track file of a take. The
// engine feeds it through a bounded channel; "plimo-rec-save" stops it, waits for it and hands
// the saved take to whoever asked for the stop.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "plimo/base/channel.hpp"
#include "plimo/base/result.hpp"
#include "plimo/base/thread.hpp"
#include "plimo/core/recording/ptk.hpp"
#include "plimo/core/recording/take_manifest.hpp"

namespace plimo::core {

inline constexpr std::size_t kRecWriterCapacity = 8192;
// Written frames the writer hands back to the sampler, which refills their buffers instead of
// allocating new ones. More than one sample's worth of tracks are rarely in flight.
inline constexpr std::size_t kRecRecycleCapacity = 64;
inline constexpr std::size_t kRecThreadStack = 2 * 1024 * 1024;
inline constexpr std::uint64_t kRecByteLimit = 0xFFFFFFFFull;
inline constexpr std::string_view kRecWriterThreadName = "plimo-rec-writer";
inline constexpr std::string_view kRecSaveThreadName = "plimo-rec-save";

// Create the track file of one actor.
struct RecOpenTrack {
  std::size_t track = 0;
  std::filesystem::path path;  // the final ".ptk" path
  PtkHeader header;
  std::optional<std::uint16_t> vmc_port;
  // The header lists every channel the actor could send; the finished take keeps only those the
  // frames say were received (body_seen, finger_seen, blendshape frames).
  bool narrow = false;
};

// One sampled frame of one track, laid out as a ptk record (lists of clear flags empty).
struct RecFrame {
  std::size_t track = 0;
  double time = 0.0;  // ms since the recording started
  std::uint8_t flags = 0;
  std::vector<float> body;
  std::vector<float> blendshapes;
  std::vector<float> fingers;
  std::vector<float> props;
  // For a narrowed track: bit i set when entry i of the header's bone (finger bone) list holds a
  // received value in this frame's body (finger) values.
  std::uint64_t body_seen = 0;
  std::uint64_t finger_seen = 0;
};

// Data a track's layout could not take (a prop added after the track opened): what it was and
// the stretches of the take in which it came in.
struct RecLeftOut {
  std::size_t track = 0;
  std::vector<std::string> names;
  std::vector<LostSpan> spans;
};

struct RecStop {
  double duration_ms = 0.0;
  std::vector<RecLeftOut> left_out = {};
};

using RecWriterMsg = std::variant<RecOpenTrack, RecFrame, RecStop>;

struct SavedTake {
  std::filesystem::path folder;
  std::vector<std::filesystem::path> files;  // finished track files, in track order
  std::vector<std::string> errors;           // in the order they occurred
  std::optional<std::filesystem::path> manifest;
  // Working files that keep frames a failed write or finish could not make into a take file.
  std::vector<std::filesystem::path> unfinished;
  // Frames of all tracks that never reached a file (also listed in errors and the manifest).
  std::uint64_t lost_frames = 0;
  // The names of the take's actors that got no file: no frame came for them while it ran.
  std::vector<std::string> without_file;

  // Nothing was recorded: no track file was finished.
  bool is_empty() const { return files.empty(); }
  // No frame reached any file and nothing failed: the take had no input.
  bool nothing_recorded() const { return files.empty() && unfinished.empty() && errors.empty(); }
  // Saved as recorded: something was written and nothing went wrong on the way.
  bool complete() const { return !files.empty() && errors.empty(); }
};

// What the stop of a take without a single frame says instead of reporting a saved take.
inline constexpr std::string_view kNothingRecorded =
    "녹화된 프레임이 없어서 저장한 테이크가 없어요. 액터에 입력이 들어오는지 확인해 주세요.";

// What the stop of a take that was saved with errors (frames lost, a track missing) says instead
// of reporting a saved take.
inline constexpr std::string_view kTakeSavedIncomplete = "녹화를 일부만 저장했어요. 빠진 것은 오류에 적혀 있어요.";

// The first error the writer recorded; later ones never replace it.
class FirstError {
 public:
  std::optional<std::string> get() const;
  void offer(const std::string& text);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
};

struct SessionWriter {
  // Declared first so that it is destroyed last: dropping the handle closes the channel before
  // the thread is joined, so the writer drains, saves and ends instead of waiting forever.
  base::NamedThread thread;
  // Filled by the writer thread when it returns; stays empty when it ended by a failure.
  std::shared_ptr<std::optional<SavedTake>> result;
  std::shared_ptr<FirstError> first_error;
  base::Sender<RecWriterMsg> sender;
  // Frames the writer is done with; empty (or not connected) means the sampler makes new ones.
  base::Receiver<RecFrame> recycled;
};

// "YYYY-MM-DDThh:mm:ssZ" of the current UTC time; 1970-01-01T00:00:00Z for a clock before it.
std::string utc_now_iso8601();
namespace detail {
std::string utc_iso8601_at(std::time_t t);
}  // namespace detail

// Starts "plimo-rec-writer" for a take folder the caller created. Fails with a text beginning
// "spawn writer thread" when the thread cannot be created.
base::Result<SessionWriter, std::string> session_writer_spawn(const std::filesystem::path& folder,
                                                              const std::string& scene_name);

// The writer thread's body: runs until Stop or until every sender is gone, then writes every
// track's buffered frames out, removes compressed files a killed finish left in the folder,
// finishes the tracks and writes the manifest. byte_limit caps where a track's records may
// start. Each frame, once written, goes back through `recycle` when given and not full.
SavedTake session_writer_thread(base::Receiver<RecWriterMsg>& rx, const std::filesystem::path& folder,
                                const std::string& scene_name, std::uint64_t byte_limit, FirstError& first_error,
                                base::Sender<RecFrame>* recycle = nullptr);

// Waits for the writer thread (call only after Stop was sent) and returns its take.
SavedTake session_writer_join(SessionWriter&& writer);

// Logs "녹화 오류: <message>", keeps it as the first error if there is none yet, and appends
// it to the take's errors.
void session_record_error(const std::string& message, FirstError& first_error, std::vector<std::string>& errors);

struct RecSaveStart {
  SessionWriter writer;
  std::optional<base::OneshotSender<SavedTake>> reply;
  std::string take_name;
  double duration_ms = 0.0;
  std::vector<std::string> without_file;  // handed on to the saved take
  std::vector<RecLeftOut> left_out = {};
};

// Body of "plimo-rec-save": stop the writer, wait for it, log, reply.
void rec_save_thread_main(RecSaveStart start);
// Starts "plimo-rec-save". On failure the writer inside start is dropped, which still saves
// the take (with duration 0) once the writer has drained its queue.
base::Result<base::NamedThread, std::string> rec_save_spawn(RecSaveStart start);

}  // namespace plimo::core
