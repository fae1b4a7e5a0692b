#pragma once
// The live preview: the tracked faces drawn into the camera frame (a dotted mesh and the face's
// outlines in its identity's colour; the picture kept, replaced by a dark background, or with
// every face covered), scaled to at most 960 pixels wide and encoded as a JPEG, at most every
// 80 ms and only while somebody asked for a picture within the last second.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "plimo/base/clock.hpp"
#include "plimo/base/result.hpp"
#include "plimo/facecam/tracker.hpp"

namespace plimo::facecam {

using Rgb = std::array<std::uint8_t, 3>;

inline constexpr Rgb kPreviewBackground{16, 22, 28};
inline constexpr Rgb kPreviewHeld{92, 112, 122};
extern const std::array<Rgb, 8> track_palette;
// The outlines, in drawing order; one that ends on its first landmark is closed.
extern const std::array<std::span<const std::uint16_t>, 11> overlay_contours;

// An rgb24 frame drawn in place.
struct RgbImage {
  std::span<std::uint8_t> pixels;  // width x height x 3
  std::size_t width = 0;
  std::size_t height = 0;
};

void preview_draw_overlay(RgbImage frame, std::span<const FaceTrackOutput> faces);
void preview_mesh_only(RgbImage frame, std::span<const FaceTrackOutput> faces);
void preview_hide_faces(RgbImage frame, std::span<const FaceTrackOutput> faces);
// By mode: 1 mesh only, 2 faces hidden, anything else the overlay alone.
void preview_draw(std::uint8_t mode, RgbImage frame, std::span<const FaceTrackOutput> faces);

// The picture size for a frame and the nearest-neighbour copy into `out` (resized to fit):
// frames wider than 960 are scaled down to 960 wide.
struct PreviewSize {
  std::size_t width = 0;
  std::size_t height = 0;
};
PreviewSize preview_size(std::size_t width, std::size_t height);
PreviewSize preview_downscale(std::span<const std::uint8_t> pixels, std::size_t width, std::size_t height,
                              std::vector<std::uint8_t>& out);

// Baseline JPEG, quality 70, no chroma subsampling (libturbojpeg). Keeps its encoder and its
// output buffer between calls.
class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;
  base::Result<std::vector<std::uint8_t>, std::string> encode(std::span<const std::uint8_t> rgb, std::size_t width,
                                                              std::size_t height);

 private:
  void* handle_ = nullptr;
  unsigned char* buffer_ = nullptr;
  unsigned long capacity_ = 0;
};

// The stored picture, process-wide: its number (0 until the first) and the JPEG file's bytes.
struct PreviewPicture {
  std::uint64_t seq = 0;
  std::shared_ptr<const std::vector<std::uint8_t>> jpeg;
};
// The window's call: records that a picture is wanted now, then gives the newest one.
PreviewPicture facecam_preview_take(base::MonoTime now);
PreviewPicture facecam_preview_take();
// The preview setting (stored as at most 2).
void facecam_preview_set_mode(std::uint8_t mode);
std::uint8_t facecam_preview_mode();

// The run's side: once per processed frame, after its outputs; draws into the frame itself.
class PreviewMaker {
 public:
  explicit PreviewMaker(base::MonoTime run_start);
  // True when a picture was stored.
  bool step(std::span<std::uint8_t> pixels, std::size_t width, std::size_t height,
            std::span<const FaceTrackOutput> faces, base::MonoTime now);
  std::uint64_t seq() const { return seq_; }

 private:
  std::uint64_t seq_ = 0;
  base::MonoTime last_preview_;
  std::vector<std::uint8_t> picture_;
  JpegEncoder encoder_;
};

}  // namespace plimo::facecam
