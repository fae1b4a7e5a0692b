/*
 * Writes and reads .ptk takes. The stream holds a magic, a big-endian header length, a zero-padded
 * JSON header, the frame records and an index of 4-byte record offsets. A PtkWriter appends
 * records to an uncompressed working file beside the target, and finishing turns that file into
 * the gzipped take, whole or narrowed to some bones. Reading passes the stream in pieces through
 * StreamParser, which finds records from their flags and the header's name lists rather than the
 * index, so an unfinished working file still loads. ptk_load falls back on that file when the
 * compressed one is missing or broken.
 */
#include "plimo/core/recording/ptk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "plimo/base/json_record.hpp"
#include "plimo/base/utf8.hpp"
#include "plimo/platform/files.hpp"

namespace plimo::core {

namespace json = base::json;
namespace fs = std::filesystem;
using base::Ok;
using base::unexpected;

std::string PtkError::text() const {
  switch (kind) {
    case Kind::Io:
      return detail;
    case Kind::NotPtk:
      return ".ptk 파일이 아니에요";
    case Kind::BadHeader:
      return "헤더가 깨졌어요: " + detail;
    case Kind::TooLarge:
      return "녹화가 형식 한도(4 GB)를 넘었어요";
  }
  return detail;
}

namespace {

constexpr auto kTrackInfo = json::record<TrackInfo>("TrackInfo", json::field("boneNames", &TrackInfo::boneNames),
                                                    json::field("blendshapeNames", &TrackInfo::blendshapeNames),
                                                    json::field("fingerBoneNames", &TrackInfo::fingerBoneNames),
                                                    json::field("propNames", &TrackInfo::propNames));

constexpr auto kPtkHeader = json::record<PtkHeader>(
    "PtkHeader", json::required("version", &PtkHeader::version), json::required("fps", &PtkHeader::fps),
    json::required("tracks", &PtkHeader::tracks, kTrackInfo), json::required("totalFrames", &PtkHeader::totalFrames),
    json::required("durationMs", &PtkHeader::durationMs), json::required("performerId", &PtkHeader::performerId),
    json::field("performerName", &PtkHeader::performerName).omit_when(json::is_none),
    json::required("recordedAt", &PtkHeader::recordedAt),
    json::field("meta", &PtkHeader::meta).omit_when(json::is_none),
    json::field("frameIndexOffset", &PtkHeader::frameIndexOffset).omit_when(json::is_none),
    json::field("dataEndOffset", &PtkHeader::dataEndOffset).omit_when(json::is_none));

// Most significant byte first, whatever the host's order: 0x01020304 is stored as 01 02 03 04.
// Lengths, index entries, times and values of the stream go through these helpers.
void put_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
void put_u64(std::uint8_t* p, std::uint64_t v) {
  put_u32(p, static_cast<std::uint32_t>(v >> 32));
  put_u32(p + 4, static_cast<std::uint32_t>(v));
}
std::uint32_t get_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}
std::uint64_t get_u64(const std::uint8_t* p) { return (std::uint64_t{get_u32(p)} << 32) | get_u32(p + 4); }

// Reads errno, so it must be called before anything else that can overwrite it.
std::error_code last_error() { return {errno, std::generic_category()}; }

ssize_t real_write(int fd, const void* data, std::size_t n, off_t at) {
  // A negative offset means writing at the file position, which moves on; pwrite with an offset
  // leaves that position alone, which lets finish rewrite the header.
  return at < 0 ? ::write(fd, data, n) : ::pwrite(fd, data, n, at);
}

// Replaceable through ptk_set_write_hook; being atomic, it can be swapped while a writer on
// another thread is writing.
std::atomic<detail::PtkWriteFn> g_write{&real_write};

// Writes n bytes; *done (when given) receives how many reached the file, also on failure.
bool write_at(int fd, const std::uint8_t* p, std::size_t n, off_t at, std::size_t* done = nullptr) {
  const detail::PtkWriteFn fn = g_write.load(std::memory_order_relaxed);
  std::size_t total = 0;
  if (done != nullptr) *done = 0;
  while (n > 0) {
    ssize_t k = fn(fd, p, n, at);
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (k == 0) {
      errno = ENOSPC;  // a write that makes no progress would loop forever
      return false;
    }
    // A write may take only part of the bytes, so pointer, count and, for positioned writes, the
    // offset move on together.
    p += k;
    n -= static_cast<std::size_t>(k);
    total += static_cast<std::size_t>(k);
    if (done != nullptr) *done = total;
    if (at >= 0) at += k;
  }
  return true;
}

bool write_all(int fd, const std::uint8_t* p, std::size_t n) { return write_at(fd, p, n, -1); }

bool pwrite_all(int fd, const std::uint8_t* p, std::size_t n, off_t at) { return write_at(fd, p, n, at); }

// Reads up to n bytes at offset at; fewer only at the end of the file. -1 on failure.
ssize_t pread_some(int fd, std::uint8_t* p, std::size_t n, off_t at) {
  std::size_t got = 0;
  while (got < n) {
    // One pread may return fewer bytes than asked before the end, so only a return of 0 counts as
    // the end of the file.
    ssize_t k = ::pread(fd, p + got, n - got, at + static_cast<off_t>(got));
    if (k < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (k == 0) break;
    got += static_cast<std::size_t>(k);
  }
  return static_cast<ssize_t>(got);
}

// Reads up to n bytes; fewer only at the end of the file. -1 on failure.
ssize_t read_some(int fd, std::uint8_t* p, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t k = ::read(fd, p + got, n - got);
    if (k < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (k == 0) break;
    got += static_cast<std::size_t>(k);
  }
  return static_cast<ssize_t>(got);
}

PtkError out_of_memory() { return PtkError::io(std::make_error_code(std::errc::not_enough_memory)); }

// The text of a UTF-8 failure, or empty when s is valid.
std::string utf8_error(const std::uint8_t* s, std::size_t n) {
  const base::Utf8Check check = base::utf8_check({reinterpret_cast<const char*>(s), n});
  if (check.truncated) return "incomplete utf-8 byte sequence from index " + std::to_string(check.valid_up_to);
  if (check.error_len != 0) {
    return "invalid utf-8 sequence of " + std::to_string(check.error_len) + " bytes from index " +
           std::to_string(check.valid_up_to);
  }
  return {};
}

}  // namespace

std::string ptk_header_to_json(const PtkHeader& h) { return json::to_json(kPtkHeader, h); }

base::Result<PtkHeader, json::ReadError> ptk_header_from_json(std::string_view text) {
  return json::from_text(text, kPtkHeader);
}

std::uint64_t ptk_value_count(const TrackInfo& t, std::uint8_t flags) {
  // Must match what the writer puts in a record: 20 bones and 10 blendshapes with both flags set
  // give 7 * 20 + 10 = 150 values.
  std::uint64_t n = 0;
  if (flags & FLAG_BODY) n += 7 * std::uint64_t{t.boneNames.size()};
  if (flags & FLAG_BLENDSHAPES) n += t.blendshapeNames.size();
  if (flags & FLAG_FINGERS) n += 7 * std::uint64_t{t.fingerBoneNames.size()};
  if (flags & FLAG_PROPS) n += 7 * std::uint64_t{t.propNames.size()};
  return n;
}

fs::path ptk_raw_path(const fs::path& path) {
  fs::path p = path;
  // Appended, not replacing the extension: take.ptk gives take.ptk.raw.
  p += ".raw";
  return p;
}

fs::path ptk_gztmp_path(const fs::path& path) {
  fs::path p = path;
  // Here the extension is replaced, so take.ptk gives take.ptk.gztmp in the same folder, as the
  // final rename cannot cross file systems.
  p.replace_extension("ptk.gztmp");
  return p;
}

void detail::ptk_set_write_hook(detail::PtkWriteFn fn) {
  g_write.store(fn != nullptr ? fn : &real_write, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------------
// Writer

PtkWriter::PtkWriter(PtkWriter&& o) noexcept { *this = std::move(o); }

PtkWriter& PtkWriter::operator=(PtkWriter&& o) noexcept {
  if (this != &o) {
    // Closes this writer's own file first; the source then gives up its descriptor for -1, so just
    // one of the two closes it.
    close_quietly();
    final_path_ = std::move(o.final_path_);
    raw_path_ = std::move(o.raw_path_);
    fd_ = std::exchange(o.fd_, -1);
    buf_ = std::move(o.buf_);
    header_ = std::move(o.header_);
    header_len_ = o.header_len_;
    offset_ = o.offset_;
    written_ = o.written_;
    index_ = std::move(o.index_);
    scratch_ = std::move(o.scratch_);
    first_time_ = o.first_time_;
    last_time_ = o.last_time_;
    record_start_limit_ = o.record_start_limit_;
    opening_header_ = std::move(o.opening_header_);
  }
  return *this;
}

PtkWriter::~PtkWriter() { close_quietly(); }

// Writes out what it can but does not finish the take: the working file stays under its raw name
// and can still be loaded. An fd_ of -1 makes a second call do nothing.
void PtkWriter::close_quietly() {
  if (fd_ < 0) return;
  (void)drain();
  ::close(fd_);
  fd_ = -1;
}

void PtkWriter::set_record_start_limit(std::uint64_t limit) {
  record_start_limit_ = std::min(record_start_limit_, limit);
}

base::Status<PtkError> PtkWriter::drain() {
  if (buf_.empty()) return Ok{};
  std::size_t done = 0;
  const bool ok = write_at(fd_, buf_.data(), buf_.size(), -1, &done);
  const auto ec = last_error();
  // What reached the file leaves the buffer; the rest waits there for the next try, so the
  // file always holds the stream's first written_ bytes and nothing else.
  written_ += done;
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(done));
  if (!ok) return unexpected(PtkError::io(ec));
  return Ok{};
}

base::Status<PtkError> PtkWriter::write_bytes(const std::uint8_t* p, std::size_t n) {
  // Takes all n bytes or none: an error return means nothing of p was buffered, and
  // ptk_writer_write_frame relies on that to leave its index and offset unchanged.
  if (buf_.size() + n > kPtkWriteBuffer) {
    auto r = drain();
    // Bytes are only taken while they fit beside what still waits; a record longer than the
    // buffer alone goes in once nothing waits (a failed drain always leaves something).
    if (!r && buf_.size() + n > kPtkWriteBuffer) return r;
  }
  buf_.insert(buf_.end(), p, p + n);
  if (buf_.size() > kPtkWriteBuffer) (void)drain();  // a long record; what is left waits
  return Ok{};
}

std::optional<double> PtkWriter::record_time(std::uint64_t start) const {
  std::uint8_t b[8];
  // Byte by byte, because a time may straddle the file and the buffer: with written_ at 100 and a
  // record at 96, four bytes come from the file and four from the buffer.
  for (std::uint64_t i = 0; i < 8; ++i) {
    const std::uint64_t at = start + i;
    if (at >= written_) {
      if (at - written_ >= buf_.size()) return std::nullopt;
      b[i] = buf_[static_cast<std::size_t>(at - written_)];
    } else if (pread_some(fd_, &b[i], 1, static_cast<off_t>(at)) != 1) {
      return std::nullopt;
    }
  }
  return std::bit_cast<double>(get_u64(b));
}

base::Result<PtkWriter, PtkError> ptk_writer_open(const fs::path& final_path, PtkHeader header) {
  PtkWriter w;
  w.final_path_ = final_path;
  w.raw_path_ = ptk_raw_path(final_path);
  if (final_path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(final_path.parent_path(), ec);
    if (ec) return unexpected(PtkError::io(ec));
  }
  // Known only at the end; values left over in the caller's header could make the parser end its
  // scan too early.
  header.totalFrames = 0;
  header.durationMs = 0.0;
  header.frameIndexOffset.reset();
  header.dataEndOffset.reset();

  // The area is measured with placeholders in the fields that finish fills in, plus slack, because
  // the header is later rewritten in place and the records right behind it cannot move.
  PtkHeader sizing = header;
  sizing.totalFrames = PTK_PLACEHOLDER;
  sizing.durationMs = static_cast<double>(PTK_PLACEHOLDER);
  sizing.frameIndexOffset = PTK_PLACEHOLDER;
  sizing.dataEndOffset = PTK_PLACEHOLDER;
  std::size_t len = ptk_header_to_json(sizing).size() + PTK_HEADER_SLACK;
  if (len > PTK_MAX_HEADER_LEN)
    return unexpected(PtkError::io("header of " + std::to_string(len) + " bytes is too long"));
  w.header_len_ = static_cast<std::uint32_t>(len);

  // Read back by finish for compressing; never through a link or over a file already there.
  auto fd = platform::create_new_file(w.raw_path_, 0600, O_RDWR);
  if (!fd) return unexpected(PtkError::io(fd.error()));
  w.fd_ = fd->release();
  w.buf_.reserve(kPtkWriteBuffer);
  w.scratch_.reserve(4096);

  std::string text = ptk_header_to_json(header);
  // Zero-filled past the text; the parser ends the JSON at the first zero byte.
  std::vector<std::uint8_t> area(8 + std::size_t{w.header_len_}, 0);
  std::copy(PTK_MAGIC.begin(), PTK_MAGIC.end(), area.begin());
  put_u32(area.data() + 4, w.header_len_);
  std::memcpy(area.data() + 8, text.data(), text.size());
  w.header_ = std::move(header);
  // Kept so that a failed finish can put it back over a partly written final header.
  w.opening_header_.assign(area.begin() + 8, area.end());
  // Straight to the file: a take killed in its first second still leaves a readable file.
  if (!write_all(w.fd_, area.data(), area.size())) {
    auto err = PtkError::io(last_error());
    ::close(std::exchange(w.fd_, -1));
    (void)::unlink(w.raw_path_.c_str());
    return unexpected(std::move(err));
  }
  // offset_ counts what has been taken, buffered bytes included, and written_ what is in the file.
  // They are equal here because the header went straight out; between frames they differ by the
  // size of buf_.
  w.offset_ = 8 + std::uint64_t{w.header_len_};
  w.written_ = w.offset_;
  return w;
}

base::Status<PtkError> ptk_writer_write_frame(PtkWriter& w, double time, std::uint8_t flags,
                                              std::span<const float> body, std::span<const float> blendshapes,
                                              std::span<const float> fingers, std::span<const float> props) {
  // Only the start of a record has to fit in a 32-bit index entry, so the last record may run past
  // the limit.
  if (w.offset_ > w.record_start_limit_) return unexpected(PtkError::too_large());
  // The parser ends its scan at flags of 16 or more, so upper bits must not reach the file.
  flags &= 0x0F;
  std::size_t n = 0;
  const std::span<const float> groups[4] = {body, blendshapes, fingers, props};
  // Bit b of the flags stands for groups[b]. The record stores no counts, and a reader takes them
  // from the header's name lists, so a flagged span must have exactly the length those lists give.
  for (int b = 0; b < 4; ++b) {
    if (flags & (1u << b)) n += groups[b].size();
  }
  // 8 bytes of time, 1 of flags and 4 per value: a body frame of 2 bones has 14 values and takes
  // 65 bytes.
  w.scratch_.resize(9 + 4 * n);
  std::uint8_t* p = w.scratch_.data();
  put_u64(p, std::bit_cast<std::uint64_t>(time));
  p[8] = flags;
  p += 9;
  for (int b = 0; b < 4; ++b) {
    if (!(flags & (1u << b))) continue;
    for (float v : groups[b]) {
      put_u32(p, std::bit_cast<std::uint32_t>(v));
      p += 4;
    }
  }
  if (auto r = w.write_bytes(w.scratch_.data(), w.scratch_.size()); !r) return r;
  // Recorded only after write_bytes has taken the record, so a refused frame leaves no entry
  // behind.
  w.index_.push_back(static_cast<std::uint32_t>(w.offset_));
  w.offset_ += w.scratch_.size();
  if (!w.first_time_) w.first_time_ = time;
  w.last_time_ = time;
  return Ok{};
}

base::Status<PtkError> ptk_writer_flush(PtkWriter& w) {
  if (w.fd_ < 0) return Ok{};
  return w.drain();
}

PtkDropped ptk_writer_drop_unwritten(PtkWriter& w) {
  PtkDropped d;
  // Brings the writer back to the last whole record in the file, so that new frames can be written
  // on from there. With nothing buffered there is nothing to drop.
  if (w.fd_ < 0 || w.buf_.empty()) return d;
  // Records from `keep` on do not lie whole in the file.
  auto end_of = [&w](std::size_t i) { return i + 1 < w.index_.size() ? std::uint64_t{w.index_[i + 1]} : w.offset_; };
  // Starts 100, 200, 300 with offset_ 400 and written_ 250 leave keep at 1: cut is 200, two frames
  // are dropped and the 50 bytes of the second record already in the file are cut off.
  std::size_t keep = w.index_.size();
  while (keep > 0 && end_of(keep - 1) > w.written_) --keep;
  const std::uint64_t cut = keep < w.index_.size() ? std::uint64_t{w.index_[keep]} : w.offset_;
  d.frames = w.index_.size() - keep;
  if (d.frames > 0) {
    // Read before the buffer is cleared and the file cut, since the times may lie in either.
    d.first_time = w.record_time(w.index_[keep]).value_or(0.0);
    d.last_time = w.last_time_;
  }
  if (keep > 0) d.kept_last_time = w.record_time(w.index_[keep - 1]);
  w.buf_.clear();
  // A record cut short in the file goes too; shrinking a file needs no free space.
  if (cut < w.written_) (void)::ftruncate(w.fd_, static_cast<off_t>(cut));
  (void)::lseek(w.fd_, static_cast<off_t>(cut), SEEK_SET);
  // The next drain writes at the file position, which lseek has moved to the same cut; without
  // that the file would get a hole of zero bytes.
  w.written_ = cut;
  w.offset_ = cut;
  w.index_.resize(keep);
  if (keep == 0) {
    // Cleared so that the next frame written becomes the first one.
    w.first_time_.reset();
    w.last_time_ = 0.0;
  } else {
    w.last_time_ = d.kept_last_time.value_or(w.last_time_);
  }
  return d;
}

namespace {

constexpr std::uint8_t kGzipHeader[10] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};

// The permission bits new files get from 0666 here; 0600 when the mask cannot be read.
mode_t process_umask() {
  // umask() can be read only by setting it, which would change the mask for other threads
  // meanwhile; /proc shows it without that.
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (f == nullptr) return 077;
  char line[256];
  unsigned mask = 077;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
  }
  std::fclose(f);
  return static_cast<mode_t>(mask & 0777);
}

// Renames from to to without ever replacing what holds to (EEXIST instead).
std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // Other errors, EEXIST among them, are final; only a missing call or flag leads to the fallback.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return last_error();
  // The file system cannot refuse inside the rename; a hard link can.
  if (::link(from.c_str(), to.c_str()) == 0) {
    (void)::unlink(from.c_str());
    return {};
  }
  return last_error();
}

