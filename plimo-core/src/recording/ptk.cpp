#include "plimo/core/recording/ptk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include "plimo/base/json_record.hpp"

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

// The largest uncompressed stream accepted from a gzip file: every record starts below 4 GiB,
// the index adds 4 bytes per record of at least 9 bytes, plus room for one last big record.
constexpr std::uint64_t kMaxStreamLen = 8ull << 30;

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

std::error_code last_error() { return {errno, std::generic_category()}; }

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

bool pwrite_all(int fd, const std::uint8_t* p, std::size_t n, off_t at) {
  while (n > 0) {
    ssize_t k = ::pwrite(fd, p, n, at);
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += k;
    n -= static_cast<std::size_t>(k);
    at += k;
  }
  return true;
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

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Closes and reports the failure of close itself.
  bool close() {
    int f = std::exchange(fd, -1);
    return f < 0 || ::close(f) == 0;
  }
};

// Whole file into memory; errno-style error on failure.
base::Result<std::vector<std::uint8_t>, std::error_code> read_whole(int fd) {
  std::vector<std::uint8_t> data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t chunk[65536];
  for (;;) {
    ssize_t k = ::read(fd, chunk, sizeof chunk);
    if (k < 0) {
      if (errno == EINTR) continue;
      return unexpected(last_error());
    }
    if (k == 0) break;
    data.insert(data.end(), chunk, chunk + k);
  }
  return data;
}

// The text of a UTF-8 failure, or empty when s is valid.
std::string utf8_error(const std::uint8_t* s, std::size_t n) {
  auto invalid = [](std::size_t len, std::size_t at) {
    return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " + std::to_string(at);
  };
  auto incomplete = [](std::size_t at) { return "incomplete utf-8 byte sequence from index " + std::to_string(at); };
  auto cont = [](std::uint8_t b) { return (b & 0xC0) == 0x80; };
  std::size_t i = 0;
  while (i < n) {
    std::uint8_t first = s[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    int width = first >= 0xC2 && first <= 0xDF   ? 2
                : first >= 0xE0 && first <= 0xEF ? 3
                : first >= 0xF0 && first <= 0xF4 ? 4
                                                 : 0;
    if (width == 0) return invalid(1, i);
    if (i + 1 >= n) return incomplete(i);
    std::uint8_t b1 = s[i + 1];
    bool ok1 = false;
    if (width == 2) {
      ok1 = cont(b1);
    } else if (width == 3) {
      ok1 = first == 0xE0 ? (b1 >= 0xA0 && b1 <= 0xBF) : first == 0xED ? (b1 >= 0x80 && b1 <= 0x9F) : cont(b1);
    } else {
      ok1 = first == 0xF0 ? (b1 >= 0x90 && b1 <= 0xBF) : first == 0xF4 ? (b1 >= 0x80 && b1 <= 0x8F) : cont(b1);
    }
    if (!ok1) return invalid(1, i);
    for (int k = 2; k < width; ++k) {
      if (i + static_cast<std::size_t>(k) >= n) return incomplete(i);
      if (!cont(s[i + static_cast<std::size_t>(k)])) return invalid(static_cast<std::size_t>(k), i);
    }
    i += static_cast<std::size_t>(width);
  }
  return {};
}

}  // namespace

std::string ptk_header_to_json(const PtkHeader& h) { return json::to_json(kPtkHeader, h); }

base::Result<PtkHeader, json::ReadError> ptk_header_from_json(std::string_view text) {
  return json::from_text(text, kPtkHeader);
}

std::uint64_t ptk_value_count(const TrackInfo& t, std::uint8_t flags) {
  std::uint64_t n = 0;
  if (flags & FLAG_BODY) n += 7 * std::uint64_t{t.boneNames.size()};
  if (flags & FLAG_BLENDSHAPES) n += t.blendshapeNames.size();
  if (flags & FLAG_FINGERS) n += 7 * std::uint64_t{t.fingerBoneNames.size()};
  if (flags & FLAG_PROPS) n += 7 * std::uint64_t{t.propNames.size()};
  return n;
}

fs::path ptk_raw_path(const fs::path& path) {
  fs::path p = path;
  p += ".raw";
  return p;
}

fs::path ptk_gztmp_path(const fs::path& path) {
  fs::path p = path;
  p.replace_extension("ptk.gztmp");
  return p;
}

