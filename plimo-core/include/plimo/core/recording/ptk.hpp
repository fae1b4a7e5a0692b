#pragma once
// The ptk take file: one performer's recorded frames. A big-endian stream of magic, header
// length, NUL-padded JSON header, fixed-layout frame records and a frame index; finished takes
// are one gzip member of that stream, unfinished ones stay as the uncompressed ".raw" file.
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "plimo/base/json.hpp"
#include "plimo/base/result.hpp"

namespace plimo::core {

inline constexpr std::array<std::uint8_t, 4> PTK_MAGIC = {0x50, 0x54, 0x4B, 0x01};
inline constexpr std::uint64_t PTK_MAX_RECORD_START = 0xFFFFFFFFull;
inline constexpr std::uint32_t PTK_MAX_HEADER_LEN = 16777216;
inline constexpr std::uint64_t PTK_PLACEHOLDER = 9999999999ull;
inline constexpr std::uint32_t PTK_HEADER_SLACK = 16;

inline constexpr std::uint8_t FLAG_BODY = 1;
inline constexpr std::uint8_t FLAG_BLENDSHAPES = 2;
inline constexpr std::uint8_t FLAG_FINGERS = 4;
inline constexpr std::uint8_t FLAG_PROPS = 8;

struct PtkError {
  enum class Kind : std::uint8_t { Io, NotPtk, BadHeader, TooLarge };
  Kind kind = Kind::Io;
  // Io: the operating system's or the gzip decoder's text. BadHeader: the detail.
  std::string detail;

  static PtkError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static PtkError io(std::error_code ec) { return {Kind::Io, ec.message()}; }
  static PtkError not_ptk() { return {Kind::NotPtk, {}}; }
  static PtkError bad_header(std::string d) { return {Kind::BadHeader, std::move(d)}; }
  static PtkError too_large() { return {Kind::TooLarge, {}}; }

  std::string text() const;
};

struct TrackInfo {
  std::vector<std::string> boneNames;
  std::vector<std::string> blendshapeNames;
  std::vector<std::string> fingerBoneNames;
  std::vector<std::string> propNames;
  bool operator==(const TrackInfo&) const = default;
};

struct PtkHeader {
  std::uint32_t version = 1;
  double fps = 0.0;
  TrackInfo tracks;
  std::uint64_t totalFrames = 0;
  double durationMs = 0.0;
  std::int64_t performerId = 0;
  std::optional<std::string> performerName;
  std::string recordedAt;
  std::optional<base::json::Value> meta;
  std::optional<std::uint64_t> frameIndexOffset;
  std::optional<std::uint64_t> dataEndOffset;
};

// Compact JSON of a header, keys in their fixed order, absent optional keys left out.
std::string ptk_header_to_json(const PtkHeader& h);
base::Result<PtkHeader, base::json::ReadError> ptk_header_from_json(std::string_view text);

// Number of f32 values a record with these flags carries under these name lists.
std::uint64_t ptk_value_count(const TrackInfo& t, std::uint8_t flags);

struct PtkFrameEntry {
  double time = 0.0;
  std::size_t start = 0;
  std::uint8_t flags = 0;
};

struct PtkTake {
  PtkHeader header;
  std::vector<PtkFrameEntry> frames;
  std::vector<float> values;
  bool no_index = false;
};

// A borrowed view of one frame; valid while the take lives.
struct PtkFrame {
  double time = 0.0;
  std::uint8_t flags = 0;
  std::span<const float> body;
  std::span<const float> blendshapes;
  std::span<const float> fingers;
  std::span<const float> props;
};

// "<path>.raw": the working file of a take while it is recorded.
std::filesystem::path ptk_raw_path(const std::filesystem::path& path);
// "<stem>.ptk.gztmp": the compressed file while finish writes it.
std::filesystem::path ptk_gztmp_path(const std::filesystem::path& path);

// A deflate stream expands at most about 1032:1; a compressed take whose stream would have to be
// longer than that is refused before it is inflated.
inline constexpr std::uint64_t kPtkMaxDeflateRatio = 1032;

namespace detail {
// Test seam: every write of take files (working file, index, header, compressed file) goes through
// this; at is the file offset, or -1 for the file's own position. Null restores write/pwrite.
using PtkWriteFn = ssize_t (*)(int fd, const void* data, std::size_t n, off_t at);
void ptk_set_write_hook(PtkWriteFn fn);
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Writer
//
// The working file is created new (never over an existing file or through a link, mode 0600) and
// holds the opening header from the start; the finished take takes its name only when nothing
// holds it yet.

// The frames a writer gave up because they could not be written to its file.
struct PtkDropped {
  std::size_t frames = 0;
  double first_time = 0.0;  // of the first and the last frame given up, when any
  double last_time = 0.0;
  std::optional<double> kept_last_time;  // of the last frame the file keeps, when any
};

struct PtkNarrowing;

class PtkWriter {
 public:
  PtkWriter(PtkWriter&&) noexcept;
  PtkWriter& operator=(PtkWriter&&) noexcept;
  PtkWriter(const PtkWriter&) = delete;
  PtkWriter& operator=(const PtkWriter&) = delete;
  // An unfinished writer writes out its buffer and closes the working file, which stays.
  ~PtkWriter();

  const std::filesystem::path& final_path() const { return final_path_; }
  const std::filesystem::path& raw_path() const { return raw_path_; }
  const PtkHeader& header() const { return header_; }
  std::uint32_t header_len() const { return header_len_; }
  std::uint64_t offset() const { return offset_; }
  std::size_t frame_count() const { return index_.size(); }
  std::uint64_t record_start_limit() const { return record_start_limit_; }
  // Bytes of records taken but not in the file yet: waiting in the buffer, also after a failed
  // write, until a later write or flush gets them out.
  std::size_t unwritten() const { return buf_.size(); }
  // Only ever lowers the limit.
  void set_record_start_limit(std::uint64_t limit);

