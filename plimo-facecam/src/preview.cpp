/*
 * Draws face landmarks onto RGB frames in place, shrinks and JPEG-encodes the result, and keeps
 * the latest picture for a polling reader. Each facecam_preview_take call stores its time;
 * PreviewMaker::step does its work only while that time is under a second old, then draws in the
 * chosen mode, scales, encodes and swaps the picture in. Request time, mode and picture have
 * separate mutexes, so reading a picture does not wait for drawing. Since step draws into the
 * caller's own pixels, anything that needs the unmarked frame must use it before that call.
 */
#include "plimo/facecam/preview.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

namespace plimo::facecam {
namespace {

// Landmark indices in drawing order: each neighbouring pair becomes one line. A closed outline
// therefore repeats its first index at the end, as 10 does here.
constexpr std::uint16_t kContourJaw[] = {10,  338, 297, 332, 284, 251, 389, 356, 454, 323, 361, 288, 397,
                                         365, 379, 378, 400, 377, 152, 148, 176, 149, 150, 136, 172, 58,
                                         132, 93,  234, 127, 162, 21,  54,  103, 67,  109, 10};
constexpr std::uint16_t kContourLipsOuter[] = {61,  146, 91,  181, 84, 17, 314, 405, 321, 375, 291,
                                               409, 270, 269, 267, 0,  37, 39,  40,  185, 61};
constexpr std::uint16_t kContourLipsInner[] = {78,  95,  88,  178, 87, 14, 317, 402, 318, 324, 308,
                                               415, 310, 311, 312, 13, 82, 81,  80,  191, 78};
constexpr std::uint16_t kContourEyeRight[] = {33,  7,   163, 144, 145, 153, 154, 155, 133,
                                              173, 157, 158, 159, 160, 161, 246, 33};
constexpr std::uint16_t kContourEyeLeft[] = {263, 249, 390, 373, 374, 380, 381, 382, 362,
                                             398, 384, 385, 386, 387, 388, 466, 263};
constexpr std::uint16_t kContourBrowRight[] = {70, 63, 105, 66, 107, 55, 65, 52, 53, 46, 70};
constexpr std::uint16_t kContourBrowLeft[] = {336, 296, 334, 293, 300, 276, 283, 282, 295, 285, 336};
// An open line: the last index differs from the first, so the ends are not joined.
constexpr std::uint16_t kContourNoseBridge[] = {168, 6, 197, 195, 5, 4, 1, 19, 94, 2};
constexpr std::uint16_t kContourNostrils[] = {98, 97, 2, 326, 327};
// These indices lie above 468, so a face with only 468 landmarks gets no iris lines: landmark_xy
// returns nothing for them.
constexpr std::uint16_t kContourIrisRight[] = {469, 470, 471, 472, 469};
constexpr std::uint16_t kContourIrisLeft[] = {474, 475, 476, 477, 474};

constexpr std::size_t kDotLandmarkEnd = 466;  // dots on 0, 2, ..., 466
constexpr std::size_t kFaceLandmarks = 478;
constexpr float kMaxPreviewWidth = 960.0f;

// Does no bounds check: callers must clip x and y to the frame first.
void put(RgbImage& f, std::size_t x, std::size_t y, const Rgb& c) {
  std::uint8_t* p = f.pixels.data() + (y * f.width + x) * 3;
  p[0] = c[0];
  p[1] = c[1];
  p[2] = c[2];
}

// x1 and y1 are exclusive, and both must already be within the frame.
void fill_rect(RgbImage& f, std::size_t x0, std::size_t y0, std::size_t x1, std::size_t y1, const Rgb& c) {
  for (std::size_t y = y0; y < y1; ++y) {
    for (std::size_t x = x0; x < x1; ++x) put(f, x, y, c);
  }
}

std::optional<std::array<float, 2>> landmark_xy(const FaceTrackOutput& face, std::size_t k) {
  // Three floats per landmark, of which x and y are read. Landmark 477 needs index 1432, so a
  // shorter list yields nothing rather than a read past its end.
  if (k * 3 + 1 >= face.landmarks.size()) return std::nullopt;
  const float x = face.landmarks[k * 3];
  const float y = face.landmarks[k * 3 + 1];
  if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
  return std::array<float, 2>{x, y};
}

// A square of `thick` pixels whose top-left is (px - offset, py - offset), clipped.
void stamp(RgbImage& f, double px, double py, int thick, int offset, const Rgb& c) {
  // Clipping happens in double, before the casts to size_t, because converting a negative value to
  // unsigned is undefined. With px 0, offset 1 and thick 2 the span -1..1 becomes 0..1, one
  // column.
  const double x0 = std::max(px - offset, 0.0);
  const double y0 = std::max(py - offset, 0.0);
  const double x1 = std::min(px - offset + thick, static_cast<double>(f.width));
  const double y1 = std::min(py - offset + thick, static_cast<double>(f.height));
  // A square wholly outside the frame ends up with its bounds crossed, and x1 or y1 may still be
  // negative here.
  if (x0 >= x1 || y0 >= y1) return;
  fill_rect(f, static_cast<std::size_t>(x0), static_cast<std::size_t>(y0), static_cast<std::size_t>(x1),
            static_cast<std::size_t>(y1), c);
}

// The steps w of 0..u whose point may touch the frame along one axis (a conservative range, so
// a far-off landmark never costs a step per pixel of its distance).
void clip_steps(float a, float d, double u, double limit, double& lo, double& hi) {
  // Slack in pixels for rounding and for the stamp's thickness and offset, so no visible step is
  // cut.
  const double margin = 4;
  // No movement along this axis, so either all steps qualify or none do; hi = -1 leaves the
  // caller's loop empty.
  if (d == 0) {
    if (a < -margin || a > limit + margin) hi = -1;
    return;
  }
  // Solves a + d * w / u for the two frame edges. With a = -96, d = u = 200 and limit 640, w0 is
  // 92 and w1 is 740, so a range of 0..200 shrinks to 92..200.
  const double w0 = (-margin - a) * u / d;
  const double w1 = (limit + margin - a) * u / d;
  // A negative d swaps which edge is crossed first, hence the min and max. Keeping the tighter of
  // old and new bounds intersects the ranges of both axes.
  lo = std::max(lo, std::floor(std::min(w0, w1)));
  hi = std::min(hi, std::ceil(std::max(w0, w1)));
}

// std::round, inline: on the baseline instruction set it is a library call per step of a line.
float round_half_away(float v) {
  // The negated comparison also catches NaN, and the bound keeps the int32 cast below in range.
  if (!(std::fabs(v) < 8388608.0f)) return v;  // integral already, or not finite
  const float t = static_cast<float>(static_cast<std::int32_t>(v));
  const float d = v - t;  // exact
  // 2.5 gives 3 and -2.5 gives -3. Comparing the exact remainder avoids adding 0.5 to v, which
  // would round a value just below 0.5 up to 1. copysign keeps the sign of a negative zero.
  return std::copysign(d >= 0.5f ? t + 1 : d <= -0.5f ? t - 1 : t, v);
}

void draw_line(RgbImage& f, std::array<float, 2> a, std::array<float, 2> b, int thick, int offset, const Rgb& c) {
  const float dx = b[0] - a[0];
  const float dy = b[1] - a[1];
  if (!std::isfinite(dx) || !std::isfinite(dy)) return;  // ends a whole float range apart
  // One step per pixel of the longer axis leaves no gaps: dx 3.5 and dy 2 give 4 steps, hence 5
  // stamps. The minimum of 1 prevents a division by zero when both ends coincide.
  const double steps = std::max(std::ceil(static_cast<double>(std::max(std::fabs(dx), std::fabs(dy)))), 1.0);
  double lo = 0;
  double hi = steps;
  clip_steps(a[0], dx, steps, static_cast<double>(f.width), lo, hi);
  clip_steps(a[1], dy, steps, static_cast<double>(f.height), lo, hi);
  const auto u = static_cast<float>(steps);
  // Past 2^53 adding one no longer moves on: take the next representable step instead.
  for (double wd = std::max(lo, 0.0); wd <= hi;
       wd = wd + 1 > wd ? wd + 1 : std::nextafter(wd, std::numeric_limits<double>::infinity())) {
    const auto w = static_cast<float>(wd);
    // Each point is computed from the start of the line, so rounding errors do not add up along
    // it.
    const float px = round_half_away(a[0] + dx * w / u);
    const float py = round_half_away(a[1] + dy * w / u);
    stamp(f, px, py, thick, offset, c);
  }
}

Rgb dot_colour(const Rgb& c) {
  // Darker than the line colour, and it cannot overflow a byte: 255 gives 105, 80 gives 46.
  return {static_cast<std::uint8_t>(c[0] / 3 + 20), static_cast<std::uint8_t>(c[1] / 3 + 20),
          static_cast<std::uint8_t>(c[2] / 3 + 20)};
}

// The background box over one face; none when it has neither a usable box nor a finite landmark.
struct Cover {
  // Pixel edges in the form fill_rect takes, with right and bottom exclusive.
  std::size_t left, top, right, bottom;
};
std::optional<Cover> face_cover(const FaceTrackOutput& face, std::size_t width, std::size_t height) {
  bool any = false;
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  const auto& bb = face.bbox;
  // The box is left, top, width and height; one non-finite value or an empty side discards it, and
  // the landmarks alone then decide.
  if (std::isfinite(bb[0]) && std::isfinite(bb[1]) && std::isfinite(bb[2]) && std::isfinite(bb[3]) && bb[2] > 0 &&
      bb[3] > 0) {
    x0 = bb[0];
    y0 = bb[1];
    x1 = bb[0] + bb[2];
    y1 = bb[1] + bb[3];
    any = true;
  }
  for (std::size_t k = 0; k < kFaceLandmarks; ++k) {
    const auto p = landmark_xy(face, k);
    if (!p) continue;
    // The first landmark replaces the zero starting values; merging with them would stretch the
    // cover to the frame's origin.
    if (!any) {
      x0 = x1 = (*p)[0];
      y0 = y1 = (*p)[1];
      any = true;
    } else {
      x0 = std::min(x0, (*p)[0]);
      x1 = std::max(x1, (*p)[0]);
      y0 = std::min(y0, (*p)[1]);
      y1 = std::max(y1, (*p)[1]);
    }
  }
  if (!any) return std::nullopt;
  // Margins grow with the face: 22% of its width on both sides, 30% of its height above and 16%
  // below, each at least 3 pixels. A box at (300, 200) of 100 by 200 covers columns 278 to 422 and
  // rows 140 to 432 in a large enough frame.
  const float m = std::max(std::max(x1 - x0, 1.0f) * 0.22f, 3.0f);
  const float h = std::max(y1 - y0, 1.0f);
  auto clamp_to = [](double v, std::size_t limit) {
    // Clamped before the cast, so negative or infinite edges land on the frame's border.
    return static_cast<std::size_t>(std::clamp(v, 0.0, static_cast<double>(limit)));
  };
  Cover c{clamp_to(std::floor(x0 - m), width), clamp_to(std::floor(y0 - std::max(h * 0.3f, 3.0f)), height),
          clamp_to(std::ceil(x1 + m), width), clamp_to(std::ceil(y1 + std::max(h * 0.16f, 3.0f)), height)};
  // A box entirely beside the frame collapses to zero width or height after clamping.
  if (c.left >= c.right || c.top >= c.bottom) return std::nullopt;
  return c;
}

// The drawing code relies on this check, as put indexes the pixels without one of its own. A
// buffer longer than needed is accepted.
bool frame_ok(const RgbImage& f) { return f.width > 0 && f.height > 0 && f.pixels.size() >= f.width * f.height * 3; }

// Preview state shared with the window's command: each part under its own lock.
struct PreviewShared {
  std::mutex request_m;
  // Empty until the first take, which keeps PreviewMaker idle until somebody asks.
  std::optional<base::MonoTime> request;
  std::mutex mode_m;
  std::uint8_t mode = 0;
  std::mutex image_m;
  PreviewPicture image;
};

// Made on first use and never destroyed: threads of any lifetime may reach it.
PreviewShared& shared() {
  static PreviewShared* s = new PreviewShared();
  return *s;
}

}  // namespace

// The size must match the modulo in preview_draw_overlay: track 9 uses entry 1.
const std::array<Rgb, 8> track_palette = {{
    {255, 80, 80},
    {80, 200, 255},
    {120, 255, 120},
    {255, 200, 60},
    {220, 120, 255},
    {255, 140, 200},
    {80, 255, 220},
    {255, 255, 255},
}};

const std::array<std::span<const std::uint16_t>, 11> overlay_contours = {
    kContourJaw,      kContourLipsOuter,  kContourLipsInner, kContourEyeRight,  kContourEyeLeft,  kContourBrowRight,
    kContourBrowLeft, kContourNoseBridge, kContourNostrils,  kContourIrisRight, kContourIrisLeft,
};

void preview_draw_overlay(RgbImage f, std::span<const FaceTrackOutput> faces) {
  if (!frame_ok(f)) return;
  // From 1600 pixels up, lines are two pixels thick, covering the point and the pixel before it.
  // The downscale samples every second column at width 1920, so a one-pixel vertical line on an
  // even column would vanish.
  const int thick = f.width < 1600 ? 1 : 2;
  const int offset = f.width < 1600 ? 0 : 1;
  for (const FaceTrackOutput& face : faces) {
    // Held faces share one colour whatever their track id.
    const Rgb colour = face.held ? kPreviewHeld : track_palette[face.track_id % 8];
    const Rgb dot = dot_colour(colour);
    for (std::size_t k = 0; k <= kDotLandmarkEnd; k += 2) {
      const auto p = landmark_xy(face, k);
      if (!p) continue;
      // Truncation comes before the range test, so -0.4 counts as column 0, and the test on
      // doubles precedes the unsigned cast.
      const double x = std::trunc((*p)[0]);
      const double y = std::trunc((*p)[1]);
      if (x < 0 || y < 0 || x >= static_cast<double>(f.width) || y >= static_cast<double>(f.height)) continue;
      put(f, static_cast<std::size_t>(x), static_cast<std::size_t>(y), dot);
    }
    // Lines follow the dots, so they paint over dots they cross. A segment missing either end is
    // skipped alone.
    for (const auto& line : overlay_contours) {
      for (std::size_t i = 1; i < line.size(); ++i) {
        const auto a = landmark_xy(face, line[i - 1]);
        const auto b = landmark_xy(face, line[i]);
        if (a && b) draw_line(f, *a, *b, thick, offset, colour);
      }
    }
  }
}

void preview_mesh_only(RgbImage f, std::span<const FaceTrackOutput> faces) {
  if (!frame_ok(f)) return;
  fill_rect(f, 0, 0, f.width, f.height, kPreviewBackground);
  preview_draw_overlay(f, faces);
}

void preview_hide_faces(RgbImage f, std::span<const FaceTrackOutput> faces) {
  if (!frame_ok(f)) return;
  // All covers are filled before any overlay is drawn; otherwise one face's cover could erase the
  // mesh of a neighbour.
  for (const FaceTrackOutput& face : faces) {
    if (const auto c = face_cover(face, f.width, f.height)) {
      fill_rect(f, c->left, c->top, c->right, c->bottom, kPreviewBackground);
    }
  }
  preview_draw_overlay(f, faces);
}

// Any mode other than 1 or 2 draws the overlay on the full picture.
void preview_draw(std::uint8_t mode, RgbImage frame, std::span<const FaceTrackOutput> faces) {
  if (mode == 1) {
    preview_mesh_only(frame, faces);
  } else if (mode == 2) {
    preview_hide_faces(frame, faces);
  } else {
    preview_draw_overlay(frame, faces);
  }
}

namespace {
float preview_scale(std::size_t width) {
  const float s = static_cast<float>(width) / kMaxPreviewWidth;
  // Frames up to 960 wide keep their size; 1920 gives a scale of 2.
  return s > 1.0f ? s : 1.0f;
}
std::size_t scaled(std::size_t n, float s) {
  // Rounds down, so 1920x1080 becomes 960x540. A very flat frame can reach height 0, which the
  // encoder refuses.
  const float v = std::trunc(static_cast<float>(n) / s);
  return v > 0 ? static_cast<std::size_t>(v) : 0;
}
}  // namespace

PreviewSize preview_size(std::size_t width, std::size_t height) {
  const float s = preview_scale(width);
  return {scaled(width, s), scaled(height, s)};
}

PreviewSize preview_downscale(std::span<const std::uint8_t> pixels, std::size_t width, std::size_t height,
                              std::vector<std::uint8_t>& out) {
  const PreviewSize size = preview_size(width, height);
  out.resize(size.width * size.height * 3);
  // Too few pixels give an empty buffer and an empty size, not a partial picture.
  if (pixels.size() < width * height * 3) {
    out.clear();
    return {};
  }
  const float s = preview_scale(width);
  if (s == 1.0f) {
    std::copy_n(pixels.begin(), out.size(), out.begin());
    return size;
  }
  // Source columns once per picture; rows as they come.
  thread_local std::vector<std::size_t> columns;
  columns.resize(size.width);
  for (std::size_t x = 0; x < size.width; ++x) {
    // Samples at the centre of each output pixel: at scale 2, columns 0 and 1 read source columns
    // 1 and 3. The min guards against float rounding past the last column.
    columns[x] = std::min(static_cast<std::size_t>(s * (static_cast<float>(x) + 0.5f)), width - 1);
  }
  for (std::size_t y = 0; y < size.height; ++y) {
    const std::size_t sy = std::min(static_cast<std::size_t>(s * (static_cast<float>(y) + 0.5f)), height - 1);
    const std::uint8_t* row = pixels.data() + sy * width * 3;
    std::uint8_t* dst = out.data() + y * size.width * 3;
    std::size_t x = 0;
    // Four bytes a pixel where a fourth can be read (a row follows) and written (the next
    // pixel's first byte, written again next): one load and one store instead of three each.
    if (sy + 1 < height) {
      for (; x + 1 < size.width; ++x) std::memcpy(dst + x * 3, row + columns[x] * 3, 4);
    }
    // The last pixel of a row, and the whole row when it reads the last source row, copy exactly
    // three bytes so that neither buffer is overrun.
    for (; x < size.width; ++x) std::memcpy(dst + x * 3, row + columns[x] * 3, 3);
  }
  return size;
}

JpegEncoder::JpegEncoder() = default;

JpegEncoder::~JpegEncoder() {
  if (buffer_ != nullptr) tjFree(buffer_);
  if (handle_ != nullptr) tjDestroy(static_cast<tjhandle>(handle_));
}

base::Result<std::vector<std::uint8_t>, std::string> JpegEncoder::encode(std::span<const std::uint8_t> rgb,
                                                                         std::size_t width, std::size_t height) {
  using R = base::Result<std::vector<std::uint8_t>, std::string>;
  // JPEG stores each side in 16 bits.
  constexpr std::size_t kMaxSide = 65535;
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide || rgb.size() < width * height * 3) {
    return R(base::unexpected(std::string("jpeg: no picture to encode")));
  }
  if (handle_ == nullptr) {
    handle_ = tjInitCompress();
    if (handle_ == nullptr) return R(base::unexpected(std::string("jpeg: ") + tjGetErrorStr2(nullptr)));
  }
  const int w = static_cast<int>(width);
  const int h = static_cast<int>(height);
  // The worst-case size for this picture, so the compressor can work in a fixed buffer.
  const unsigned long need = tjBufSize(w, h, TJSAMP_444);
  if (need == static_cast<unsigned long>(-1)) return R(base::unexpected(std::string("jpeg: picture too large")));
  // The buffer only grows. Capacity falls to 0 if the allocation fails, so the next call tries
  // again.
  if (capacity_ < need) {
    if (buffer_ != nullptr) tjFree(buffer_);
    buffer_ = tjAlloc(static_cast<int>(need));
    capacity_ = buffer_ != nullptr ? need : 0;
    if (buffer_ == nullptr) return R(base::unexpected(std::string("jpeg: out of memory")));
  }
  // Goes in as the room available and comes back as the JPEG's length.
  unsigned long size = capacity_;
  auto* h_ = static_cast<tjhandle>(handle_);
  // Pitch 0 means tightly packed rows. TJFLAG_NOREALLOC keeps the library from replacing buffer_,
  // which would make capacity_ wrong.
  if (tjCompress2(h_, rgb.data(), w, 0, h, TJPF_RGB, &buffer_, &size, TJSAMP_444, 70, TJFLAG_NOREALLOC) != 0) {
    return R(base::unexpected(std::string("jpeg: ") + tjGetErrorStr2(h_)));
  }
  // Returns a copy, because the next call overwrites buffer_.
  return std::vector<std::uint8_t>(buffer_, buffer_ + size);
}

