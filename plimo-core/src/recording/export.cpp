/*
 * Shared helpers for exporting a recorded take, and the buffered output the exporters write to.
 * The free functions work out the time base, the finger bones that never carried data, the output
 * paths and the text of a failure. ExportOutput gathers text in buf_; with a file open, flush
 * moves it to a temporary file beside the target, and without one it stays in memory. The first
 * failure is kept in error_ and later text is dropped, so a caller may go on appending and learn
 * the outcome from commit. That call comes last: it renames the temporary file onto the target,
 * while an output destroyed before it deletes the temporary file.
 */
#include "plimo/core/recording/export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <utility>

#include "plimo/base/ascii.hpp"
#include "plimo/base/unicode.hpp"
#include "plimo/base/utf8.hpp"
#include "plimo/vmc/bones.hpp"

namespace plimo::core {

namespace fs = std::filesystem;

namespace {

bool ends_with_icase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && base::ascii_iequals(s.substr(s.size() - suffix.size()), suffix);
}

std::string path_text(const fs::path& p) { return base::utf8_lossy(p.native()); }

// Call right after the failing system call, before anything else can overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Shared by all outputs of the process, so two exports at once get different names. Relaxed order
// is enough because the number guards no other data.
std::atomic<std::uint64_t> g_temp_counter{0};

// Short and fixed, so that a target whose own name is at the file system's limit still gets one.
fs::path temp_name_beside(const fs::path& target, std::uint64_t n) {
  // The same directory as the target, because rename cannot move a file across file systems.
  return target.parent_path() / (".plimo-export-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".tmp");
}

// Korean words for the failures a user can do something about; the system's own text follows.
std::string_view write_failure_words(const std::error_code& ec) {
  if (ec.category() == platform::file_category() && ec.value() == static_cast<int>(platform::FileErrc::not_regular))
    return "같은 이름으로 일반 파일이 아닌 것이 있어요";
  // The errno constants below have a meaning in these two categories alone. Empty words make the
  // caller show the system's message by itself.
  if (ec.category() != std::generic_category() && ec.category() != std::system_category()) return {};
  switch (ec.value()) {
    case EACCES:
    case EPERM:
      return "이 폴더에 쓸 권한이 없어요";
    case EROFS:
      return "읽기 전용 위치예요";
    case ENOENT:
    case ENOTDIR:
      return "저장할 폴더가 없어요";
    case ENOSPC:
    case EDQUOT:
      return "디스크 공간이 부족해요";
    case EFBIG:
      return "파일이 너무 커요";
    case EISDIR:
      return "같은 이름의 폴더가 있어요";
    default:
      return {};
  }
}

}  // namespace

// Zero unless the first frame has a finite negative time. A take starting at -20 gets base -20;
// one starting at 250 keeps base 0, so the stretch before its first frame still counts.
double take_time_base(const PtkTake& take) {
  if (take.frames.empty()) return 0.0;
  const double first = take.frames.front().time;
  return std::isfinite(first) && first < 0.0 ? first : 0.0;
}

// A bone counts as sent once one frame holds values other than the untouched pose (zero position,
// identity rotation). Frames without finger values are passed over, so with none at all each bone
// stays unsent.
std::vector<bool> take_finger_bones_unsent(const PtkTake& take) {
  const TrackInfo& t = take.header.tracks;
  const std::size_t n = t.fingerBoneNames.size();
  std::vector<bool> unsent(n, true);
  if (n == 0) return unsent;
  static constexpr float kUntouched[7] = {0, 0, 0, 0, 0, 0, 1};
  const std::size_t body = 7 * t.boneNames.size(), face = t.blendshapeNames.size();
  std::size_t left = n;
  for (const PtkFrameEntry& f : take.frames) {
    if (!(f.flags & FLAG_FINGERS)) continue;
    const std::size_t at = f.start + ((f.flags & FLAG_BODY) ? body : 0) + ((f.flags & FLAG_BLENDSHAPES) ? face : 0);
    // Compared in two steps, so the subtraction cannot wrap when the start already lies past the
    // end.
    if (at > take.values.size() || take.values.size() - at < 7 * n) continue;
    const float* v = take.values.data() + at;
    for (std::size_t b = 0; b < n; ++b) {
      if (!unsent[b] || std::equal(v + 7 * b, v + 7 * b + 7, kUntouched)) continue;
      unsent[b] = false;
      --left;
    }
    // left counts the bones still unsent; at zero no later frame can change the result.
    if (left == 0) break;
  }
  return unsent;
}

std::optional<std::string> take_unsent_fingers_note(const PtkTake& take, const std::vector<bool>& unsent) {
  std::size_t counts[3] = {0, 0, 0};  // left hand, right hand, other
  const auto& names = take.header.tracks.fingerBoneNames;
  for (std::size_t i = 0; i < unsent.size() && i < names.size(); ++i) {
    if (!unsent[i]) continue;
    const auto bone = vmc::human_bone_from_name(names[i]);
    std::size_t hand = 2;
    // Relies on the bone numbering: the left hand's fingers run up to the right thumb, and the
    // right hand's are the 15 from there. Unknown names fall to the third group.
    if (bone && *bone >= vmc::bone::LeftThumbProximal && *bone < vmc::bone::RightThumbProximal) hand = 0;
    if (bone && *bone >= vmc::bone::RightThumbProximal && *bone < vmc::bone::RightThumbProximal + 15) hand = 1;
    ++counts[hand];
  }
  std::string out;
  static constexpr std::string_view kHands[3] = {"왼손", "오른손", "그 밖의 본"};
  for (std::size_t h = 0; h < 3; ++h) {
    if (counts[h] == 0) continue;
    // The sentence opens before the first group that has a count, and commas join the rest: counts
    // of 2, 0 and 1 give "왼손 2개, 그 밖의 본 1개" after it.
    out += out.empty() ? "한 번도 들어오지 않은 손가락 본은 넣지 않았어요: " : ", ";
    out += std::string(kHands[h]) + " " + std::to_string(counts[h]) + "개";
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Strips just the take endings, in any letter case: "walk.PTK.RAW" gives "walk", while "walk.v2"
// stays whole.
std::string take_stem(const fs::path& path) {
  const fs::path name = path.filename();
  if (name.empty()) return {};
  std::string text = path_text(name);
  if (ends_with_icase(text, ".ptk.raw")) {
    text.resize(text.size() - 8);
  } else if (ends_with_icase(text, ".ptk")) {
    text.resize(text.size() - 4);
  }
  return text;
}

fs::path export_output_path(const fs::path& source, std::string_view suffix) {
  fs::path out = source;
  // The suffix is appended to the stem, not swapped for an extension, so "walk.v2.ptk" with ".fbx"
  // becomes "walk.v2.fbx".
  out.replace_filename(take_stem(source) + std::string(suffix));
  return out;
}

fs::path fbx_export_path(const fs::path& source, bool with_character) {
  return export_output_path(source, with_character ? "_retargeted.fbx" : ".fbx");
}

fs::path bvh_export_path(const fs::path& take) {
  fs::path out = take;
  // Swaps the last extension alone: "walk.ptk.raw" becomes "walk.ptk.bvh".
  out.replace_extension("bvh");
  return out;
}

fs::path fs_canonical_or_absolute(const fs::path& path) {
  if (path.empty()) return path;
  std::error_code ec;
  // Fails for a path that does not exist, such as an output not yet written; the absolute form
  // then stands in, with its links unresolved.
  fs::path canonical = fs::canonical(path, ec);
  if (!ec) return canonical;
  fs::path absolute = fs::absolute(path, ec);
  if (!ec) return absolute;
  return path;
}

// Letter case is ignored, so "A.fbx" and "a.fbx" count as the same file even where the file system
// tells them apart.
bool same_file_path(const fs::path& a, const fs::path& b) {
  return base::unicode::to_lower(path_text(fs_canonical_or_absolute(a))) ==
         base::unicode::to_lower(path_text(fs_canonical_or_absolute(b)));
}

std::string export_write_error_text(const fs::path& output, std::error_code ec) {
  std::string out = path_text(output) + "에 저장하지 못했어요: ";
  const std::string_view words = write_failure_words(ec);
  if (words.empty()) return out + ec.message();
  out += words;
  out += " (";
  out += ec.message();
  out += ')';
  return out;
}

// ---------------------------------------------------------------------------------------------
// ExportOutput

base::Result<ExportOutput, std::error_code> ExportOutput::create(const fs::path& target) {
  struct stat st {};
  // lstat looks at a link itself. A link is accepted, and the rename in commit replaces the link,
  // not the file it points to.
  if (::lstat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
      return base::unexpected(std::error_code(platform::FileErrc::not_regular));
  } else if (errno != ENOENT) {
    return base::unexpected(last_error());
  }
  ExportOutput out;
  out.target_ = target;
  for (int attempt = 0;; ++attempt) {
    fs::path temp = temp_name_beside(target, g_temp_counter.fetch_add(1, std::memory_order_relaxed));
    // Read and write: a repeated piece of text is copied from the file itself.
    auto fd = platform::create_new_file(temp, 0644, O_RDWR);
    if (fd) {
      out.fd_ = std::move(*fd);
      // Set only once the file has been created here, so discard never deletes a file that another
      // process owns.
      out.temp_ = std::move(temp);
      break;
    }
    // A name left by an earlier process with the same id: take the next one.
    if (fd.error() != std::errc::file_exists || attempt >= 100) return base::unexpected(fd.error());
  }
  out.buf_.reserve(kSpillBytes + kSpillBytes / 2);
  return out;
}

// The source is left with an empty temp_, so its destructor does not delete the file that now
// belongs to this object.
ExportOutput::ExportOutput(ExportOutput&& o) noexcept
    : target_(std::exchange(o.target_, {})),
      temp_(std::exchange(o.temp_, {})),
      fd_(std::move(o.fd_)),
      buf_(std::exchange(o.buf_, {})),
      flushed_(std::exchange(o.flushed_, 0)),
      error_(std::exchange(o.error_, {})) {}

ExportOutput& ExportOutput::operator=(ExportOutput&& o) noexcept {
  if (this != &o) {
    // An unfinished file of this object's own is removed before the other's is taken over.
    discard();
    target_ = std::exchange(o.target_, {});
    temp_ = std::exchange(o.temp_, {});
    fd_ = std::move(o.fd_);
    buf_ = std::exchange(o.buf_, {});
    flushed_ = std::exchange(o.flushed_, 0);
    error_ = std::exchange(o.error_, {});
  }
  return *this;
}

ExportOutput::~ExportOutput() { discard(); }

// After a successful commit temp_ is empty, so the finished file stays.
void ExportOutput::discard() {
  (void)fd_.close();
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

// Keeps the first error, since later ones tend to follow from it. The dropped text still counts in
// flushed_, so offsets advance as if it had been written, and the buffer does not grow after a
// failure.
void ExportOutput::fail(std::error_code ec) {
  if (!error_) error_ = ec;
  flushed_ += buf_.size();
  buf_.clear();
}

void ExportOutput::flush() {
  // Without a file the buffer is the whole output and must not be cleared.
  if (!fd_ || buf_.empty()) return;
  if (error_) {
    fail(error_);
    return;
  }
  const char* p = buf_.data();
  std::size_t left = buf_.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(last_error());
      return;
    }
    // write may take fewer bytes than asked; the loop goes on with the rest.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  flushed_ += buf_.size();
  buf_.clear();
}

// Appends a copy of len bytes of earlier output starting at offset from. The range must already
// have been output in full.
void ExportOutput::repeat(std::uint64_t from, std::uint64_t len) {
  if (len == 0) return;
  if (!fd_) {
    // Reserved first, so the source stays put while it is appended.
    buf_.reserve(buf_.size() + len);
    buf_.append(buf_.data() + from, len);
    return;
  }
  // Puts the source bytes into the file and makes flushed_ its end, which is where the copy goes.
  flush();
  if (error_) return;
  // The kernel copies within the file; where it cannot, the bytes go through a buffer.
  auto in = static_cast<loff_t>(from);
  auto out = static_cast<loff_t>(flushed_);
  std::uint64_t left = len;
  while (left > 0) {
    const ssize_t n = ::copy_file_range(fd_.get(), &in, fd_.get(), &out, left, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    left -= static_cast<std::uint64_t>(n);
    flushed_ += static_cast<std::uint64_t>(n);
  }
  // Copying by offsets leaves the file position where the last write left it.
  if (::lseek(fd_.get(), out, SEEK_SET) < 0) {
    fail(last_error());
    return;
  }
  if (left == 0) return;
  std::string chunk(kSpillBytes, '\0');
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    // Goes on from where the kernel's copy stopped, as in was advanced with it. Reading by offset
    // leaves the write position alone.
    const ssize_t n = ::pread(fd_.get(), chunk.data(), want, in);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes means the source range ends early; treated as an error, or the loop would never
    // finish.
    if (n <= 0) {
      fail(n < 0 ? last_error() : std::make_error_code(std::errc::io_error));
      return;
    }
    in += n;
    left -= static_cast<std::uint64_t>(n);
    buf_.append(chunk.data(), static_cast<std::size_t>(n));
    flush();
    if (error_) return;
  }
}

base::Status<std::error_code> ExportOutput::commit() {
  // Nothing to rename: an output held in memory, or one already committed or discarded. An earlier
  // error is still reported.
  if (temp_.empty()) {
    if (error_) return base::unexpected(error_);
    return base::Ok{};
  }
  flush();
  if (!error_) {
    // Closed before the rename, because close can report a write error that write did not; the
    // target is then left as it was.
    if (std::error_code ec = fd_.close()) fail(ec);
  }
  if (!error_) {
    // The target may have become something else while the text was written.
    struct stat st {};
    if (::lstat(target_.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      fail(platform::FileErrc::not_regular);
    } else if (::rename(temp_.c_str(), target_.c_str()) != 0) {
      fail(last_error());
    } else {
      // The file now bears the target's name, so discard has nothing left to delete.
      temp_.clear();
    }
  }
  if (error_) {
    discard();
    return base::unexpected(error_);
  }
  return base::Ok{};
}

}  // namespace plimo::core
