/*
 * Runs the face models and does the geometry between frame pixels and model inputs. facecam_detect
 * turns a frame into boxes and facecam_mesh_run turns regions into landmarks, both in frame
 * pixels; such landmarks suit facecam_blendshapes_run and, through mesh_five_points,
 * facecam_embed. Each model object holds an input buffer that is reused and a running time total,
 * so one object must not serve two calls at once. Errors come back as text, with the model's name
 * in front when it has one.
 */
#include "plimo/facecam/models.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "plimo/facecam/crop_pool.hpp"

namespace plimo::facecam {

namespace {

constexpr float kTemplateMeanX = 56.02616f;
constexpr float kTemplateMeanY = 71.90078f;
// The sum of the squares of the ten kTemplate coordinates. It must be recomputed whenever a
// template point changes, or the fitted scale is wrong.
constexpr float kTemplateNorm = 2702.0474f;
// Five reference points in the 112 by 112 crop with their mean already subtracted. Their order
// must match the points that mesh_five_points returns.
constexpr float kTemplate[5][2] = {{-17.73156f, -20.20448f},
                                   {17.505638f, -20.39938f},
                                   {-0.0009613037f, -0.16417694f},
                                   {-14.47686f, 20.464722f},
                                   {14.703735f, 20.303322f}};

bool all_finite(std::span<const float> v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

// Runs the session and adds the time it took to `ms`.
base::Result<OrtOutputs, std::string> timed_run(OrtSession& s, std::span<float> data,
                                                std::span<const std::int64_t> shape, double& ms) {
  const auto t0 = std::chrono::steady_clock::now();
  auto out = s.run(data, shape);
  // Added before the result is looked at, so failed runs count as well.
  ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return out;
}

std::string short_output(std::string_view name, std::size_t have, std::size_t need) {
  return "model output " + std::string(name) + " holds " + std::to_string(have) + " values, " + std::to_string(need) +
         " needed";
}

// A failure of a model's run or of its outputs names the model file first.
std::string in_model(const OrtSession& s, std::string error) {
  if (s.model_name().empty()) return error;
  return s.model_name() + ": " + error;
}

}  // namespace

float detection_overlap(const FaceDetection& a, const FaceDetection& b) {
  // The clamp to zero keeps boxes that do not touch from giving a negative side. Two 10 by 10
  // boxes shifted by 5 in x share 50 of 150, an overlap of one third.
  const float iw = std::max(0.0f, std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x));
  const float ih = std::max(0.0f, std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y));
  const float inter = iw * ih;
  const float denom = a.width * a.height + b.width * b.height - inter;
  // Written as a negation so that NaN also ends here, together with two boxes without area.
  if (!(denom > 0)) return 0;
  return inter / denom;
}

std::vector<FaceDetection> suppress_detections(std::vector<FaceDetection> all, float threshold) {
  std::stable_sort(all.begin(), all.end(), [](const FaceDetection& a, const FaceDetection& b) {
    // Total order, highest first: NaN scores never get here (dropped while decoding).
    return a.score > b.score;
  });
  std::vector<FaceDetection> kept;
  for (const auto& d : all) {
    bool keep = true;
    for (const auto& k : kept) {
      // An overlap equal to the threshold already drops the box. Only kept boxes are compared, so
      // a box that overlaps nothing but a dropped one stays.
      if (!(detection_overlap(d, k) < threshold)) {
        keep = false;
        break;
      }
    }
    if (keep) kept.push_back(d);
  }
  return kept;
}