// One gzip member written into out as the stream is fed to it.
class GzipOut {
 public:
  explicit GzipOut(int out) : out_(out) {}
  GzipOut(const GzipOut&) = delete;
  GzipOut& operator=(const GzipOut&) = delete;
  ~GzipOut() {
    if (ready_) deflateEnd(&z_);
  }

  base::Status<PtkError> begin() {
    // Negative window bits give raw deflate without header or trailer, so begin and finish write
    // those themselves. This must run before the first feed.
    if (deflateInit2(&z_, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return unexpected(PtkError::io("deflate init failed"));
    }
    ready_ = true;
    if (!write_all(out_, kGzipHeader, sizeof kGzipHeader)) return unexpected(PtkError::io(last_error()));
    return Ok{};
  }

  base::Status<PtkError> feed(const std::uint8_t* p, std::size_t n) {
    // The gzip trailer needs the CRC and length of the uncompressed bytes, so they are gathered
    // here before compressing.
    crc_ = crc32(crc_, p, static_cast<uInt>(n));
    total_ += n;
    z_.next_in = const_cast<std::uint8_t*>(p);
    z_.avail_in = static_cast<uInt>(n);
    return pump(Z_NO_FLUSH);
  }

  base::Status<PtkError> finish() {
    z_.next_in = nullptr;
    z_.avail_in = 0;
    if (auto r = pump(Z_FINISH); !r) return r;
    std::uint8_t trailer[8];
    // Low byte first, as gzip has it and unlike the stream inside: a total of 258 is stored as 02
    // 01 00 00. The length is kept modulo 2^32.
    for (int i = 0; i < 4; ++i) {
      trailer[i] = static_cast<std::uint8_t>(crc_ >> (8 * i));
      trailer[4 + i] = static_cast<std::uint8_t>(total_ >> (8 * i));
    }
    if (!write_all(out_, trailer, sizeof trailer)) return unexpected(PtkError::io(last_error()));
    return Ok{};
  }

 private:
  base::Status<PtkError> pump(int flush) {
    std::uint8_t outbuf[8192];
    for (;;) {
      z_.next_out = outbuf;
      z_.avail_out = sizeof outbuf;
      const int rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) return unexpected(PtkError::io("deflate failed"));
      const std::size_t have = sizeof outbuf - z_.avail_out;
      if (have > 0 && !write_all(out_, outbuf, have)) return unexpected(PtkError::io(last_error()));
      // Without a flush, a piece is done when the input is used up and the output was not filled;
      // a full buffer may mean more is waiting inside zlib. When finishing, only Z_STREAM_END ends
      // the loop.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_out != 0 && z_.avail_in == 0)) return Ok{};
    }
  }