// ---------------------------------------------------------------------------------------------
// Writer

PtkWriter::PtkWriter(PtkWriter&& o) noexcept { *this = std::move(o); }

PtkWriter& PtkWriter::operator=(PtkWriter&& o) noexcept {
  if (this != &o) {
    close_quietly();
    final_path_ = std::move(o.final_path_);
    raw_path_ = std::move(o.raw_path_);
    fd_ = std::exchange(o.fd_, -1);
    buf_ = std::move(o.buf_);
    header_ = std::move(o.header_);
    header_len_ = o.header_len_;
    offset_ = o.offset_;
    index_ = std::move(o.index_);
    scratch_ = std::move(o.scratch_);
    first_time_ = o.first_time_;
    last_time_ = o.last_time_;
    record_start_limit_ = o.record_start_limit_;
  }
  return *this;
}

PtkWriter::~PtkWriter() { close_quietly(); }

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
  bool ok = write_all(fd_, buf_.data(), buf_.size());
  auto ec = last_error();
  buf_.clear();  // a failed buffer is dropped; what reached the file stays
  if (!ok) return unexpected(PtkError::io(ec));
  return Ok{};
}

base::Status<PtkError> PtkWriter::write_bytes(const std::uint8_t* p, std::size_t n) {
  if (buf_.size() + n > kPtkWriteBuffer) {
    if (auto r = drain(); !r) return r;
  }
  if (n > kPtkWriteBuffer) {
    if (!write_all(fd_, p, n)) return unexpected(PtkError::io(last_error()));
    return Ok{};
  }
  buf_.insert(buf_.end(), p, p + n);
  return Ok{};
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
  header.totalFrames = 0;
  header.durationMs = 0.0;
  header.frameIndexOffset.reset();
  header.dataEndOffset.reset();

  PtkHeader sizing = header;
  sizing.totalFrames = PTK_PLACEHOLDER;
  sizing.durationMs = static_cast<double>(PTK_PLACEHOLDER);
  sizing.frameIndexOffset = PTK_PLACEHOLDER;
  sizing.dataEndOffset = PTK_PLACEHOLDER;
  std::size_t len = ptk_header_to_json(sizing).size() + PTK_HEADER_SLACK;
  if (len > PTK_MAX_HEADER_LEN)
    return unexpected(PtkError::io("header of " + std::to_string(len) + " bytes is too long"));
  w.header_len_ = static_cast<std::uint32_t>(len);

  w.fd_ = ::open(w.raw_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (w.fd_ < 0) return unexpected(PtkError::io(last_error()));
  w.buf_.reserve(kPtkWriteBuffer);
  w.scratch_.reserve(4096);

  std::string text = ptk_header_to_json(header);
  std::vector<std::uint8_t> area(8 + std::size_t{w.header_len_}, 0);
  std::copy(PTK_MAGIC.begin(), PTK_MAGIC.end(), area.begin());
  put_u32(area.data() + 4, w.header_len_);
  std::memcpy(area.data() + 8, text.data(), text.size());
  w.header_ = std::move(header);
  if (auto r = w.write_bytes(area.data(), area.size()); !r) {
    w.buf_.clear();
    return unexpected(std::move(r).error());
  }
  w.offset_ = 8 + std::uint64_t{w.header_len_};
  return w;
}

base::Status<PtkError> ptk_writer_write_frame(PtkWriter& w, double time, std::uint8_t flags,
                                              std::span<const float> body, std::span<const float> blendshapes,
                                              std::span<const float> fingers, std::span<const float> props) {
  if (w.offset_ > w.record_start_limit_) return unexpected(PtkError::too_large());
  flags &= 0x0F;
  std::size_t n = 0;
  const std::span<const float> groups[4] = {body, blendshapes, fingers, props};
  for (int b = 0; b < 4; ++b) {
    if (flags & (1u << b)) n += groups[b].size();
  }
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

namespace {

constexpr std::uint8_t kGzipHeader[10] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};

// The whole file at src as one gzip member into dst.
base::Status<PtkError> gzip_file(const fs::path& src, const fs::path& dst) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return unexpected(PtkError::io(last_error()));
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (out.fd < 0) return unexpected(PtkError::io(last_error()));

  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return unexpected(PtkError::io("deflate init failed"));
  }
  struct End {
    z_stream* z;
    ~End() { deflateEnd(z); }
  } end{&z};

  std::uint8_t inbuf[8192];
  std::uint8_t outbuf[8192];
  if (!write_all(out.fd, kGzipHeader, sizeof kGzipHeader)) return unexpected(PtkError::io(last_error()));
  uLong crc = crc32(0L, Z_NULL, 0);
  std::uint64_t total = 0;
  int flush = Z_NO_FLUSH;
  do {
    ssize_t got = read_some(in.fd, inbuf, sizeof inbuf);
    if (got < 0) return unexpected(PtkError::io(last_error()));
    if (static_cast<std::size_t>(got) < sizeof inbuf) flush = Z_FINISH;
    crc = crc32(crc, inbuf, static_cast<uInt>(got));
    total += static_cast<std::uint64_t>(got);
    z.next_in = inbuf;
    z.avail_in = static_cast<uInt>(got);
    do {
      z.next_out = outbuf;
      z.avail_out = sizeof outbuf;
      int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) return unexpected(PtkError::io("deflate failed"));
      std::size_t have = sizeof outbuf - z.avail_out;
      if (have > 0 && !write_all(out.fd, outbuf, have)) return unexpected(PtkError::io(last_error()));
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);

  std::uint8_t trailer[8];
  for (int i = 0; i < 4; ++i) {
    trailer[i] = static_cast<std::uint8_t>(crc >> (8 * i));
    trailer[4 + i] = static_cast<std::uint8_t>(total >> (8 * i));
  }
  if (!write_all(out.fd, trailer, sizeof trailer)) return unexpected(PtkError::io(last_error()));
  if (::fsync(out.fd) != 0) return unexpected(PtkError::io(last_error()));
  if (!out.close()) return unexpected(PtkError::io(last_error()));
  return Ok{};
}

}  // namespace