base::Status<std::string> yunet_decode(std::span<const float> cls, std::span<const float> obj,
                                       std::span<const float> bbox, std::span<const float> kps, int stride,
                                       std::size_t input_size, float scale, float threshold,
                                       std::vector<FaceDetection>& out) {
  const std::string suffix = "_" + std::to_string(stride);
  // The length of cls sets the number of cells, and the other outputs must hold at least 1, 4 and
  // 10 values for each.
  const std::size_t n = cls.size();
  if (obj.size() < n) return base::unexpected(short_output("obj" + suffix, obj.size(), n));
  if (bbox.size() / 4 < n) return base::unexpected(short_output("bbox" + suffix, bbox.size(), n * 4));
  if (kps.size() / 10 < n) return base::unexpected(short_output("kps" + suffix, kps.size(), n * 10));
  // The cells lie row by row: stride 8 on a 640 input gives 80 columns, so cell 165 is row 2,
  // column 5. An input smaller than the stride has no columns and returns early, before the
  // divisions by cols.
  const std::size_t cols = stride > 0 ? input_size / static_cast<std::size_t>(stride) : 0;
  if (cols == 0) return base::Ok{};
  const float st = static_cast<float>(stride);
  for (std::size_t j = 0; j < n; ++j) {
    // The geometric mean of the two values, so both must be high: 0.9 and 0.4 give 0.6. Clamping
    // first keeps the score within 0 to 1.
    const float score = std::sqrt(std::clamp(cls[j], 0.0f, 1.0f) * std::clamp(obj[j], 0.0f, 1.0f));
    // NaN scores fail this test as well.
    if (!(score >= threshold)) continue;
    const float row = static_cast<float>(j / cols);
    const float col = static_cast<float>(j % cols);
    const float* b = bbox.data() + 4 * j;
    const float w = std::exp(b[2]) * st;
    const float h = std::exp(b[3]) * st;
    FaceDetection d;
    // The offsets are in cells from the cell's corner and give the box centre. Column 5, offset
    // 0.5 and stride 8 put it at 44; a width of 8 puts the left edge at 40, which is 80 in the
    // frame at scale 0.5.
    d.x = ((col + b[0]) * st - w / 2) / scale;
    d.y = ((row + b[1]) * st - h / 2) / scale;
    d.width = w / scale;
    d.height = h / scale;
    const float* k = kps.data() + 10 * j;
    for (int p = 0; p < 5; ++p) {
      d.points[static_cast<std::size_t>(2 * p)] = (col + k[2 * p]) * st / scale;
      d.points[static_cast<std::size_t>(2 * p + 1)] = (row + k[2 * p + 1]) * st / scale;
    }
    d.score = score;
    // A box or point that is not finite would poison every region made from it.
    if (!std::isfinite(d.x) || !std::isfinite(d.y) || !std::isfinite(d.width) || !std::isfinite(d.height) ||
        !all_finite(d.points)) {
      continue;
    }
    // Appends without clearing, so one list can collect all strides.
    out.push_back(d);
  }
  return base::Ok{};
}

