/*
 * Loads a small feed-forward network from JSON, builds its input from face landmarks and head
 * pose, and runs it to correct 52 blendshape values. The text is parsed into a plain file struct,
 * which refine_load checks and flattens into a model with work buffers sized for its widest layer;
 * evaluation indexes by those sizes without testing them again. The model path sits in one
 * process-wide state with a generation number. RefineReloader::poll compares that number with the
 * one it last handled to decide whether the file must be read again.
 */
#include "plimo/facecam/refine.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "plimo/base/json_record.hpp"
#include "plimo/platform/files.hpp"

namespace plimo::facecam {

namespace json = base::json;

namespace {

const auto kLayer =
    json::record<refine::Layer>("Layer", json::required("w", &refine::Layer::w), json::required("b", &refine::Layer::b),
                                json::required("act", &refine::Layer::act));
const auto kCheck = json::record<refine::Check>("Check", json::required("x", &refine::Check::x),
                                                json::required("y", &refine::Check::y));
const auto kModelFile = json::record<refine::ModelFile>(
    "ModelFile", json::required("feature_version", &refine::ModelFile::feature_version),
    json::required("in_mean", &refine::ModelFile::in_mean), json::required("in_std", &refine::ModelFile::in_std),
    json::required("layers", &refine::ModelFile::layers, json::list(kLayer)),
    json::field("info", &refine::ModelFile::info),
    json::field("check", &refine::ModelFile::check, json::optional(kCheck)));

// Subtracted from the normalized iris points in refine_features; the two references mirror each
// other in x.
constexpr Vec3f kIrisRefLeft{-3.1511455f, 2.6246181f, 3.4656630f};
constexpr Vec3f kIrisRefRight{3.1511455f, 2.6246181f, 3.4656630f};

// Evaluates the network on x into the model's work vectors; the result's first 52 values.
void evaluate(RefineModel& m, std::span<const float> x, std::array<float, 52>& out) {
  // The shortest of the three lengths bounds the loop, so a short x is not read past its end.
  const std::size_t n = std::min({x.size(), m.mean.size(), m.scale.size()});
  // Each layer reads z and writes y, then the pointers swap, so a run allocates nothing. The
  // buffers belong to the model, so two threads must not evaluate the same model at once.
  std::vector<float>* z = &m.work_a;
  std::vector<float>* y = &m.work_b;
  for (std::size_t i = 0; i < n; ++i) (*z)[i] = (x[i] - m.mean[i]) * m.scale[i];
  for (const auto& layer : m.layers) {
    const std::size_t rows = layer.bias.size();
    for (std::size_t r = 0; r < rows; ++r) {
      const float* w = layer.weights.data() + r * layer.width;
      float sum = layer.bias[r];
      for (std::size_t c = 0; c < layer.width; ++c) sum += w[c] * (*z)[c];
      // Written as a negated test so that a NaN sum also becomes 0, which sum <= 0 would let
      // through.
      if (layer.relu && !(sum > 0)) sum = 0;
      (*y)[r] = sum;
    }
    std::swap(z, y);
  }
  for (std::size_t k = 0; k < 52; ++k) {
    // The network gives corrections to the input blendshapes. They start at 438 because
    // refine_features first writes 136 * 3 = 408 landmark values and 10 * 3 = 30 iris values.
    const float base = 438 + k < x.size() ? x[438 + k] : 0.0f;
    // The argument order matters: std::max returns its first argument when the second is NaN, so a
    // NaN result ends as 0.
    out[k] = std::min(1.0f, std::max(0.0f, base + (*z)[k]));
  }
}

}  // namespace

base::Result<refine::ModelFile, json::ReadError> refine_model_from_json(std::string_view text) {
  return json::from_text(text, kModelFile);
}

base::Result<RefineModel, std::string> refine_load(const refine::ModelFile& file) {
  if (file.feature_version != 1) {
    return base::unexpected("학습 모델이 다른 버전용이에요 (모델 " + std::to_string(file.feature_version) +
                            ", 앱 1). 다시 학습해 주세요");
  }
  if (file.in_mean.size() != kRefineFeatures || file.in_std.size() != kRefineFeatures) {
    return base::unexpected(std::string("학습 모델의 입력 크기가 맞지 않아요"));
  }
  RefineModel m;
  // The input width the next layer must have, which is the row count of the layer before it. A
  // layer of 64 rows needs 64 weights in each row of its successor.
  std::size_t width = kRefineFeatures;
  std::size_t widest = kRefineFeatures;
  for (const auto& layer : file.layers) {
    if (layer.w.size() != layer.b.size()) return base::unexpected(std::string("학습 모델의 층 크기가 맞지 않아요"));
    RefineLayer out;
    out.width = width;
    // Any other activation name makes the layer linear.
    out.relu = layer.act == "relu";
    out.bias = layer.b;
    out.weights.reserve(layer.w.size() * width);
    for (const auto& row : layer.w) {
      if (row.size() != width) return base::unexpected(std::string("학습 모델의 층 크기가 맞지 않아요"));
      // Rows are laid end to end, so weight (r, c) is at r * width + c, the layout evaluate reads.
      out.weights.insert(out.weights.end(), row.begin(), row.end());
    }
    width = layer.w.size();
    widest = std::max(widest, width);
    m.layers.push_back(std::move(out));
  }
  if (width != 52) return base::unexpected(std::string("학습 모델의 출력이 52개가 아니에요"));
  m.mean = file.in_mean;
  m.scale.resize(kRefineFeatures);
  // Keeps the reciprocal so that evaluate multiplies. The floor avoids a division by zero and
  // limits the factor to about 1,000,000.
  for (std::size_t i = 0; i < kRefineFeatures; ++i) m.scale[i] = 1.0f / std::max(file.in_std[i], 0.000001f);
  m.info = file.info;
  // Either buffer may hold the input or the output of a layer because of the swapping, so both get
  // the widest size.
  m.work_a.assign(widest, 0.0f);
  m.work_b.assign(widest, 0.0f);
  if (file.check) {
    // The file can carry sample inputs with expected outputs. Running them here, after mean, scale
    // and the work buffers are set, rejects a model that computes something else than it did in
    // training.
    const std::size_t n = std::min(file.check->x.size(), file.check->y.size());
    for (std::size_t j = 0; j < n; ++j) {
      const auto& x = file.check->x[j];
      const auto& y = file.check->y[j];
      if (x.size() != kRefineFeatures || y.size() != 52) {
        return base::unexpected(std::string("학습 모델의 확인 값 크기가 맞지 않아요"));
      }
      std::array<float, 52> got{};
      evaluate(m, x, got);
      float worst = 0;
      for (std::size_t k = 0; k < 52; ++k) {
        const float d = std::fabs(got[k] - y[k]);
        if (!std::isnan(d)) worst = std::max(worst, d);
      }
      if (worst > 0.001f) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.4f", static_cast<double>(worst));
        return base::unexpected("학습 모델 계산이 학습 때와 달라요 (차이 " + std::string(buf) + ")");
      }
    }
  }
  return m;
}

