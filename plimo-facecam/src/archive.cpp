/*
 * Unpacks or checks an archive through libarchive by running one validating loop over its entries
 * and handing the bytes to a sink. Unpacking uses a sink that creates new files and folders below
 * a destination, checking uses one that discards the data, so both apply the same entry rules. A
 * sink reports success as an empty string and failure as a text, and the loop stops at the first
 * failure. What was written before a failure stays in the destination. Folders are synced after
 * the loop, since entries may be added to them until then.
 */
#include "plimo/facecam/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "plimo/base/text_escape.hpp"
#include "plimo/platform/files.hpp"

namespace plimo::facecam {
namespace {

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

std::string qname(std::string_view name) { return base::debug_quoted(name); }

std::string lib_error(archive* a) {
  const char* e = archive_error_string(a);
  // libarchive may have no text for an error and gives null then, so a fixed text stands in.
  return e != nullptr ? base::escape_controls(e) : std::string("알 수 없는 오류");
}

// Formats and filters are enabled by name, so an archive of another kind fails at opening or at
// its first header. The pointer is empty when libarchive cannot allocate a reader, which both
// callers test.
ArchivePtr new_reader() {
  ArchivePtr a(archive_read_new());
  if (a) {
    archive_read_support_format_zip(a.get());
    archive_read_support_format_tar(a.get());
    archive_read_support_format_gnutar(a.get());
    archive_read_support_filter_gzip(a.get());
    archive_read_support_filter_xz(a.get());
    archive_read_support_filter_zstd(a.get());
  }
  return a;
}

// Where an entry's bytes go: a new file, or nowhere.
class Sink {
 public:
  virtual ~Sink() = default;
  // For one file the calls run open, zero or more writes, close; folder may come between files.
  virtual std::string folder(const std::string& rel) = 0;
  virtual std::string open(const std::string& rel, bool executable) = 0;
  virtual std::string write(const void* data, std::size_t len) = 0;
  virtual std::string close() = 0;
};

class NullSink final : public Sink {
 public:
  std::string folder(const std::string&) override { return {}; }
  std::string open(const std::string&, bool) override { return {}; }
  std::string write(const void*, std::size_t) override { return {}; }
  std::string close() override { return {}; }
};

std::string sys_text(int err) { return std::error_code(err, std::generic_category()).message(); }

class FolderSink final : public Sink {
 public:
  // The destination is first in the list, so sync_folders also covers names created directly in
  // it. It has to exist already: nothing here creates it.
  explicit FolderSink(std::filesystem::path dest) : dest_(std::move(dest)) { folders_.push_back(dest_); }
  ~FolderSink() override = default;

  std::string folder(const std::string& rel) override { return make_parents(rel, true); }

  std::string open(const std::string& rel, bool executable) override {
    // An archive may hold a file without an entry for its folder, so the parents are made here as
    // well.
    if (auto e = make_parents(rel, false); !e.empty()) return e;
    const std::filesystem::path p = dest_ / rel;
    // A new file only: a name given twice, or one that meets a folder, is refused.
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, executable ? 0755 : 0644);
    if (fd < 0) return qname(rel) + ": " + sys_text(errno);
    fd_ = platform::UniqueFd(fd);
    name_ = rel;
    return {};
  }

  std::string write(const void* data, std::size_t len) override {
    const auto* p = static_cast<const char*>(data);
    // write may take fewer bytes than asked, so pointer and length advance until nothing is left.
    while (len > 0) {
      const ssize_t n = ::write(fd_.get(), p, len);
      if (n < 0) {
        if (errno == EINTR) continue;
        return qname(name_) + ": " + sys_text(errno);
      }
      p += n;
      len -= static_cast<std::size_t>(n);
    }
    return {};
  }

  std::string close() override {
    // On disk before the folder is renamed into place.
    if (::fsync(fd_.get()) != 0) return qname(name_) + ": " + sys_text(errno);
    fd_ = platform::UniqueFd();
    return {};
  }