base::Result<std::vector<FaceDetection>, std::string> facecam_detect(DetectorModel& m, const FrameView& frame) {
  const std::size_t s_px = m.input_size;
  if (frame.width == 0 || frame.height == 0 || s_px == 0) return std::vector<FaceDetection>{};
  const float sf = static_cast<float>(s_px);
  // The smaller ratio wins, so the whole frame fits without distortion: 1280 by 720 into 640 gives
  // 0.5 and fills 640 by 360.
  float scale = sf / static_cast<float>(frame.width);
  const float second = sf / static_cast<float>(frame.height);
  if (!std::isnan(second)) scale = std::min(scale, second);
  m.input.resize(s_px * s_px * 3);
  // Maps input pixels back to frame pixels, hence 1 / scale. There is no shift: the picture sits
  // in the top left corner, and dividing by scale is all that yunet_decode needs to get back.
  const std::array<float, 6> mat = {1 / scale, 0, 0, 0, 1 / scale, 0};
  // The zeros below a wide frame are two fifths of the input's bytes: written once for a frame
  // size, not again for every frame.
  const std::size_t zeros_from = warp_zero_rows_from(frame, mat, s_px, s_px);
  // The bands then write the rows above the kept zeros, which must cover every row this frame
  // has content in.
  const bool kept = m.zeros_buffer == m.input.data() && m.zeros_side == s_px && m.zeros_width == frame.width &&
                    m.zeros_height == frame.height && zeros_from <= m.zeros_from;
  m.zeros_buffer = nullptr;  // not whole again until the bands are written
  struct Bands {
    const FrameView* frame;
    std::array<float, 6> mat;
    std::size_t side;
    // How many rows the bands write, counted from the top: up to the kept zeros when they still
    // hold, otherwise the whole side.
    std::size_t rows;
    std::span<float> input;
  } bands{&frame, mat, s_px, kept ? m.zeros_from : s_px, m.input};
  constexpr std::size_t kBands = 16;
  // Captures nothing and gets its data through ctx, so the same function serves the pool and the
  // plain loop.
  auto band = [](void* ctx, std::size_t k) {
    const auto& b = *static_cast<Bands*>(ctx);
    // Rounded up so that 16 bands cover every row: 360 rows make bands of 23, and the last one is
    // cut to rows 345 to 359.
    const std::size_t rows = (b.rows + kBands - 1) / kBands;
    warp_affine_bilinear_rows(*b.frame, b.mat, b.side, b.side, b.input, Layout::Planar, 1.0f, true, k * rows,
                              std::min((k + 1) * rows, b.rows));
  };
  if (m.pool) {
    m.pool->run(kBands, band, &bands);
  } else {
    for (std::size_t k = 0; k < kBands; ++k) band(&bands, k);
  }
  // The record is renewed only after the bands have run. Rows between the new value and a larger
  // kept one were just rewritten, so everything from zeros_from down is zero.
  m.zeros_from = zeros_from;
  m.zeros_width = frame.width;
  m.zeros_height = frame.height;
  m.zeros_side = s_px;
  m.zeros_buffer = m.input.data();
  const std::int64_t shape[] = {1, 3, static_cast<std::int64_t>(s_px), static_cast<std::int64_t>(s_px)};
  auto out = timed_run(m.session, m.input, shape, m.run_ms);
  if (!out) return base::unexpected(in_model(m.session, std::move(out.error())));
  std::vector<FaceDetection> all;
  for (const int stride : {8, 16, 32}) {
    // Outputs are found by name, such as "cls_8", so their order in the model does not matter.
    const std::string suffix = "_" + std::to_string(stride);
    auto cls = ort_output_by_name(*out, "cls" + suffix);
    if (!cls) return base::unexpected(in_model(m.session, std::move(cls.error())));
    auto obj = ort_output_by_name(*out, "obj" + suffix);
    if (!obj) return base::unexpected(in_model(m.session, std::move(obj.error())));
    auto bbox = ort_output_by_name(*out, "bbox" + suffix);
    if (!bbox) return base::unexpected(in_model(m.session, std::move(bbox.error())));
    auto kps = ort_output_by_name(*out, "kps" + suffix);
    if (!kps) return base::unexpected(in_model(m.session, std::move(kps.error())));
    auto st = yunet_decode(*cls, *obj, *bbox, *kps, stride, s_px, scale, m.score_threshold, all);
    if (!st) return base::unexpected(in_model(m.session, std::move(st.error())));
  }
  return suppress_detections(std::move(all), m.nms_threshold);
}