base::Result<fs::path, PtkError> ptk_writer_finish(PtkWriter&& writer) {
  PtkWriter w = std::move(writer);
  for (std::uint32_t e : w.index_) {
    std::uint8_t b[4];
    put_u32(b, e);
    if (auto r = w.write_bytes(b, 4); !r) return unexpected(std::move(r).error());
  }
  if (auto r = w.drain(); !r) return unexpected(std::move(r).error());
  Fd file(std::exchange(w.fd_, -1));

  w.header_.totalFrames = w.index_.size();
  w.header_.durationMs = w.last_time_ - w.first_time_.value_or(w.last_time_);
  w.header_.frameIndexOffset = w.offset_;
  w.header_.dataEndOffset = w.offset_;
  std::string text = ptk_header_to_json(w.header_);
  // Sizing at opening leaves room for every finished header; refuse rather than overwrite records.
  if (text.size() > w.header_len_) return unexpected(PtkError::io("final header does not fit its reserved area"));
  text.resize(w.header_len_, '\0');
  if (!pwrite_all(file.fd, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), 8) ||
      ::fsync(file.fd) != 0 || !file.close()) {
    return unexpected(PtkError::io(last_error()));
  }

  fs::path tmp = ptk_gztmp_path(w.final_path_);
  if (auto r = gzip_file(w.raw_path_, tmp); !r) return unexpected(std::move(r).error());
  if (::rename(tmp.c_str(), w.final_path_.c_str()) != 0) return unexpected(PtkError::io(last_error()));
  (void)::unlink(w.raw_path_.c_str());
  return w.final_path_;
}

// ---------------------------------------------------------------------------------------------
// Reader

base::Result<std::vector<std::uint8_t>, std::string> ptk_gunzip(std::span<const std::uint8_t> data,
                                                                std::uint64_t max_out) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return unexpected(std::string("inflate init failed"));
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  std::vector<std::uint8_t> out;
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
    out.resize(before + (room - z.avail_out));
    if (rc == Z_STREAM_END) return out;
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && pos >= data.size()) {
      return unexpected(std::string("unexpected end of file"));
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return unexpected(std::string(z.msg != nullptr ? z.msg : zError(rc)));
    }
    if (rc == Z_OK && z.avail_in == 0 && pos >= data.size() && z.avail_out != 0) {
      return unexpected(std::string("unexpected end of file"));
    }
  }
}

