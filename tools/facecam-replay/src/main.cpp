// facecam-replay: the webcam face tracker over a video file, one JSON line per frame.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/base/json_write.hpp"
#include "plimo/base/text_escape.hpp"
#include "plimo/facecam/capture.hpp"
#include "plimo/facecam/identity_store.hpp"
#include "plimo/facecam/ort.hpp"
#include "plimo/facecam/refine.hpp"
#include "plimo/facecam/tracker.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = plimo::base::json;
using namespace plimo::facecam;

struct Args {
  std::string video;
  fs::path models;
  fs::path ort;
  fs::path people;
  fs::path refine;
  std::size_t batch = 0;
  unsigned threads = 0;          // threads inside one model run; 0: the runtime's default
  std::uint64_t max_frames = 0;  // 0: all
};

// Status 2 marks a wrong command line, while fail gives 1 for errors met during the work.
int usage(const std::string& why) {
  std::cerr << "facecam-replay: " << why
            << "\nusage: facecam-replay VIDEO --models DIR [--ort LIB] [--people FILE] [--refine FILE] [--batch N] "
               "[--threads N] [--max-frames N]\n";
  return 2;
}

int fail(const std::string& why) {
  std::cerr << "Error: " << plimo::base::escape_controls(why) << "\n";
  return 1;
}