namespace {

constexpr std::size_t kMeshSide = 256;
constexpr std::size_t kMeshSlot = kMeshSide * kMeshSide * 3;

base::Status<std::string> mesh_batch(MeshModel& m, const FrameView& frame, std::span<const Roi> rois, std::size_t batch,
                                     std::vector<FaceMesh>& results) {
  // batch is the size the model is run with and may exceed the number of regions, but must never
  // be smaller.
  m.input.resize(batch * kMeshSlot);
  // The buffer still holds crops from earlier runs, so the unused slots are cleared: with batch 4
  // and 3 regions, the fourth.
  std::fill(m.input.begin() + static_cast<std::ptrdiff_t>(rois.size() * kMeshSlot), m.input.end(), 0.0f);
  // Each crop writes only its own slice of the input.
  struct Crops {
    const FrameView* frame;
    std::span<const Roi> rois;
    float* input;
  } crops{&frame, rois, m.input.data()};
  auto crop = [](void* ctx, std::size_t i) {
    const auto& cs = *static_cast<Crops*>(ctx);
    const Roi& r = cs.rois[i];
    const float t = r.size / static_cast<float>(kMeshSide);
    const float c = std::cos(r.angle);
    const float s = std::sin(r.angle);
    // Turns and scales crop pixels into the frame so that crop point (128, 128) lands on the
    // region's centre. At angle 0, size 512 and cx 300, t is 2, and crop column 0 reads frame
    // column 44.
    const std::array<float, 6> mat = {c * t, -s * t, r.cx - (128 * c * t - 128 * s * t),
                                      s * t, c * t,  r.cy - (128 * s * t + 128 * c * t)};
    warp_affine_bilinear(*cs.frame, mat, kMeshSide, kMeshSide, std::span<float>(cs.input + i * kMeshSlot, kMeshSlot),
                         Layout::Interleaved, 1.0f / 255.0f, false);
  };
  if (m.pool) {
    m.pool->run(rois.size(), crop, &crops);
  } else {
    for (std::size_t i = 0; i < rois.size(); ++i) crop(&crops, i);
  }
  const std::int64_t shape[] = {static_cast<std::int64_t>(batch), 256, 256, 3};
  auto out = timed_run(m.session, std::span<float>(m.input.data(), batch * kMeshSlot), shape, m.run_ms);
  if (!out) return base::unexpected(std::move(out.error()));
  if (out->size() < 2) return base::unexpected(std::string("the face mesh model gives fewer than two outputs"));
  auto pts = out->floats(0);
  if (!pts) return base::unexpected(std::move(pts.error()));
  auto presence = out->floats(1);
  if (!presence) return base::unexpected(std::move(presence.error()));
  // Only the regions asked for need results; what the model gives for padded slots is not read.
  if (pts->size() / kMeshValues < rois.size()) {
    return base::unexpected(short_output(out->name(0), pts->size(), rois.size() * kMeshValues));
  }
  if (presence->size() < rois.size())
    return base::unexpected(short_output(out->name(1), presence->size(), rois.size()));
  for (std::size_t i = 0; i < rois.size(); ++i) {
    const Roi& r = rois[i];
    // Scale, cosine and sine must be the same as for the crop, because the landmarks return to the
    // frame by the same mapping. Depth has no centre to shift by and is only scaled.
    const float t = r.size / static_cast<float>(kMeshSide);
    const float c = std::cos(r.angle);
    const float s = std::sin(r.angle);
    FaceMesh mesh;
    mesh.points.resize(kMeshValues);
    const float* src = pts->data() + i * kMeshValues;
    for (std::size_t k = 0; k < kMeshPoints; ++k) {
      const float x = src[k * 3] - 128;
      const float y = src[k * 3 + 1] - 128;
      mesh.points[k * 3] = r.cx + t * (c * x - s * y);
      mesh.points[k * 3 + 1] = r.cy + t * (s * x + c * y);
      mesh.points[k * 3 + 2] = src[k * 3 + 2] * t;
    }
    // The model gives a raw value; the logistic function brings it into 0 to 1, with 0 becoming
    // 0.5.
    mesh.presence = 1.0f / (1.0f + std::exp(-(*presence)[i]));
    // Points that are not finite are no face: the tracker treats the frame as a miss.
    if (!std::isfinite(mesh.presence) || !all_finite(mesh.points)) {
      // The face is emptied but still added, so results keep one entry for each region, in the
      // same order.
      mesh.presence = 0;
      std::fill(mesh.points.begin(), mesh.points.end(), 0.0f);
    }
    results.push_back(std::move(mesh));
  }
  return base::Ok{};
}

}  // namespace

base::Result<std::vector<FaceMesh>, std::string> facecam_mesh_run(MeshModel& m, const FrameView& frame,
                                                                  std::span<const Roi> rois) {
  std::vector<FaceMesh> results;
  if (rois.empty()) return results;
  results.reserve(rois.size());
  // A batch of 0 means that the model takes any count, so all regions go in one run. With a fixed
  // batch of 2, five regions run as 2, 2 and 1 plus a cleared slot.
  const std::size_t chunk = m.batch == 0 ? rois.size() : m.batch;
  for (std::size_t at = 0; at < rois.size(); at += chunk) {
    const std::size_t n = std::min(chunk, rois.size() - at);
    auto st = mesh_batch(m, frame, rois.subspan(at, n), m.batch == 0 ? n : m.batch, results);
    // One failed chunk fails the whole call, and the meshes of earlier chunks are discarded.
    if (!st) return base::unexpected(in_model(m.session, std::move(st.error())));
  }
  return results;
}

base::Result<std::array<float, 52>, std::string> facecam_blendshapes_run(BlendshapeModel& m,
                                                                         std::span<const float> points) {
  if (points.size() < kMeshValues) {
    return base::unexpected("blendshapes need 478 landmarks, got " + std::to_string(points.size() / 3));
  }
  // Picks the landmarks this model wants, in its own order, and passes on x and y only.
  for (std::size_t i = 0; i < blendshape_landmark_subset.size(); ++i) {
    const auto k = static_cast<std::size_t>(blendshape_landmark_subset[i]);
    m.input[i * 2] = points[k * 3];
    m.input[i * 2 + 1] = points[k * 3 + 1];
  }
  // 146 landmarks with two values each; the subset and the model's input buffer must agree with
  // it.
  const std::int64_t shape[] = {1, 146, 2};
  auto out = timed_run(m.session, m.input, shape, m.run_ms);
  if (!out) return base::unexpected(in_model(m.session, std::move(out.error())));
  if (out->size() < 1) return base::unexpected(in_model(m.session, "the blendshape model gives no output"));
  auto v = out->floats(0);
  if (!v) return base::unexpected(in_model(m.session, std::move(v.error())));
  if (v->size() < 52) return base::unexpected(in_model(m.session, short_output(out->name(0), v->size(), 52)));
  std::array<float, 52> scores{};
  std::copy_n(v->data(), 52, scores.begin());
  return scores;
}