base::Result<RefineModel, std::string> refine_model_read(const std::filesystem::path& path) {
  auto bytes = platform::read_regular_file(path, kRefineModelMaxBytes);
  if (!bytes) return base::unexpected(path.string() + ": " + bytes.error().message());
  auto file = refine_model_from_json(*bytes);
  if (!file) return base::unexpected("face_refine.json: " + file.error().text());
  return refine_load(*file);
}

std::vector<float> refine_features(std::span<const float> landmarks, const HeadPose& pose,
                                   std::span<const float, 52> blendshapes) {
  std::vector<float> out;
  out.reserve(kRefineFeatures);
  const std::size_t count = landmarks.size() / 3;
  // Flips y and z, so a landmark (1, 2, 3) becomes (1, -2, -3). The centroid and push must both
  // use flipped points, or their difference would be meaningless.
  auto observed = [&](std::size_t k) { return Vec3f{landmarks[k * 3], -landmarks[k * 3 + 1], -landmarks[k * 3 + 2]}; };
  Vec3f c_obs{};
  Vec3f c_can{};
  for (int k : pose_rigid_landmarks) {
    const auto i = static_cast<std::size_t>(k);
    const Vec3f p = i < count ? observed(i) : Vec3f{};
    const Vec3f c = *canonical_face_point(i);
    // Adding 1/32 of each point gives the centroid, provided pose_rigid_landmarks holds 32
    // indices.
    c_obs.x += p.x / 32;
    c_obs.y += p.y / 32;
    c_obs.z += p.z / 32;
    c_can.x += c.x / 32;
    c_can.y += c.y / 32;
    c_can.z += c.z / 32;
  }
  const float s = std::max(pose.scale, 0.000001f);
  const float ux = pose.rotation[0];
  const float uy = pose.rotation[1];
  const float uz = pose.rotation[2];
  const float qw = pose.rotation[3];
  // Removes the head pose from a point: centre it on the observed centroid, undo the rotation,
  // divide by the scale, move it to the canonical centroid. What is stored is the offset from ref,
  // so a point that matches its reference gives 0, 0, 0.
  auto push = [&](const Vec3f& p, const Vec3f& ref) {
    const float vx = p.x - c_obs.x;
    const float vy = p.y - c_obs.y;
    const float vz = p.z - c_obs.z;
    // t = 2 (v x u); v' = v + w t + t x u: v turned by the inverse of q.
    const float tx = 2 * (vy * uz - vz * uy);
    const float ty = 2 * (vz * ux - vx * uz);
    const float tz = 2 * (vx * uy - vy * ux);
    const float rx = vx + qw * tx + (ty * uz - tz * uy);
    const float ry = vy + qw * ty + (tz * ux - tx * uz);
    const float rz = vz + qw * tz + (tx * uy - ty * ux);
    out.push_back(rx / s + c_can.x - ref.x);
    out.push_back(ry / s + c_can.y - ref.y);
    out.push_back(rz / s + c_can.z - ref.z);
  };
  for (std::size_t i = 0; i < 136; ++i) {
    const auto k = static_cast<std::size_t>(blendshape_landmark_subset[i]);
    push(k < count ? observed(k) : Vec3f{}, *canonical_face_point(k));
  }
  // Points 468 to 472 are measured against the left reference, 473 to 477 against the right.
  // Landmark sets without them get zeros, which keeps the blendshapes below at index 438.
  for (std::size_t k = 468; k < 478; ++k) {
    if (k >= count) {
      out.insert(out.end(), {0.0f, 0.0f, 0.0f});
      continue;
    }
    push(observed(k), k < 473 ? kIrisRefLeft : kIrisRefRight);
  }
  for (float b : blendshapes) out.push_back(std::clamp(b, 0.0f, 1.0f));
  return out;
}