  int out_;
  z_stream z_{};
  bool ready_ = false;
  uLong crc_ = crc32(0L, Z_NULL, 0);
  std::uint64_t total_ = 0;
};

// The first len bytes of the file in fd as one gzip member into the new file dst.
base::Status<PtkError> gzip_fd(int in, std::uint64_t len, int out) {
  GzipOut gz(out);
  if (auto r = gz.begin(); !r) return r;
  std::uint8_t inbuf[8192];
  for (std::uint64_t total = 0; total < len;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof inbuf, len - total));
    const ssize_t got = pread_some(in, inbuf, want, static_cast<off_t>(total));
    if (got < 0) return unexpected(PtkError::io(last_error()));
    if (got == 0) break;
    if (auto r = gz.feed(inbuf, static_cast<std::size_t>(got)); !r) return r;
    total += static_cast<std::uint64_t>(got);
  }
  return gz.finish();
}

// Writes the take at final_path through the temporary name beside it, the stream coming from
// write (given the temporary file); the temporary file never outlives a failure.
template <class Write>
base::Status<PtkError> compress_into_place(const fs::path& final_path, Write&& write) {
  const fs::path tmp = ptk_gztmp_path(final_path);
  // Left by a finish that was killed; unlink never follows a link and leaves a folder alone.
  (void)::unlink(tmp.c_str());
  auto created = platform::create_new_file(tmp, 0600);
  if (!created) return unexpected(PtkError::io(created.error()));
  platform::UniqueFd out = std::move(created).value();
  auto fail = [&](PtkError e) -> base::Status<PtkError> {
    out.close();
    (void)::unlink(tmp.c_str());
    return unexpected(std::move(e));
  };
  // The order matters: content, permissions, fsync, close and then rename, so that the final name
  // never shows a take that is partly written or not yet synced.
  if (auto r = write(out.get()); !r) return fail(std::move(r).error());
  // The finished take keeps the permissions takes have always had (0644 under the user's mask).
  if (::fchmod(out.get(), 0644 & ~process_umask()) != 0) return fail(PtkError::io(last_error()));
  if (::fsync(out.get()) != 0) return fail(PtkError::io(last_error()));
  if (auto ec = out.close()) return fail(PtkError::io(ec));
  if (auto ec = rename_no_replace(tmp, final_path)) {
    (void)::unlink(tmp.c_str());
    return unexpected(PtkError::io(ec));
  }
  return Ok{};
}