 private:
  PtkWriter() = default;
  void close_quietly();
  base::Status<PtkError> write_bytes(const std::uint8_t* p, std::size_t n);
  base::Status<PtkError> drain();
  // The time of the record starting at start, from the file or the buffer.
  std::optional<double> record_time(std::uint64_t start) const;

  friend base::Result<PtkWriter, PtkError> ptk_writer_open(const std::filesystem::path&, PtkHeader);
  friend base::Status<PtkError> ptk_writer_write_frame(PtkWriter&, double, std::uint8_t, std::span<const float>,
                                                       std::span<const float>, std::span<const float>,
                                                       std::span<const float>);
  friend base::Status<PtkError> ptk_writer_flush(PtkWriter&);
  friend PtkDropped ptk_writer_drop_unwritten(PtkWriter&);
  friend base::Result<std::filesystem::path, PtkError> ptk_writer_finish(PtkWriter&&);
  friend base::Result<std::filesystem::path, PtkError> ptk_writer_finish_narrowed(PtkWriter&&, const PtkNarrowing&);

  std::filesystem::path final_path_;
  std::filesystem::path raw_path_;
  int fd_ = -1;
  std::vector<std::uint8_t> buf_;  // write buffer, capacity 64 KiB
  PtkHeader header_;
  std::uint32_t header_len_ = 0;
  std::uint64_t offset_ = 0;
  std::uint64_t written_ = 0;  // stream bytes in the file; the buffer holds those after them
  std::vector<std::uint32_t> index_;
  std::vector<std::uint8_t> scratch_;
  std::optional<double> first_time_;
  double last_time_ = 0.0;
  std::uint64_t record_start_limit_ = PTK_MAX_RECORD_START;
  std::string opening_header_;  // the header area as written at opening, put back if finish fails
};

inline constexpr std::size_t kPtkWriteBuffer = 65536;

base::Result<PtkWriter, PtkError> ptk_writer_open(const std::filesystem::path& final_path, PtkHeader header);
// The slices of set bits must have the lengths the header's name lists give; they are not checked.
base::Status<PtkError> ptk_writer_write_frame(PtkWriter& w, double time, std::uint8_t flags,
                                              std::span<const float> body, std::span<const float> blendshapes,
                                              std::span<const float> fingers, std::span<const float> props);
// A failed write keeps what did not reach the file and tries it again with the next write or
// flush; a frame that finds no room beside it is refused with Io and changes nothing. The file
// therefore always holds the stream up to some point, never a gap.
base::Status<PtkError> ptk_writer_flush(PtkWriter& w);
// Gives up what could not be written: the frames not whole in the file leave the index and a
// record cut short leaves the file, so that finishing can go on with what the file holds.
PtkDropped ptk_writer_drop_unwritten(PtkWriter& w);
// Appends the index, writes the final header and compresses the working file into the take. When
// the index or header cannot be written whole, the working file is cut back to its records and
// keeps its opening header, so readers never see index bytes as frames. A ".gztmp" left by an
// earlier finish is removed first. On failure the working file stays.
base::Result<std::filesystem::path, PtkError> ptk_writer_finish(PtkWriter&& w);

// What a finished take keeps of a working file laid out for every channel its performer could
// send: the entries of the bone and finger bone lists that received a value (by their place in
// the working file's lists, in the order kept), and the blendshapes or none. Props stay as they
// are. A kept entry's first received value is in frame body_first (fingers_first) of the take;
// the frames before it carry that frame's position and the rest rotation, as nothing had come in.
struct PtkNarrowing {
  std::vector<std::uint32_t> body;
  std::vector<std::uint32_t> fingers;
  bool blendshapes = false;
  std::vector<std::uint64_t> body_first;
  std::vector<std::uint64_t> fingers_first;
};

// Finishes the take with only the channels `keep` names: the working file is left as it is and
// the take is written from it, records rewritten to the narrower layout. On failure the working
// file stays, readable as it was recorded.
base::Result<std::filesystem::path, PtkError> ptk_writer_finish_narrowed(PtkWriter&& w, const PtkNarrowing& keep);

// ---------------------------------------------------------------------------------------------
// Reader

// The take at path, or its working file when path does not exist or its compressed data cannot be
// read. Only regular files are read. The stream is parsed while it is inflated: the magic and
// header are checked from its first bytes, and a compressed take whose header promises more than
// its file can hold is refused at once. Memory stays proportional to the records really present;
// running out of it gives an error, never an exception.
base::Result<PtkTake, PtkError> ptk_load(const std::filesystem::path& path);
base::Result<PtkTake, PtkError> ptk_parse(std::span<const std::uint8_t> bytes);
// One gzip member (header, deflate data, CRC-32 and length checked) into memory; the output
// never grows past max_out bytes.
base::Result<std::vector<std::uint8_t>, std::string> ptk_gunzip(std::span<const std::uint8_t> data,
                                                                std::uint64_t max_out);
// Whether an uncompressed take file (a working file) is a take stream, or the start of one, that
// holds not a single whole frame: what a recording killed before its first write leaves. A file
// that cannot be read or is no take at all is not called empty.
bool ptk_file_holds_no_frame(const std::filesystem::path& file);
// Frame i of take; i must be below take.frames.size().
PtkFrame ptk_frame_view(const PtkTake& take, std::size_t i);

}  // namespace plimo::core