std::array<float, 10> mesh_five_points(std::span<const float> points) {
  std::array<float, 10> out{};
  const std::size_t n = points.size() / 3;
  // 362 is the highest landmark read without a further test, so 363 points are the least that
  // work. Fewer give ten zeros, not an error.
  if (n < 363) return out;
  auto at = [&](std::size_t k, int a) { return points[k * 3 + static_cast<std::size_t>(a)]; };
  for (int a = 0; a < 2; ++a) {
    // Meshes that reach landmarks 468 and 473 use them directly; smaller ones take the midpoint of
    // two landmarks instead.
    out[static_cast<std::size_t>(a)] = n > 468 ? at(468, a) : (at(33, a) + at(133, a)) / 2;
    out[static_cast<std::size_t>(2 + a)] = n > 473 ? at(473, a) : (at(362, a) + at(263, a)) / 2;
    out[static_cast<std::size_t>(4 + a)] = at(1, a);
    out[static_cast<std::size_t>(6 + a)] = at(61, a);
    out[static_cast<std::size_t>(8 + a)] = at(291, a);
  }
  return out;
}

// Fits the rotation, uniform scale and shift that take the template to the five points with the
// least squared error. The result maps crop pixels to frame pixels, as the warp expects.
std::array<float, 6> embed_alignment(const std::array<float, 10>& p) {
  float mx = 0;
  float my = 0;
  for (int i = 0; i < 5; ++i) {
    mx += p[static_cast<std::size_t>(2 * i)];
    my += p[static_cast<std::size_t>(2 * i + 1)];
  }
  mx /= 5;
  my /= 5;
  float c = 0;
  float s = 0;
  for (int i = 0; i < 5; ++i) {
    const float dx = p[static_cast<std::size_t>(2 * i)] - mx;
    const float dy = p[static_cast<std::size_t>(2 * i + 1)] - my;
    // c and s collect scale times cosine and scale times sine. Points that are the template
    // doubled give c = 2 and s = 0, two frame pixels for each crop pixel.
    c += kTemplate[i][0] * dx + kTemplate[i][1] * dy;
    s += kTemplate[i][0] * dy - kTemplate[i][1] * dx;
  }
  c /= kTemplateNorm;
  s /= kTemplateNorm;
  // The shift makes the template's mean land on the mean of the points. If all five points
  // coincide, c and s are 0 and every crop pixel reads that one spot.
  return {c, -s, mx - (kTemplateMeanX * c - kTemplateMeanY * s), s, c, my - (kTemplateMeanX * s + kTemplateMeanY * c)};
}

base::Result<std::vector<float>, std::string> facecam_embed(EmbedderModel& m, const FrameView& frame,
                                                            const std::array<float, 10>& five) {
  m.input.resize(112 * 112 * 3);
  warp_affine_bilinear(frame, embed_alignment(five), 112, 112, m.input, Layout::Planar, 1.0f, false);
  const std::int64_t shape[] = {1, 3, 112, 112};
  auto out = timed_run(m.session, m.input, shape, m.run_ms);
  if (!out) return base::unexpected(in_model(m.session, std::move(out.error())));
  if (out->size() < 1) return base::unexpected(in_model(m.session, "the embedder gives no output"));
  auto v = out->floats(0);
  if (!v) return base::unexpected(in_model(m.session, std::move(v.error())));
  std::vector<float> e(v->begin(), v->end());
  double sum = 0;
  for (float x : e) sum += static_cast<double>(x) * x;
  // Scales the vector to length 1, so {3, 4} becomes {0.6, 0.8} and a dot product of two
  // embeddings is their cosine similarity. The floor avoids a division by zero, and an all-zero
  // vector stays zero.
  const float norm = std::max(static_cast<float>(std::sqrt(sum)), 1e-9f);
  for (float& x : e) x /= norm;
  return e;
}

}  // namespace plimo::facecam