// Reads exactly n bytes at `at`.
bool pread_all(int fd, std::uint8_t* p, std::size_t n, std::uint64_t at) {
  while (n > 0) {
    const ssize_t got = pread_some(fd, p, n, static_cast<off_t>(at));
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
    at += static_cast<std::uint64_t>(got);
  }
  return true;
}

}  // namespace

base::Result<fs::path, PtkError> ptk_writer_finish(PtkWriter&& writer) {
  // Held locally, so an early return closes the file through the destructor while the working file
  // stays on disk for ptk_load.
  PtkWriter w = std::move(writer);
  // The records whole on disk first: everything after them must be either whole or gone.
  if (auto r = w.drain(); !r) return unexpected(std::move(r).error());
  // Fixed before the index is added: offset_ does not count index bytes, and this is where the
  // index starts and where roll_back cuts.
  const std::uint64_t records_end = w.offset_;
  // Cut off whatever part of the index or final header got written (index bytes would read as
  // frames at time ~0) and put the opening header back, so the file reads as records alone.
  auto roll_back = [&](PtkError e) -> base::Result<fs::path, PtkError> {
    w.buf_.clear();
    (void)::ftruncate(w.fd_, static_cast<off_t>(records_end));
    (void)pwrite_all(w.fd_, reinterpret_cast<const std::uint8_t*>(w.opening_header_.data()), w.opening_header_.size(),
                     8);
    return unexpected(std::move(e));
  };
  for (std::uint32_t e : w.index_) {
    std::uint8_t b[4];
    put_u32(b, e);
    if (auto r = w.write_bytes(b, 4); !r) return roll_back(std::move(r).error());
  }
  if (auto r = w.drain(); !r) return roll_back(std::move(r).error());

  PtkHeader final_header = w.header_;
  final_header.totalFrames = w.index_.size();
  // Last minus first time: frames from 40 to 1040 last 1000. Without frames the fallback makes the
  // difference 0.
  final_header.durationMs = w.last_time_ - w.first_time_.value_or(w.last_time_);
  final_header.frameIndexOffset = records_end;
  final_header.dataEndOffset = records_end;
  std::string text = ptk_header_to_json(final_header);
  // Sizing at opening leaves room for every finished header; refuse rather than overwrite records.
  if (text.size() > w.header_len_) {
    return roll_back(PtkError::io("final header does not fit its reserved area"));
  }
  // Padded with zeros over the whole area, so nothing of the opening header stays behind the new
  // text.
  text.resize(w.header_len_, '\0');
  // Offset 8 is just behind the magic and the length, which stay as written at opening. The sync
  // puts the finished stream on disk before the compressing starts.
  if (!pwrite_all(w.fd_, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), 8) || ::fsync(w.fd_) != 0) {
    return roll_back(PtkError::io(last_error()));
  }
  w.header_ = std::move(final_header);

  const std::uint64_t len = records_end + 4 * std::uint64_t{w.index_.size()};
  if (auto r = compress_into_place(w.final_path_, [&](int out) { return gzip_fd(w.fd_, len, out); }); !r) {
    // No roll-back here: the working file is now a whole finished stream with its index, and loads
    // by itself.
    return unexpected(std::move(r).error());
  }
  ::close(std::exchange(w.fd_, -1));
  (void)::unlink(w.raw_path_.c_str());
  // The working file is removed only after the take stands under its final name, so a stop in
  // between leaves both files rather than none.
  return w.final_path_;
}

