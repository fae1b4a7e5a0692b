/*
 * Runs Python scripts that generate model files and reference answers, and turns the models into
 * sessions and trackers for tests. One function-local holder, shared by the whole program, makes
 * the folder on first use, and face_models() exposes its outcome. face_session(), face_tracker()
 * and oracle() dereference that folder's path, so a test must first see that face_models().dir has
 * a value. Frame draws pixels and writes them to disk, returning fields that can go into an
 * oracle() request.
 */
#include "face_models_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "facecam_test_support.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::facecamtest {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

fs::path tools() { return fs::path(PLIMO_SOURCE_DIR) / "plimo-facecam" / "tests" / "tools"; }

// The models' folder lives as long as the test program.
struct ModelsHolder {
  ModelsDir models;
  fs::path root;
  ~ModelsHolder() {
    if (!root.empty()) testsupport::remove_temp_dir(root);
  }
};

// The lambda also returns normally after a failure, so call_once counts the attempt as done: later
// callers get the same `why` and the script is not run again.
ModelsHolder& holder() {
  static ModelsHolder h;
  static std::once_flag once;
  std::call_once(once, [] {
    if (!ort_library()) {
      h.models.why = "tests/ort has no onnxruntime-node (run scripts/setup)";
      return;
    }
    // The root is stored before the script runs, so the destructor removes the folder even when
    // the script fails.
    h.root = testsupport::make_temp_dir();
    auto r = testsupport::run_program({kPython, (tools() / "make_face_models.py").string(), (h.root / "m").string()},
                                      h.root);
    if (r.status != 0) {
      h.models.why = "make_face_models.py failed: " + r.err;
      return;
    }
    // Set last: `dir` has a value only after the script ended with status 0.
    h.models.dir = h.root / "m";
  });
  return h;
}

}  // namespace

const ModelsDir& face_models() { return holder().models; }

// A failure is recorded with EXPECT and an empty session comes back, so the calling test keeps
// running. A variant adds one folder level: "short" with "yunet.onnx" opens
// <dir>/short/yunet.onnx.
facecam::OrtSession face_session(const std::string& file, const std::string& variant) {
  auto ctx = facecam::OrtContext::create(*ort_library());
  EXPECT_TRUE(ctx) << ctx.error();
  if (!ctx) return {};
  // One thread inside the runtime: its worker pool is uninstrumented code whose hand-overs
  // ThreadSanitizer cannot see, and the tiny models need no more.
  (*ctx)->set_intra_op_threads(1);
  fs::path dir = *face_models().dir;
  if (!variant.empty()) dir /= variant;
  auto s = (*ctx)->session_build(dir / file);
  EXPECT_TRUE(s) << s.error();
  if (!s) return {};
  return std::move(*s);
}

facecam::FaceTracker face_tracker(const std::string& detector_variant, const std::string& mesh_variant,
                                  const std::string& blend_variant) {
  auto t = facecam::tracker_new(face_session("yunet.onnx", detector_variant),
                                face_session("face_landmarks_detector.onnx", mesh_variant),
                                face_session("face_blendshapes.onnx", blend_variant), face_session("sface.onnx"));
  // An empty callback drops the tracker's diagnostic messages.
  t.diagnostics = [](const std::string&) {};
  return t;
}

// All requests go to one Python process as a single JSON array, and answers are matched to them by
// position. A wrong number of answers is recorded as a failure but still returned, so callers
// should check the size before indexing.
std::vector<json::Value> oracle(const std::vector<json::Value>& requests) {
  testsupport::TempDir tmp;
  std::string text;
  json::Writer w(text);
  w.begin_array();
  for (const auto& r : requests) w.value(r);
  w.end_array();
  const fs::path in = testsupport::write_file(tmp.path, "requests.json", text);
  const fs::path out = tmp.path / "answers.json";
  auto r = testsupport::run_program(
      {kPython, (tools() / "face_oracle.py").string(), face_models().dir->string(), in.string(), out.string()},
      tmp.path);
  EXPECT_EQ(r.status, 0) << r.err;
  auto parsed = json::parse(testsupport::slurp(out));
  EXPECT_TRUE(parsed) << "no answers";
  if (!parsed || !parsed->is_array()) return {};
  std::vector<json::Value> answers = std::move(*parsed->if_array());
  EXPECT_EQ(answers.size(), requests.size());
  return answers;
}

// The ranges are half-open: cx = 10 with side = 4 fills columns 8 to 11. At the left edge, cx = 1
// with side = 4 gives x0 = 0 and x1 = 3, so columns 0 to 2 remain. A square wholly outside the
// frame leaves a loop empty.
void Frame::square(float cx, float cy, float side, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  // Clamping at zero keeps the start non-negative, which the casts to size_t below rely on.
  const auto lo = [](float v) { return static_cast<long>(std::lround(std::max(v, 0.0f))); };
  const long x0 = lo(cx - side / 2);
  const long y0 = lo(cy - side / 2);
  const long x1 = std::min(static_cast<long>(width), static_cast<long>(std::lround(cx + side / 2)));
  const long y1 = std::min(static_cast<long>(height), static_cast<long>(std::lround(cy + side / 2)));
  for (long y = y0; y < y1; ++y) {
    for (long x = x0; x < x1; ++x) {
      std::uint8_t* p = rgb.data() + (static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 3;
      p[0] = r;
      p[1] = g;
      p[2] = b;
    }
  }
}

// The file holds bare pixels with no header, so a reader needs "w" and "h" from the object. The
// object carries only the path; the file must stay until the request has been answered.
json::Object Frame::write(const fs::path& path) const {
  testsupport::write_file(path.parent_path(), path.filename().string(),
                          std::string_view(reinterpret_cast<const char*>(rgb.data()), rgb.size()));
  json::Object o;
  o.insert_or_assign("frame", path.string());
  o.insert_or_assign("w", width);
  o.insert_or_assign("h", height);
  return o;
}

// Anything but an array gives an empty vector.
std::vector<float> floats_of(const json::Value& v) {
  std::vector<float> out;
  if (const auto* a = v.if_array()) {
    for (const auto& x : *a) out.push_back(static_cast<float>(x.as_f64()));
  }
  return out;
}

json::Value json_floats(std::span<const float> v) {
  json::Array a;
  for (float x : v) a.emplace_back(static_cast<double>(x));
  return json::Value(std::move(a));
}

}  // namespace plimo::facecamtest