// The whole text must be a decimal number: "12x" leaves a rest and is refused, as are an empty
// text, a minus sign and a value too large for 64 bits.
bool parse_count(std::string_view s, std::uint64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Reads exactly n bytes; false at the end of the stream (a partial frame is dropped).
bool read_exact(int fd, std::uint8_t* buf, std::size_t n) {
  // A pipe may hand over fewer bytes than asked for, so the reads are added up until the frame is
  // full. A signal only repeats the read.
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

void write_face(json::Writer& w, const FaceTrackOutput& o) {
  w.begin_object();
  w.key("track_id");
  w.u64(o.track_id);
  w.key("slot");
  if (o.slot) {
    w.u64(*o.slot);
  } else {
    w.null();
  }
  w.key("held");
  w.boolean(o.held);
  w.key("score");
  w.f32(o.score);
  auto list = [&](std::string_view key, std::span<const float> v) {
    w.key(key);
    w.begin_array();
    for (float x : v) w.f32(x);
    w.end_array();
  };
  list("bbox", o.bbox);
  list("rotation", o.rotation);
  w.key("yaw");
  w.f32(o.yaw);
  w.key("pitch");
  w.f32(o.pitch);
  w.key("roll");
  w.f32(o.roll);
  list("blendshapes", o.blendshapes);
  list("raw", o.raw);
  w.end_object();
}

// Loads the models, the known people and the refine model before the capture starts, so a bad path
// fails before any output. An error in a later frame returns 1 after the lines of the earlier
// frames have been written.
int run(const Args& a) {
  auto ctx = OrtContext::create(a.ort);
  if (!ctx) return fail(ctx.error());
  (*ctx)->set_intra_op_threads(a.threads);
  OrtSession sessions[4];
  // The order must match the arguments of tracker_new below, where the sessions are passed by
  // position.
  const char* files[4] = {"yunet.onnx", "face_landmarks_detector.onnx", "face_blendshapes.onnx", "sface.onnx"};
  for (int i = 0; i < 4; ++i) {
    auto s = (*ctx)->session_build(a.models / files[i]);
    if (!s) return fail(s.error());
    sessions[i] = std::move(*s);
  }
  FaceTracker t =
      tracker_new(std::move(sessions[0]), std::move(sessions[1]), std::move(sessions[2]), std::move(sessions[3]));
  t.mesh.batch = a.batch;
  if (!a.people.empty()) {
    auto store = identity_store_read_file(a.people);
    if (!store) return fail(store.error());
    for (const auto& p : store->people) {
      IdentityTrack tr;
      tr.id = p.id;
      tr.name = p.name;
      tr.slot = p.slot;
      tr.gallery = p.gallery;
      // Far before time 0 of the first frame, so a stored person does not look recently seen.
      tr.last_seen = -1e9;
      t.tracks.push_back(std::move(tr));
      // Keeps new ids above the stored ones: with people 3 and 7 on file, the next track gets at
      // least 8.
      if (p.id >= t.next_track_id) t.next_track_id = p.id + 1;
    }
  }
  if (!a.refine.empty()) {
    auto m = refine_model_read(a.refine);
    if (!m) return fail(m.error());
    t.refine = std::move(*m);
  }
  CaptureRequest req;
  // ffmpeg gets the file by its full path.
  req.input = fs::absolute(a.video).string();
  auto cap = capture_start(req);
  if (!cap) return fail(cap.error());
  const std::size_t w = cap->width;
  const std::size_t h = cap->height;
  const double fps = cap->fps > 0 ? cap->fps : 30.0;
  // Three bytes per pixel without row padding, so a 640 by 480 frame takes 921600 bytes. The read
  // loop relies on this size to stay in step with the stream.
  std::vector<std::uint8_t> frame(w * h * 3);
  std::string line;
  for (std::uint64_t i = 0; a.max_frames == 0 || i < a.max_frames; ++i) {
    if (!read_exact(cap->output().get(), frame.data(), frame.size())) break;
    // Time comes from the frame number and not from a clock, so the speed of the machine does not
    // change it: frame 45 at 30 fps is 1.5 s.
    const double now = static_cast<double>(i) / fps;
    auto out = facecam_tracker_step(t, FrameView{frame.data(), w, h}, now);
    if (!out) return fail(out.error());
    // The buffer is reused for each frame, so it must be emptied before a new writer fills it.
    line.clear();
    json::Writer jw(line);
    jw.begin_object();
    jw.key("frame");
    jw.u64(i);
    jw.key("time");
    jw.f64(now);
    jw.key("faces");
    jw.begin_array();
    for (const auto& o : *out) write_face(jw, o);
    jw.end_array();
    jw.end_object();
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

// ONNX Runtime keeps a few allocations until the process ends (its environment is never
// released by design); sanitizer builds must not report them as this tool's leaks.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

int main(int argc, char** argv) {
  Args a;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Moves i onto the value, so the main loop does not read it again as an option or a video. The
    // next argument is taken as it is, even if it starts with two dashes.
    auto value = [&](std::string_view& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string_view v;
    if (arg == "--models" || arg == "--ort" || arg == "--people" || arg == "--refine") {
      if (!value(v)) return usage(std::string(arg) + " needs a value");
      (arg == "--models" ? a.models : arg == "--ort" ? a.ort : arg == "--people" ? a.people : a.refine) = fs::path(v);
    } else if (arg == "--batch" || arg == "--max-frames" || arg == "--threads") {
      std::uint64_t n = 0;
      // parse_count runs only once a value was found, and the upper bound of 256 applies to
      // --threads alone.
      if (!value(v) || !parse_count(v, n) || (arg == "--threads" && n > 256)) {
        return usage(std::string(arg) + " needs a count");
      }
      if (arg == "--batch") {
        a.batch = static_cast<std::size_t>(n);
      } else if (arg == "--threads") {
        a.threads = static_cast<unsigned>(n);
      } else {
        a.max_frames = n;
      }
    } else if (arg.starts_with("--")) {
      return usage("unknown option " + std::string(arg));
    } else if (a.video.empty()) {
      a.video = std::string(arg);
    } else {
      return usage("more than one video");
    }
  }
  if (a.video.empty()) return usage("no video");
  if (a.models.empty()) return usage("no --models folder");
  // The default library lies beside the models folder: /data/models leads to
  // /data/ort/libonnxruntime.so.1. A trailing slash counts as an empty last part, so /data/models/
  // leads to /data/models/ort instead.
  if (a.ort.empty()) a.ort = a.models.parent_path() / "ort" / "libonnxruntime.so.1";
  try {
    return run(a);
  } catch (const std::exception& e) {
    // Exceptions, such as a failed allocation or a file system error, end with the same message
    // form and status 1 as the errors run reports itself.
    return fail(e.what());
  }
}