base::Result<fs::path, PtkError> ptk_writer_finish_narrowed(PtkWriter&& writer, const PtkNarrowing& keep) {
  // Unlike the plain finish, this leaves the working file's records and header as they are: the
  // narrowed stream is built while it is compressed, so a failure leaves the full recording in
  // place.
  PtkWriter w = std::move(writer);
  if (auto r = w.drain(); !r) return unexpected(std::move(r).error());
  const TrackInfo& wide = w.header_.tracks;
  // Entries are indices into the take's own name lists; one past the end would make the offsets
  // below point into another group.
  for (std::uint32_t e : keep.body) {
    if (e >= wide.boneNames.size()) return unexpected(PtkError::io("narrowing names a bone the take lacks"));
  }
  for (std::uint32_t e : keep.fingers) {
    if (e >= wide.fingerBoneNames.size()) return unexpected(PtkError::io("narrowing names a finger the take lacks"));
  }
  if (keep.body_first.size() != keep.body.size() || keep.fingers_first.size() != keep.fingers.size()) {
    return unexpected(PtkError::io("narrowing without first frames"));
  }
  TrackInfo narrow;
  for (std::uint32_t e : keep.body) narrow.boneNames.push_back(wide.boneNames[e]);
  if (keep.blendshapes) narrow.blendshapeNames = wide.blendshapeNames;
  for (std::uint32_t e : keep.fingers) narrow.fingerBoneNames.push_back(wide.fingerBoneNames[e]);
  narrow.propNames = wide.propNames;

  auto flags_of = [&w](std::size_t i, std::uint8_t& f) { return pread_all(w.fd_, &f, 1, w.index_[i] + 8); };
  // A group left without names loses its flag, so the record gets no empty group. Props are not
  // narrowed and keep theirs.
  auto narrow_flags = [&](std::uint8_t f) {
    if (narrow.boneNames.empty()) f &= static_cast<std::uint8_t>(~FLAG_BODY);
    if (narrow.blendshapeNames.empty()) f &= static_cast<std::uint8_t>(~FLAG_BLENDSHAPES);
    if (narrow.fingerBoneNames.empty()) f &= static_cast<std::uint8_t>(~FLAG_FINGERS);
    return static_cast<std::uint8_t>(f & 0x0F);
  };
  // The offset of a group's values inside a working-file record with these flags.
  auto group_at = [&wide](std::uint8_t f, std::uint8_t bit) {
    // Behind the 9 bytes of time and flags come the groups whose lower bits are set: with a body
    // of 2 bones and no blendshapes, fingers start at 9 + 4 * 14 = 65.
    std::uint64_t at = 9;
    for (std::uint8_t b = FLAG_BODY; b < bit; b = static_cast<std::uint8_t>(b << 1)) {
      if (f & b) at += 4 * ptk_value_count(wide, b);
    }
    return at;
  };

  // The position a bone first came with stands for it in the frames before, at rest rotation.
  auto first_positions = [&](const std::vector<std::uint32_t>& entries, const std::vector<std::uint64_t>& first,
                             std::uint8_t bit) -> base::Result<std::vector<std::array<std::uint8_t, 12>>, PtkError> {
    std::vector<std::array<std::uint8_t, 12>> out(entries.size());
    for (std::size_t k = 0; k < entries.size(); ++k) {
      out[k].fill(0);
      // A first frame of 0 needs no filling, and one past the end means the bone never came, so
      // the position stays zero.
      if (first[k] == 0 || first[k] >= w.index_.size()) continue;
      std::uint8_t f = 0;
      if (!flags_of(first[k], f)) return unexpected(PtkError::io(last_error()));
      if (!(f & bit)) continue;
      // A bone is 28 bytes, seven floats, and the first 12 are its position. The bytes are copied
      // as stored, already in the stream's order.
      if (!pread_all(w.fd_, out[k].data(), 12, w.index_[first[k]] + group_at(f, bit) + 28 * std::uint64_t{entries[k]}))
        return unexpected(PtkError::io(last_error()));
    }
    return out;
  };
  auto body_pos = first_positions(keep.body, keep.body_first, FLAG_BODY);
  if (!body_pos) return unexpected(std::move(body_pos).error());
  auto finger_pos = first_positions(keep.fingers, keep.fingers_first, FLAG_FINGERS);
  if (!finger_pos) return unexpected(std::move(finger_pos).error());

  // The layout of the finished stream: its header area and where every record starts.
  PtkHeader header = w.header_;
  header.tracks = narrow;
  PtkHeader sizing = header;
  sizing.totalFrames = PTK_PLACEHOLDER;
  sizing.durationMs = static_cast<double>(PTK_PLACEHOLDER);
  sizing.frameIndexOffset = PTK_PLACEHOLDER;
  sizing.dataEndOffset = PTK_PLACEHOLDER;
  const std::uint32_t header_len = static_cast<std::uint32_t>(ptk_header_to_json(sizing).size() + PTK_HEADER_SLACK);
  // The gzip output is written front to back, and the header at its start must state where the
  // index begins, so the record sizes are worked out from the flags before anything is written.
  std::vector<std::uint32_t> index;
  index.reserve(w.index_.size());
  std::uint64_t end = 8 + std::uint64_t{header_len};
  for (std::size_t i = 0; i < w.index_.size(); ++i) {
    std::uint8_t f = 0;
    if (!flags_of(i, f)) return unexpected(PtkError::io(last_error()));
    // Records only ever shrink here, so every start stays below the wide one's.
    index.push_back(static_cast<std::uint32_t>(end));
    // With body values only, keeping 4 of 50 bones makes a record of 9 + 4 * 28 = 121 bytes
    // instead of 1409.
    end += 9 + 4 * ptk_value_count(narrow, narrow_flags(f));
  }
  header.totalFrames = index.size();
  header.durationMs = w.last_time_ - w.first_time_.value_or(w.last_time_);
  header.frameIndexOffset = end;
  header.dataEndOffset = end;
  std::string text = ptk_header_to_json(header);
  if (text.size() > header_len) return unexpected(PtkError::io("final header does not fit its reserved area"));

  auto write = [&](int out) -> base::Status<PtkError> {
    GzipOut gz(out);
    if (auto r = gz.begin(); !r) return r;
    std::vector<std::uint8_t> head(8 + std::size_t{header_len}, 0);
    std::copy(PTK_MAGIC.begin(), PTK_MAGIC.end(), head.begin());
    put_u32(head.data() + 4, header_len);
    std::memcpy(head.data() + 8, text.data(), text.size());
    if (auto r = gz.feed(head.data(), head.size()); !r) return r;

    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> rec;
    auto copy_entries = [&](std::uint8_t f, std::uint8_t bit, const std::vector<std::uint32_t>& entries,
                            const std::vector<std::uint64_t>& first,
                            const std::vector<std::array<std::uint8_t, 12>>& pos, std::size_t frame) {
      const std::uint64_t base = group_at(f, bit);
      for (std::size_t k = 0; k < entries.size(); ++k) {
        const std::uint8_t* v = in.data() + base + 28 * std::uint64_t{entries[k]};
        // A bone first seen in frame 30 gets that frame's position in frames 0 to 29 and its own
        // values from 30 on.
        if (frame < first[k]) {
          static constexpr std::uint8_t kRest[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x3F, 0x80, 0, 0};
          rec.insert(rec.end(), pos[k].begin(), pos[k].end());
          rec.insert(rec.end(), kRest, kRest + 16);
        } else {
          rec.insert(rec.end(), v, v + 28);
        }
      }
    };
    for (std::size_t i = 0; i < w.index_.size(); ++i) {
      std::uint8_t f = 0;
      if (!flags_of(i, f)) return unexpected(PtkError::io(last_error()));
      f &= 0x0F;
      // The size follows from the flags and the wide lists, since the index entries of the working
      // file only give starts.
      in.resize(9 + 4 * ptk_value_count(wide, f));
      if (!pread_all(w.fd_, in.data(), in.size(), w.index_[i])) return unexpected(PtkError::io(last_error()));
      const std::uint8_t nf = narrow_flags(f);
      // The time is copied byte for byte, so it is exactly the recorded one; only the flags are
      // written anew.
      rec.assign(in.begin(), in.begin() + 8);
      rec.push_back(nf);
      if (nf & FLAG_BODY) copy_entries(f, FLAG_BODY, keep.body, keep.body_first, *body_pos, i);
      if (nf & FLAG_BLENDSHAPES) {
        const std::uint64_t base = group_at(f, FLAG_BLENDSHAPES);
        rec.insert(rec.end(), in.begin() + static_cast<std::ptrdiff_t>(base),
                   in.begin() + static_cast<std::ptrdiff_t>(base + 4 * wide.blendshapeNames.size()));
      }
      if (nf & FLAG_FINGERS) copy_entries(f, FLAG_FINGERS, keep.fingers, keep.fingers_first, *finger_pos, i);
      if (nf & FLAG_PROPS) {
        const std::uint64_t base = group_at(f, FLAG_PROPS);
        rec.insert(rec.end(), in.begin() + static_cast<std::ptrdiff_t>(base), in.end());
      }
      if (auto r = gz.feed(rec.data(), rec.size()); !r) return r;
    }
    std::vector<std::uint8_t> idx(4 * index.size());
    for (std::size_t i = 0; i < index.size(); ++i) put_u32(idx.data() + 4 * i, index[i]);
    if (auto r = gz.feed(idx.data(), idx.size()); !r) return r;
    return gz.finish();
  };
  if (auto r = compress_into_place(w.final_path_, write); !r) return unexpected(std::move(r).error());
  ::close(std::exchange(w.fd_, -1));
  (void)::unlink(w.raw_path_.c_str());
  return w.final_path_;
}