  // Syncing a file does not secure its name on disk; that takes a sync of the folder holding it.
  std::string sync_folders() {
    for (const auto& f : folders_) {
      platform::UniqueFd fd(::open(f.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd || ::fsync(fd.get()) != 0) return sys_text(errno);
    }
    return {};
  }

 private:
  // Creates the folders on the way to `rel` (and `rel` itself when `self`); a name that exists
  // as anything but a folder is refused.
  std::string make_parents(const std::string& rel, bool self) {
    std::filesystem::path cur = dest_;
    const std::filesystem::path r(rel);
    auto end = r.end();
    // For a file the last component is left for open to create. `rel` must not be empty here, as
    // stepping back from the end would leave the range; walk refuses empty names first.
    if (!self) --end;
    for (auto it = r.begin(); it != end; ++it) {
      cur /= *it;
      // Creating first and sorting out EEXIST afterwards accepts folders made by earlier entries
      // without listing them twice.
      if (::mkdir(cur.c_str(), 0755) == 0) {
        folders_.push_back(cur);
        continue;
      }
      if (errno != EEXIST) return qname(rel) + ": " + sys_text(errno);
      struct stat st {};
      // lstat looks at the name itself, so a symbolic link to a folder does not count as a folder.
      if (::lstat(cur.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return qname(rel) + ": 폴더가 아니에요";
    }
    return {};
  }

  std::filesystem::path dest_;
  std::vector<std::filesystem::path> folders_;
  platform::UniqueFd fd_;
  std::string name_;
};

// A relative name made only of "." and empty components.
bool names_this_folder(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  for (char c : name) {
    if (c != '.' && c != '/') return false;
  }
  // Two dots in a row are ruled out: "./." passes, "./.." does not.
  return name.find("..") == std::string_view::npos;
}

// Name, link, mode and type are checked before the sink hears of an entry. Sizes are checked
// before the open if the header states one, and again on the bytes as they arrive.
base::Result<UnpackStats, std::string> walk(archive* a, Sink& sink, const UnpackLimits& limits) {
  UnpackStats stats;
  std::uint64_t entries = 0;
  for (;;) {
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    // ARCHIVE_WARN ends the walk too, not just outright errors.
    if (r != ARCHIVE_OK) return base::unexpected(lib_error(a));
    // Counted ahead of the other checks, so folders and skipped "./" entries use up the limit as
    // well.
    if (++entries > limits.max_entries) return base::unexpected(std::string("항목이 너무 많아요"));
    const char* raw = archive_entry_pathname(e);
    if (raw == nullptr) return base::unexpected(std::string("이름을 읽을 수 없는 항목이 있어요"));
    const std::string_view name(raw);
    const std::string rel = archive_entry_path(name);
    // "./" is the unpack folder itself, as tar writes it for "-C dir .".
    if (rel.empty() && archive_entry_filetype(e) == AE_IFDIR && names_this_folder(name)) continue;
    if (rel.empty()) return base::unexpected("허용되지 않는 이름이에요: " + qname(name));
    if (archive_entry_hardlink(e) != nullptr || archive_entry_symlink(e) != nullptr) {
      return base::unexpected("링크는 받지 않아요: " + qname(name));
    }
    const mode_t mode = archive_entry_mode(e);
    if ((mode & (S_ISUID | S_ISGID | S_ISVTX)) != 0) {
      return base::unexpected("특수 권한이 붙은 항목은 받지 않아요: " + qname(name));
    }
    const auto type = archive_entry_filetype(e);
    if (type == AE_IFDIR) {
      if (auto err = sink.folder(rel); !err.empty()) return base::unexpected(std::move(err));
      ++stats.folders;
      continue;
    }
    if (type != AE_IFREG) return base::unexpected("파일과 폴더가 아닌 항목은 받지 않아요: " + qname(name));
    // The header's size is a claim and may be absent, so this is an early way out; the count of
    // real bytes below decides.
    if (archive_entry_size_is_set(e) && static_cast<std::uint64_t>(archive_entry_size(e)) > limits.max_file_bytes) {
      return base::unexpected("파일이 너무 커요: " + qname(name));
    }
    // One execute bit is enough: 0644 & 0111 is 0, while 0744 & 0111 is 0100, which asks for 0755
    // before the umask.
    if (auto err = sink.open(rel, (mode & 0111) != 0); !err.empty()) return base::unexpected(std::move(err));
    // Doubles as the offset the next block must have: after one block of 65536 bytes, the next has
    // to start at 65536.
    std::uint64_t file_bytes = 0;
    for (;;) {
      const void* buf = nullptr;
      size_t len = 0;
      la_int64_t offset = 0;
      const int d = archive_read_data_block(a, &buf, &len, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d != ARCHIVE_OK) return base::unexpected(lib_error(a));
      // Sparse entries would leave holes: what a runtime holds is written out in full.
      if (offset < 0 || static_cast<std::uint64_t>(offset) != file_bytes) {
        return base::unexpected("빈 구간이 있는 파일은 받지 않아요: " + qname(name));
      }
      file_bytes += len;
      stats.bytes += len;
      // Both limits are tested before the write, so bytes beyond them do not reach the sink.
      if (file_bytes > limits.max_file_bytes) return base::unexpected("파일이 너무 커요: " + qname(name));
      if (stats.bytes > limits.max_total_bytes) return base::unexpected(std::string("압축을 푼 크기가 너무 커요"));
      if (auto err = sink.write(buf, len); !err.empty()) return base::unexpected(std::move(err));
    }
    if (auto err = sink.close(); !err.empty()) return base::unexpected(std::move(err));
    ++stats.files;
  }
  return stats;
}

}  // namespace

// Drops "." and empty components, so "./a//b/" becomes "a/b". An empty result means refused: an
// absolute name, a ".." component at any place, or nothing left over. ".." is refused rather than
// resolved, so "a/../b" fails too.
std::string archive_entry_path(std::string_view name) {
  if (name.empty() || name.front() == '/') return {};
  std::string out;
  while (!name.empty()) {
    const auto slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return {};
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

base::Result<UnpackStats, std::string> unpack_archive(const std::filesystem::path& archive_path,
                                                      const std::filesystem::path& dest, const UnpackLimits& limits) {
  ArchivePtr a = new_reader();
  if (!a) return base::unexpected(std::string("libarchive를 시작하지 못했어요"));
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 1u << 16) != ARCHIVE_OK) {
    return base::unexpected(lib_error(a.get()));
  }
  FolderSink sink(dest);
  auto stats = walk(a.get(), sink, limits);
  if (!stats) return stats;
  if (auto err = sink.sync_folders(); !err.empty()) return base::unexpected(std::move(err));
  return stats;
}

// The data is still decompressed, so the size limits and libarchive's own format checks count here
// as well. `bytes` must stay valid for the whole call, because libarchive reads from it in place.
base::Result<UnpackStats, std::string> check_archive(std::span<const unsigned char> bytes, const UnpackLimits& limits) {
  ArchivePtr a = new_reader();
  if (!a) return base::unexpected(std::string("libarchive를 시작하지 못했어요"));
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return base::unexpected(lib_error(a.get()));
  }
  NullSink sink;
  return walk(a.get(), sink, limits);
}

}  // namespace plimo::facecam