PreviewPicture facecam_preview_take(base::MonoTime now) {
  PreviewShared& s = shared();
  {
    std::lock_guard lock(s.request_m);
    // Recorded before the picture is read: the first call may return an empty or old picture, but
    // it starts production for the calls that follow.
    s.request = now;
  }
  std::lock_guard lock(s.image_m);
  return s.image;
}

PreviewPicture facecam_preview_take() { return facecam_preview_take(std::chrono::steady_clock::now()); }

void facecam_preview_set_mode(std::uint8_t mode) {
  PreviewShared& s = shared();
  std::lock_guard lock(s.mode_m);
  // Larger values become 2, the mode that covers faces.
  s.mode = std::min<std::uint8_t>(mode, 2);
}

std::uint8_t facecam_preview_mode() {
  PreviewShared& s = shared();
  std::lock_guard lock(s.mode_m);
  return s.mode;
}

// Starting one second ahead delays the first preview to at least 1.08 seconds after run_start.
PreviewMaker::PreviewMaker(base::MonoTime run_start) : last_preview_(run_start + std::chrono::seconds(1)) {}

bool PreviewMaker::step(std::span<std::uint8_t> pixels, std::size_t width, std::size_t height,
                        std::span<const FaceTrackOutput> faces, base::MonoTime now) {
  PreviewShared& s = shared();
  std::optional<base::MonoTime> request;
  {
    std::lock_guard lock(s.request_m);
    request = s.request;
  }
  if (!request || now - *request >= std::chrono::seconds(1)) return false;
  // At most one attempt per 80 ms, about 12 a second.
  if (now - last_preview_ < std::chrono::milliseconds(80)) return false;
  {
    std::lock_guard lock(s.mode_m);
    preview_draw(s.mode, RgbImage{pixels, width, height}, faces);
  }
  // A frame that needs no scaling is encoded where it is, not copied first.
  PreviewSize size{width, height};
  std::span<const std::uint8_t> picture = pixels;
  if (const PreviewSize fit = preview_size(width, height); fit.width != width || fit.height != height) {
    size = preview_downscale(pixels, width, height, picture_);
    picture = picture_;
  }
  auto jpeg = encoder_.encode(picture, size.width, size.height);
  bool stored = false;
  if (jpeg) {
    // Counts stored pictures only, so a failed encode leaves no gap in the numbers.
    ++seq_;
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(*jpeg));
    std::shared_ptr<const std::vector<std::uint8_t>> old;
    {
      std::lock_guard lock(s.image_m);
      // The previous picture moves to old, declared outside the lock, so freeing its bytes does
      // not hold up a reader.
      old = std::exchange(s.image.jpeg, std::move(bytes));
      s.image.seq = seq_;
    }
    stored = true;
  }
  // Set after a failed encode too, so retries keep the same spacing.
  last_preview_ = now;
  return stored;
}

}  // namespace plimo::facecam