// ---------------------------------------------------------------------------------------------
// Reader

base::Result<std::vector<std::uint8_t>, std::string> ptk_gunzip(std::span<const std::uint8_t> data,
                                                                std::uint64_t max_out) try {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return unexpected(std::string("inflate init failed"));
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  std::vector<std::uint8_t> out;
  // A first guess of four times the input, never above the caller's limit.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(4 * std::uint64_t{data.size()}, max_out)));
  std::size_t pos = 0;
  z.next_in = const_cast<Bytef*>(data.data());
  for (;;) {
    // zlib counts input in 32-bit pieces.
    if (z.avail_in == 0 && pos < data.size()) {
      std::size_t n = std::min<std::size_t>(data.size() - pos, 1u << 30);
      z.next_in = const_cast<Bytef*>(data.data() + pos);
      z.avail_in = static_cast<uInt>(n);
      pos += n;
    }
    if (out.size() == out.capacity()) {
      // Full and at the limit: refused before asking for more memory. Otherwise the capacity
      // doubles, from at least 65536, with the last step cut to max_out.
      if (out.size() >= max_out) return unexpected(std::string("decompressed data is too large"));
      std::uint64_t next = std::min<std::uint64_t>(std::max<std::uint64_t>(out.capacity() * 2, 65536), max_out);
      out.reserve(static_cast<std::size_t>(next));
    }
    std::size_t before = out.size();
    std::size_t room = std::min<std::size_t>(out.capacity() - before, 1u << 30);
    out.resize(before + room);
    z.next_out = out.data() + before;
    z.avail_out = static_cast<uInt>(room);
    int rc = inflate(&z, Z_NO_FLUSH);
    // Cut back to what inflate really produced, as the vector was grown to its whole capacity
    // beforehand.
    out.resize(before + (room - z.avail_out));
    if (rc == Z_STREAM_END) return out;
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && pos >= data.size()) {
      return unexpected(std::string("unexpected end of file"));
    }
    // Z_BUF_ERROR only says that no progress was possible in this call; with input or room still
    // to come the loop goes on.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return unexpected(std::string(z.msg != nullptr ? z.msg : zError(rc)));
    }
    // All input given, and room left in the output, yet no end marker: the data was cut off.
    if (rc == Z_OK && z.avail_in == 0 && pos >= data.size() && z.avail_out != 0) {
      return unexpected(std::string("unexpected end of file"));
    }
  }
} catch (const std::bad_alloc&) {
  return unexpected(std::make_error_code(std::errc::not_enough_memory).message());
} catch (const std::length_error&) {
  return unexpected(std::make_error_code(std::errc::not_enough_memory).message());
}

namespace {

// Parses a ptk stream from the pieces it arrives in, keeping only the frames and their values:
// the stream itself is never held whole. Gives the same take as a parse of the whole stream.
class StreamParser {
 public:
  // Bytes of the stream seen so far.
  std::uint64_t consumed() const { return pos_; }
  bool header_read() const { return phase_ != Phase::Head; }
  const PtkHeader& header() const { return take_.header; }

  // The stream length a finished header promises (records, then 4 index bytes per frame).
  std::optional<std::uint64_t> promised_length() const {
    if (!end_) return std::nullopt;
    const std::uint64_t frames = take_.header.totalFrames;
    // Saturates instead of overflowing, so an absurd frame count still compares as too long.
    if (frames > (std::numeric_limits<std::uint64_t>::max() - *end_) / 4)
      return std::numeric_limits<std::uint64_t>::max();
    return *end_ + 4 * frames;
  }

  base::Status<PtkError> feed(const std::uint8_t* p, std::size_t n) {
    // Each phase reports how much it used, and the rest of the piece goes to the next phase, so
    // pieces may be split anywhere, even inside a number.
    while (n > 0) {
      std::size_t used = 0;
      if (phase_ == Phase::Head) {
        auto r = head(p, n, used);
        if (!r) return r;
      } else if (phase_ == Phase::Records) {
        used = records(p, n);
      } else {
        used = n;  // past the records: only counted
      }
      pos_ += used;
      p += used;
      n -= used;
    }
    return Ok{};
  }

  // At least one record is whole.
  bool has_frame() const { return take_.frames.size() > (in_record_ ? 1u : 0u); }

  base::Result<PtkTake, PtkError> finish() {
    if (phase_ == Phase::Head) {
      // Too short for magic and length is no ptk; with both read, it was the header that was cut
      // off.
      if (head_.size() < 8) return unexpected(PtkError::not_ptk());
      return unexpected(PtkError::bad_header("헤더 길이 " + std::to_string(len_)));
    }
    if (in_record_) {
      // A record cut off by the end of the stream is not a frame.
      take_.values.resize(take_.frames.back().start);
      take_.frames.pop_back();
    }
    // The index counts as present only when the stream goes on past the stated end: with the end
    // at 5000, a stream of 5000 bytes or fewer has none.
    take_.no_index = !(end_ && *end_ < pos_);
    take_.values.shrink_to_fit();
    // The take is moved out, so finish can be called once only.
    return std::move(take_);
  }