std::array<float, 52> refine_apply(RefineModel& model, std::span<const float> features) {
  std::array<float, 52> out{};
  evaluate(model, features, out);
  return out;
}

namespace {

// path_mutex guards path, time_known and time; generation_mutex guards copy, so readers of the
// copy need only that one.
struct PathState {
  std::mutex path_mutex;  // taken first; may take generation_mutex inside
  std::optional<std::filesystem::path> path;
  bool time_known = false;
  std::filesystem::file_time_type time{};
  std::mutex generation_mutex;
  RefinePathCopy copy;
};

PathState& path_state() {
  static auto* s = new PathState();  // lives for the whole process
  return *s;
}

// Compares part by part, so a//b and a/b count as the same path.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

void facecam_refine_set_path(const std::optional<std::filesystem::path>& path) {
  bool known = false;
  std::filesystem::file_time_type time{};
  if (path) {
    // An unreadable time is recorded as unknown, not reported. When the file appears later, known
    // turns true and the generation moves on.
    std::error_code ec;
    time = std::filesystem::last_write_time(*path, ec);
    known = !ec;
  }
  PathState& st = path_state();
  std::lock_guard lock(st.path_mutex);
  const bool same_path = path.has_value() == st.path.has_value() && (!path || same_components(*path, *st.path));
  const bool same_time = known == st.time_known && (!known || time == st.time);
  std::lock_guard gen(st.generation_mutex);
  // Generation 0 means nothing was set yet, so the first call counts as a change even when it
  // passes no path.
  if (same_path && same_time && st.copy.generation != 0) return;
  st.path = path;
  st.time_known = known;
  st.time = time;
  ++st.copy.generation;
  st.copy.path = path;
}

RefinePathCopy facecam_refine_path() {
  PathState& st = path_state();
  std::lock_guard gen(st.generation_mutex);
  return st.copy;
}

// Returns nothing while the generation is unchanged. Otherwise the Load holds a model, an error,
// or neither when no path is set or no regular file is there.
std::optional<RefineReloader::Load> RefineReloader::poll(double now) {
  if (first_ || now - last_check_ >= 2.0) {
    last_check_ = now;
    // Setting the path to itself reads the file time again; a new time raises the generation,
    // which the check below notices.
    facecam_refine_set_path(facecam_refine_path().path);
  }
  const RefinePathCopy current = facecam_refine_path();
  if (!first_ && current.generation == loaded_generation_) return std::nullopt;
  first_ = false;
  // Noted before the file is read, so a bad file is reported once and not read again until its
  // time or the path changes.
  loaded_generation_ = current.generation;
  Load load;
  if (!current.path) return load;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*current.path, ec)) return load;
  auto model = refine_model_read(*current.path);
  if (model) {
    load.model = std::move(*model);
  } else {
    load.error = std::move(model.error());
  }
  return load;
}

}  // namespace plimo::facecam