base::Result<PtkTake, PtkError> ptk_parse(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  if (n < 8 || !std::equal(PTK_MAGIC.begin(), PTK_MAGIC.end(), bytes.begin())) return unexpected(PtkError::not_ptk());
  const std::uint32_t len = get_u32(bytes.data() + 4);
  if (len == 0 || len > PTK_MAX_HEADER_LEN || 8 + std::uint64_t{len} > n) {
    return unexpected(PtkError::bad_header("헤더 길이 " + std::to_string(len)));
  }
  const std::uint8_t* area = bytes.data() + 8;
  const std::uint8_t* nul = std::find(area, area + len, std::uint8_t{0});
  const auto text_len = static_cast<std::size_t>(nul - area);
  if (std::string err = utf8_error(area, text_len); !err.empty()) return unexpected(PtkError::bad_header(err));
  auto header = ptk_header_from_json(std::string_view(reinterpret_cast<const char*>(area), text_len));
  if (!header) return unexpected(PtkError::bad_header(header.error().text()));

  PtkTake take;
  take.header = std::move(header).value();
  const PtkHeader& h = take.header;
  const std::uint64_t data_start = 8 + std::uint64_t{len};
  std::optional<std::uint64_t> end = h.frameIndexOffset ? h.frameIndexOffset : h.dataEndOffset;
  std::uint64_t e = n;
  if (end && *end >= data_start && *end <= n && h.totalFrames != 0) e = *end;
  take.no_index = e == n;

  const std::uint64_t counts[4] = {7 * std::uint64_t{h.tracks.boneNames.size()}, h.tracks.blendshapeNames.size(),
                                   7 * std::uint64_t{h.tracks.fingerBoneNames.size()},
                                   7 * std::uint64_t{h.tracks.propNames.size()}};
  take.values.reserve(static_cast<std::size_t>((e - data_start) / 4));
  std::uint64_t at = data_start;
  while (e - at >= 9) {
    const std::uint8_t* p = bytes.data() + at;
    double time = std::bit_cast<double>(get_u64(p));
    std::uint8_t flags = p[8];
    if (!std::isfinite(time) || flags >= 16) break;
    std::uint64_t count = 0;
    for (int b = 0; b < 4; ++b) {
      if (flags & (1u << b)) count += counts[b];
    }
    if (count > (e - at - 9) / 4) break;
    take.frames.push_back(PtkFrameEntry{time, take.values.size(), flags});
    const std::uint8_t* v = p + 9;
    for (std::uint64_t k = 0; k < count; ++k, v += 4) take.values.push_back(std::bit_cast<float>(get_u32(v)));
    at += 9 + 4 * count;
  }
  take.values.shrink_to_fit();
  return take;
}

base::Result<PtkTake, PtkError> ptk_load(const fs::path& path) {
  const fs::path raw = ptk_raw_path(path);
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) {
    if (errno != ENOENT) return unexpected(PtkError::io(last_error()));
    file.fd = ::open(raw.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) return unexpected(PtkError::io(last_error()));
  }
  auto data = read_whole(file.fd);
  if (!data) return unexpected(PtkError::io(data.error()));
  file.close();
  std::vector<std::uint8_t> bytes = std::move(data).value();
  if (bytes.size() >= 2 && bytes[0] == 0x1F && bytes[1] == 0x8B) {
    auto plain = ptk_gunzip(bytes, kMaxStreamLen);
    if (plain) {
      bytes = std::move(plain).value();
    } else {
      // A broken compressed take falls back to the working file it came from.
      Fd rawf(::open(raw.c_str(), O_RDONLY | O_CLOEXEC));
      if (rawf.fd < 0) {
        if (errno == ENOENT) return unexpected(PtkError::io(plain.error()));
        return unexpected(PtkError::io(last_error()));
      }
      auto rd = read_whole(rawf.fd);
      if (!rd) return unexpected(PtkError::io(rd.error()));
      bytes = std::move(rd).value();
    }
  }
  return ptk_parse(bytes);
}

PtkFrame ptk_frame_view(const PtkTake& take, std::size_t i) {
  const PtkFrameEntry& f = take.frames[i];
  const TrackInfo& t = take.header.tracks;
  PtkFrame out;
  out.time = f.time;
  out.flags = f.flags;
  std::size_t at = f.start;
  auto cut = [&](std::uint8_t bit, std::size_t count, std::span<const float>& slot) {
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