 private:
  enum class Phase : std::uint8_t { Head, Records, Past };

  base::Status<PtkError> head(const std::uint8_t* p, std::size_t n, std::size_t& used) {
    // Asks for the 8 fixed bytes first and the header area after them, never more, so that no
    // record byte lands in head_.
    const std::size_t want = (head_.size() < 8 ? 8 : 8 + std::size_t{len_}) - head_.size();
    used = std::min(want, n);
    const std::size_t before = head_.size();
    head_.insert(head_.end(), p, p + used);
    // Checked as the bytes arrive, so a wrong file is refused from its first differing byte.
    for (std::size_t i = before; i < std::min<std::size_t>(head_.size(), 4); ++i) {
      if (head_[i] != PTK_MAGIC[i]) return unexpected(PtkError::not_ptk());
    }
    if (before < 8 && head_.size() >= 8) {
      len_ = get_u32(head_.data() + 4);
      if (len_ == 0 || len_ > PTK_MAX_HEADER_LEN) {
        return unexpected(PtkError::bad_header("헤더 길이 " + std::to_string(len_)));
      }
      return Ok{};
    }
    if (head_.size() < 8 || head_.size() < 8 + std::size_t{len_}) return Ok{};

    const std::uint8_t* area = head_.data() + 8;
    const std::uint8_t* nul = std::find(area, area + len_, std::uint8_t{0});
    const auto text_len = static_cast<std::size_t>(nul - area);
    if (std::string err = utf8_error(area, text_len); !err.empty()) return unexpected(PtkError::bad_header(err));
    auto header = ptk_header_from_json(std::string_view(reinterpret_cast<const char*>(area), text_len));
    if (!header) return unexpected(PtkError::bad_header(header.error().text()));
    take_.header = std::move(header).value();
    head_ = {};
    const PtkHeader& h = take_.header;
    data_start_ = 8 + std::uint64_t{len_};
    at_ = data_start_;
    const std::optional<std::uint64_t> end = h.frameIndexOffset ? h.frameIndexOffset : h.dataEndOffset;
    // Only an end inside the stream counts; whether it is, the stream's length tells at the finish.
    if (end && *end >= data_start_ && h.totalFrames != 0) end_ = *end;
    // Ordered by flag bit, so records can add counts_[b] for each set bit.
    counts_[0] = 7 * std::uint64_t{h.tracks.boneNames.size()};
    counts_[1] = h.tracks.blendshapeNames.size();
    counts_[2] = 7 * std::uint64_t{h.tracks.fingerBoneNames.size()};
    counts_[3] = 7 * std::uint64_t{h.tracks.propNames.size()};
    phase_ = Phase::Records;
    return Ok{};
  }

  // The scan ends here; the rest of the stream is only counted.
  void stop() { phase_ = Phase::Past; }

  std::size_t records(const std::uint8_t* p, std::size_t n) {
    std::size_t used = 0;
    while (used < n && phase_ == Phase::Records) {
      if (!in_record_) {
        // Checked at a record's start only: fewer than 9 bytes before the end cannot hold time and
        // flags. That also keeps the subtraction of 9 further down from wrapping.
        if (rec_fill_ == 0 && end_ && (*end_ < at_ || *end_ - at_ < 9)) {
          stop();
          break;
        }
        const std::size_t k = std::min<std::size_t>(9 - rec_fill_, n - used);
        std::memcpy(rec_head_ + rec_fill_, p + used, k);
        rec_fill_ += k;
        used += k;
        if (rec_fill_ < 9) break;
        rec_fill_ = 0;
        const double time = std::bit_cast<double>(get_u64(rec_head_));
        const std::uint8_t flags = rec_head_[8];
        // Without a stated end this can end the scan: bytes that cannot be a record header are
        // taken as the end of the records.
        if (!std::isfinite(time) || flags >= 16) {
          stop();
          break;
        }
        // A record does not store its length; the header's lists give it. The check after the loop
        // divides the room left instead of multiplying the count, so it cannot overflow.
        std::uint64_t count = 0;
        for (int b = 0; b < 4; ++b) {
          if (flags & (1u << b)) count += counts_[b];
        }
        // A record running past the end of the record area ends the scan.
        if (end_ && count > (*end_ - at_ - 9) / 4) {
          stop();
          break;
        }
        // Entered before its values arrive, with start at the current end of values; finish takes
        // it out again if the stream ends inside it.
        take_.frames.push_back(PtkFrameEntry{time, take_.values.size(), flags});
        values_left_ = count;
        rec_len_ = 9 + 4 * count;
        in_record_ = true;
      }
      // Whole values straight from the input, a split one through val_.
      while (values_left_ > 0 && used < n) {
        // With 6 bytes left in a piece, one value is read directly and 2 bytes wait in val_ until
        // the next piece brings the other 2.
        if (val_fill_ > 0 || n - used < 4) {
          const std::size_t k = std::min<std::size_t>(4 - val_fill_, n - used);
          std::memcpy(val_ + val_fill_, p + used, k);
          val_fill_ += k;
          used += k;
          if (val_fill_ < 4) break;
          val_fill_ = 0;
          take_.values.push_back(std::bit_cast<float>(get_u32(val_)));
          --values_left_;
          continue;
        }
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(values_left_, (n - used) / 4));
        for (std::size_t i = 0; i < k; ++i) take_.values.push_back(std::bit_cast<float>(get_u32(p + used + 4 * i)));
        used += 4 * k;
        values_left_ -= k;
      }
      if (values_left_ == 0) {
        in_record_ = false;
        at_ += rec_len_;
      }
    }
    return used;
  }

  Phase phase_ = Phase::Head;
  std::vector<std::uint8_t> head_;  // magic, length and header area until the header is read
  std::uint32_t len_ = 0;
  std::uint64_t pos_ = 0;
  std::uint64_t data_start_ = 0;
  std::optional<std::uint64_t> end_;  // the record area's end the header gives
  std::uint64_t counts_[4] = {};
  std::uint64_t at_ = 0;  // where the current record starts
  std::uint8_t rec_head_[9] = {};
  // Fill counts persist between feed calls, which is how a record header split over two pieces is
  // put together.
  std::size_t rec_fill_ = 0;
  bool in_record_ = false;
  std::uint64_t values_left_ = 0;
  std::uint64_t rec_len_ = 0;
  std::uint8_t val_[4] = {};
  std::size_t val_fill_ = 0;
  PtkTake take_;
};

// The largest stream accepted: every record starts below 4 GiB, the index adds 4 bytes per
// record of at least 9 bytes, plus room for one last big record.
constexpr std::uint64_t kMaxStreamLen = 8ull << 30;
constexpr std::size_t kReadChunk = 1 << 16;

base::Result<PtkTake, PtkError> parse_fd(int fd) {
  StreamParser parser;
  std::vector<std::uint8_t> buf(kReadChunk);
  for (;;) {
    ssize_t got = read_some(fd, buf.data(), buf.size());
    if (got < 0) return unexpected(PtkError::io(last_error()));
    if (got == 0) break;
    if (auto r = parser.feed(buf.data(), static_cast<std::size_t>(got)); !r) return unexpected(std::move(r).error());
    if (parser.consumed() > kMaxStreamLen)
      return unexpected(PtkError::io(std::error_code(platform::FileErrc::too_large)));
  }
  return parser.finish();
}

// Inflates the gzip member in fd (file_size bytes) into the parser as it arrives.
base::Result<PtkTake, PtkError> parse_gzip_fd(int fd, std::uint64_t file_size) {
  // Deflate can only expand so far, so the file's own size bounds the output well below the
  // general maximum for small files.
  const std::uint64_t limit = std::min(kMaxStreamLen, file_size * kPtkMaxDeflateRatio + 1024);
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return unexpected(PtkError::io("inflate init failed"));
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  StreamParser parser;
  bool checked_promise = false;
  std::vector<std::uint8_t> in(kReadChunk);
  std::vector<std::uint8_t> out(kReadChunk);
  bool eof = false;
  for (;;) {
    if (z.avail_in == 0 && !eof) {
      ssize_t got = read_some(fd, in.data(), in.size());
      if (got < 0) return unexpected(PtkError::io(last_error()));
      eof = static_cast<std::size_t>(got) < in.size();
      z.next_in = in.data();
      z.avail_in = static_cast<uInt>(got);
    }
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t have = out.size() - z.avail_out;
    if (have > 0) {
      if (auto r = parser.feed(out.data(), have); !r) return unexpected(std::move(r).error());
      if (parser.consumed() > limit) return unexpected(PtkError::io("decompressed data is too large"));
      // As soon as the header is read, its frame count is held against the limit, so an impossible
      // one fails before the rest is unpacked.
      if (!checked_promise && parser.header_read()) {
        checked_promise = true;
        auto promised = parser.promised_length();
        if (promised && *promised > limit) {
          return unexpected(PtkError::bad_header("프레임 수 " + std::to_string(parser.header().totalFrames) +
                                                 "이(가) 파일 크기에 맞지 않아요"));
        }
      }
    }
    // Bytes after the gzip member are not read as part of the take.
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && eof) return unexpected(PtkError::io("unexpected end of file"));
    if (rc != Z_OK && rc != Z_BUF_ERROR) return unexpected(PtkError::io(z.msg != nullptr ? z.msg : zError(rc)));
    if (rc == Z_OK && z.avail_in == 0 && eof && z.avail_out != 0) {
      return unexpected(PtkError::io("unexpected end of file"));
    }
  }
  return parser.finish();
}

// One file, compressed or not. Out of memory is an error value like any other.
base::Result<PtkTake, PtkError> load_file(platform::OpenedFile& file) try {
  // pread leaves the file position at the start, so the parser then reads from byte 0.
  std::uint8_t magic[2] = {};
  ssize_t got = pread_some(file.fd.get(), magic, 2, 0);
  if (got < 0) return unexpected(PtkError::io(last_error()));
  if (got == 2 && magic[0] == 0x1F && magic[1] == 0x8B) return parse_gzip_fd(file.fd.get(), file.size);
  return parse_fd(file.fd.get());
} catch (const std::bad_alloc&) {
  return unexpected(out_of_memory());
} catch (const std::length_error&) {
  return unexpected(out_of_memory());
}

bool is_missing(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

}  // namespace

base::Result<PtkTake, PtkError> ptk_parse(std::span<const std::uint8_t> bytes) try {
  StreamParser parser;
  if (auto r = parser.feed(bytes.data(), bytes.size()); !r) return unexpected(std::move(r).error());
  return parser.finish();
} catch (const std::bad_alloc&) {
  return unexpected(out_of_memory());
} catch (const std::length_error&) {
  return unexpected(out_of_memory());
}

base::Result<PtkTake, PtkError> ptk_load(const fs::path& path) {
  const fs::path raw = ptk_raw_path(path);
  auto file = platform::open_regular_file(path, kMaxStreamLen);
  bool from_raw = false;
  if (!file) {
    // Only a missing file leads to the working file; any other error, such as no permission, is
    // reported as it is.
    if (!is_missing(file.error())) return unexpected(PtkError::io(file.error()));
    file = platform::open_regular_file(raw, kMaxStreamLen);
    if (!file) return unexpected(PtkError::io(file.error()));
    from_raw = true;
  }
  auto take = load_file(*file);
  if (take || from_raw) return take;
  // A broken compressed take falls back to the working file it came from.
  file->fd.close();
  auto rawf = platform::open_regular_file(raw, kMaxStreamLen);
  if (!rawf) {
    // Without a working file the error of the compressed take is the one worth reporting.
    if (is_missing(rawf.error())) return take;
    return unexpected(PtkError::io(rawf.error()));
  }
  return load_file(*rawf);
}

bool ptk_file_holds_no_frame(const fs::path& file) {
  // True needs a read to the end without a whole record; a failure to open, read or parse gives
  // false, so an unreadable file is not reported as holding none. An empty file gives true.
  auto opened = platform::open_regular_file(file, kMaxStreamLen);
  if (!opened) return false;
  try {
    StreamParser parser;
    std::vector<std::uint8_t> buf(kReadChunk);
    for (;;) {
      const ssize_t got = read_some(opened->fd.get(), buf.data(), buf.size());
      if (got < 0) return false;
      if (got == 0) return true;
      if (!parser.feed(buf.data(), static_cast<std::size_t>(got))) return false;
      if (parser.has_frame()) return false;
    }
  } catch (const std::exception&) {
    return false;
  }
}

PtkFrame ptk_frame_view(const PtkTake& take, std::size_t i) {
  // The spans point into take.values, so the view is valid only while the take lives unchanged.
  // The index is not checked.
  const PtkFrameEntry& f = take.frames[i];
  const TrackInfo& t = take.header.tracks;
  PtkFrame out;
  out.time = f.time;
  out.flags = f.flags;
  std::size_t at = f.start;
  auto cut = [&](std::uint8_t bit, std::size_t count, std::span<const float>& slot) {
    // An absent group takes no room, so at moves on only for those present: with 2 bones and 3
    // blendshapes from start 100, the body is 100 to 113 and the blendshapes 114 to 116. Calls
    // must follow flag order.
    if (!(f.flags & bit)) return;
    slot = std::span<const float>(take.values).subspan(at, count);
    at += count;
  };
  cut(FLAG_BODY, 7 * t.boneNames.size(), out.body);
  cut(FLAG_BLENDSHAPES, t.blendshapeNames.size(), out.blendshapes);
  cut(FLAG_FINGERS, 7 * t.fingerBoneNames.size(), out.fingers);
  cut(FLAG_PROPS, 7 * t.propNames.size(), out.props);
  return out;
}

}  // namespace plimo::core
