/*
 * Downloads, checks and installs the face tracking runtime, and reports its state to the user. A
 * background worker fetches a signed manifest, resumes or starts the archive, checks its digest,
 * unpacks it into a staging folder and renames that to facecam.next. runtime_install then swaps it
 * in as facecam, at once if nothing uses the current files, otherwise on a later call. Status,
 * retry state and the record of a broken file share g_status_mutex, while the list of worker
 * threads has its own mutex.
 */
#include "plimo/facecam/runtime_install.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "plimo/base/log.hpp"
#include "plimo/base/text_escape.hpp"
#include "plimo/base/thread.hpp"
#include "plimo/facecam/capture.hpp"
#include "plimo/facecam/manifest.hpp"
#include "plimo/facecam/ort.hpp"
#include "plimo/facecam/runtime_dir.hpp"
#include "plimo/platform/files.hpp"

namespace plimo::facecam {

const char* const kDefaultManifestUrl = "https://download.plimo-dozedide.com/plimo/facecam/runtime.json";
const char* const kDefaultPublicKey = "RWTeCyPTUESqIjRgzUU92pLC7xlvQIxV5vK9rMmS6cO1GoOH8unYjouR";

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kTextTimeout = 20;
constexpr std::uint32_t kArchiveTimeout = 30;
constexpr std::uint64_t kMaxVersionFile = 64;

// The state a download worker reports to is never destroyed, like the worker list below: a
// download still running when the process ends writes its outcome after the exit handlers ran.
std::mutex& g_status_mutex = *new std::mutex;
RuntimeStatus& g_status = *new RuntimeStatus;

// The live worker's pause between attempts, under g_status_mutex.
struct Retry {
  std::condition_variable cv;
  // Not owned: a clock passed in the options must outlive the worker.
  base::Clock* clock = nullptr;
  // What the worker downloads from; runtime_start_download compares it with a new request.
  RuntimeSource source;
  std::optional<base::MonoTime> at;  // while it waits
  bool stop = false;
  std::optional<DownloadOptions> changed;  // a new source: try again at once
};
// Set while a worker is live, which is how runtime_start_download avoids starting a second one.
std::shared_ptr<Retry>& g_retry = *new std::shared_ptr<Retry>;

// A model file the inference library refused, or the library itself, as it was on disk then.
struct Broken {
  fs::path path;
  BrokenFile kind = BrokenFile::Model;
  // Device, inode, size and modification time together tell whether the file is still the one that
  // failed.
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  std::string reason;
};
std::optional<Broken>& g_broken = *new std::optional<Broken>;

// Once the file is replaced or rewritten this turns false, so the record lapses without anyone
// clearing it.
bool broken_in_place(const Broken& b) {
  struct stat st {};
  return ::stat(b.path.c_str(), &st) == 0 && st.st_dev == b.dev && st.st_ino == b.ino && st.st_size == b.size &&
         st.st_mtim.tv_sec == b.mtime.tv_sec && st.st_mtim.tv_nsec == b.mtime.tv_nsec;
}

// The caller holds g_status_mutex.
std::optional<std::string> broken_text_locked() {
  if (!g_broken || !broken_in_place(*g_broken)) return std::nullopt;
  std::string text = std::string(g_broken->kind == BrokenFile::Library ? "얼굴 추적 라이브러리 파일이 손상됐어요: "
                                                                       : "얼굴 추적 모델 파일이 손상됐어요: ") +
                     base::escape_controls(g_broken->path.filename().string());
  if (!g_broken->reason.empty()) text += " (" + g_broken->reason + ")";
  return text;
}

// Rounds up, so 0.2 seconds left reports 1, and 0 is reported just when the time has come.
std::uint64_t seconds_until(base::Clock& clock, base::MonoTime at) {
  const auto left = at - clock.now();
  if (left <= base::MonoTime::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(left).count());
}

std::mutex g_workers_mutex;
// Never destroyed: a download still running when the process ends must not hold up its exit.
std::vector<base::NamedThread>& workers() {
  static auto* w = new std::vector<base::NamedThread>();
  return *w;
}

std::string sys_text(int err) { return std::error_code(err, std::generic_category()).message(); }

void remove_all_quiet(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

void remove_quiet(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

bool is_regular_nofollow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A dangling symbolic link counts as existing too, since lstat looks at the link itself.
bool exists_nofollow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Syncing a folder makes the renames and new entries in it survive a power loss; syncing a file
// covers only its contents.
std::error_code sync_path(const fs::path& p, bool folder) {
  platform::UniqueFd fd(::open(p.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) return std::error_code(errno, std::generic_category());
  return {};
}

// An unsigned 32-bit decimal, an optional leading "+", blanks around it.
std::optional<std::uint32_t> parse_version(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // std::from_chars does not accept a leading plus, so it is removed first.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Rejects trailing text such as "2a" as well as numbers beyond 32 bits.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// SHA-256 through OpenSSL, which uses the processor's hash instructions where it has them.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  Sha256(Sha256&&) noexcept = default;
  // Assigning a fresh Sha256 is how a download restarts its digest.
  Sha256& operator=(Sha256&&) noexcept = default;
  void update(std::string_view b) { EVP_DigestUpdate(ctx_.get(), b.data(), b.size()); }
  // Finishes the digest, so call it once and after the last update.
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> d{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), d.data(), &len);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      // High half of the byte first: 0xa7 gives "a7".
      out += kDigits[d[i] >> 4];
      out += kDigits[d[i] & 15];
    }
    return out;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

bool hex_equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Takes g_status_mutex itself, so the caller must not hold it.
void set_done(std::uint64_t done) {
  std::lock_guard lock(g_status_mutex);
  g_status.done = done;
}

struct Failure {
  std::string message;
};

// Hashes what an earlier transfer left, so the resumed one continues the same digest.
std::optional<std::uint64_t> hash_existing(const fs::path& part, Sha256& hash, std::uint64_t limit) {
  platform::UniqueFd fd(::open(part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  // A file larger than the limit cannot be the beginning of the expected archive.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) {
    return std::nullopt;
  }
  std::vector<char> buf(1u << 16);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // By now the hash may have taken in some bytes, so after a failure the caller has to replace
    // it.
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    hash.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    total += static_cast<std::uint64_t>(n);
  }
  return total;
}

// Called after the folder is known to be complete. version.txt is the mark that runtime_install
// and runtime_next_waiting look for, so it is written and synced last.
std::optional<Failure> write_version(const fs::path& staging, std::uint32_t version) {
  const fs::path p = staging / "version.txt";
  auto fd = platform::create_new_file(p, 0644);
  if (!fd) return Failure{fd.error().message()};
  const std::string text = std::to_string(version);
  if (::write(fd->get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    return Failure{sys_text(errno)};
  if (::fsync(fd->get()) != 0) return Failure{sys_text(errno)};
  if (auto ec = fd->close()) return Failure{ec.message()};
  if (auto ec = sync_path(staging, true)) return Failure{ec.message()};
  return std::nullopt;
}

// One whole attempt, from manifest to install. It returns the reason on failure and nothing on
// success, and success includes a new version that still waits in facecam.next.
std::optional<Failure> run_download(const fs::path& facecam_dir, RuntimeTransport& transport,
                                    const DownloadOptions& opt) {
  const RuntimeSource& src = opt.source;
  auto manifest_answer = transport.get_text(src.manifest_url, kTextTimeout);
  if (!manifest_answer) return Failure{"목록을 받지 못했어요: " + manifest_answer.error()};
  if (manifest_answer->status != 200) {
    return Failure{"목록을 받지 못했어요 (HTTP " + std::to_string(manifest_answer->status) + ")"};
  }
  // The manifest names what gets loaded into this process: only the maker's signature makes it
  // trustworthy, not the server that served it.
  auto sig_answer = transport.get_text(src.manifest_url + ".minisig", kTextTimeout);
  if (!sig_answer) return Failure{"목록의 서명을 받지 못했어요: " + sig_answer.error()};
  if (sig_answer->status != 200) {
    return Failure{"목록의 서명을 받지 못했어요 (HTTP " + std::to_string(sig_answer->status) + ")"};
  }
  // The signature covers the bytes as received, so it is checked before the text is parsed or any
  // value in it is used.
  if (auto why = minisign_verify(manifest_answer->body, sig_answer->body, src.public_key); !why.empty()) {
    return Failure{"목록의 서명이 맞지 않아요: " + why};
  }
  auto manifest = manifest_from_json(manifest_answer->body);
  if (!manifest) return Failure{"목록을 읽지 못했어요: " + manifest.error()};
  if (auto why = manifest_problem(*manifest, src.manifest_url); !why.empty()) return Failure{why};
  if (manifest->size > opt.max_archive_bytes) return Failure{"받을 파일이 너무 커요"};
  {
    std::lock_guard lock(g_status_mutex);
    g_status.total = manifest->size;
  }
  // The part file, staging folder and facecam.next are all siblings of facecam_dir, so finished
  // folders can be moved into place with a rename.
  const fs::path data_dir = facecam_dir.parent_path();
  if (data_dir.empty() || facecam_dir.filename().empty()) return Failure{"데이터 폴더가 없어요"};

  // An earlier transfer of the same version is taken up where it stopped; those of other
  // versions will never be, and go.
  const fs::path part = data_dir / runtime_part_name(manifest->version);
  {
    std::error_code ec;
    // A folder that cannot be listed just skips this cleanup; the download goes on.
    for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (is_runtime_part_name(name) && it->path() != part) {
        remove_quiet(it->path());
      }
    }
  }
  Sha256 hash;
  std::uint64_t have = 0;
  if (exists_nofollow(part)) {
    // Anything that is not a regular file, is too large or cannot be read is removed, and the
    // transfer starts from zero.
    auto existing = is_regular_nofollow(part) ? hash_existing(part, hash, manifest->size) : std::nullopt;
    if (existing) {
      have = *existing;
    } else {
      remove_quiet(part);
      // hash_existing may have hashed part of the file before it failed.
      hash = Sha256();
    }
  }
  set_done(have);
  // A part file that already has the full size skips the transfer and goes straight to the digest
  // check.
  if (have < manifest->size) {
    // With O_APPEND writes land at the end of the file, which is right both for a resumed part and
    // after the truncation to 0 below.
    auto fd = platform::open_write_nofollow(part, 0600, O_APPEND);
    if (!fd) return Failure{fd.error().message()};
    // Holds the reason when one of the callbacks stops the transfer, so that it takes precedence
    // over the transport's own error.
    std::optional<Failure> refused;
    auto head = [&](const StreamHead& h) {
      // A partial answer must begin exactly where the file ends. With 1000 bytes on disk, a range
      // from 900 or 1100 would join up to a wrong file.
      if (h.status == 206 && h.range_start == have) return true;
      if (h.status == 200) {
        // The server sent the whole file again: start over.
        if (::ftruncate(fd->get(), 0) != 0) {
          refused = Failure{sys_text(errno)};
          return false;
        }
        // The digest and the count must go back together with the file, or the final check would
        // mix old and new bytes.
        hash = Sha256();
        have = 0;
        set_done(0);
        return true;
      }
      refused = Failure{"파일을 받지 못했어요 (HTTP " + std::to_string(h.status) + ")"};
      return false;
    };
    auto body = [&](std::string_view bytes) {
      // Tested before the write, so the part file does not grow past the manifest's size.
      if (have + bytes.size() > manifest->size) {
        refused = Failure{"받은 파일이 목록의 크기보다 커요"};
        return false;
      }
      if (auto ec = platform::write_all(fd->get(), bytes)) {
        refused = Failure{ec.message()};
        return false;
      }
      hash.update(bytes);
      have += bytes.size();
      set_done(have);
      return true;
    };
    auto streamed = transport.stream(manifest->url, have, head, body, kArchiveTimeout);
    if (refused) {
      // Bytes beyond the promised size mean the file is not the one the manifest names.
      if (refused->message == "받은 파일이 목록의 크기보다 커요") remove_quiet(part);
      return refused;
    }
    // Runs before the completeness check, so the bytes of an interrupted transfer are on disk for
    // the next attempt.
    if (::fsync(fd->get()) != 0) return Failure{sys_text(errno)};
    // A transfer can end without an error and still be short, so the count is checked too.
    if (!streamed || have < manifest->size) {
      // What arrived stays: the next start resumes from it.
      std::string m = "받는 중에 연결이 끊겼어요. 다시 켜면 이어서 받아요";
      if (!streamed) m += " (" + streamed.error() + ")";
      return Failure{std::move(m)};
    }
  }
  set_done(manifest->size);
  // The digest spans the bytes of earlier attempts and the new ones.
  if (!hex_equal_nocase(hash.hex(), manifest->sha256)) {
    // Kept, the full-size file would skip the transfer and fail here again on the next attempt.
    remove_quiet(part);
    return Failure{"받은 파일이 손상됐어요. 다시 받아요"};
  }

  const fs::path staging = data_dir / "facecam.staging";
  // Clears what an interrupted unpack may have left, so old files do not mix with the new ones.
  remove_all_quiet(staging);
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return Failure{ec.message()};
  auto unpacked = unpack_archive(part, staging, opt.limits);
  // The archive is not needed after unpacking and would not unpack any better a second time, so it
  // goes in either case.
  remove_quiet(part);
  if (!unpacked) {
    remove_all_quiet(staging);
    return Failure{"압축을 풀지 못했어요: " + unpacked.error()};
  }
  if (!runtime_folder_complete(staging)) {
    remove_all_quiet(staging);
    return Failure{"받은 파일에 얼굴 추적에 필요한 파일이 없어요"};
  }
  if (auto f = write_version(staging, manifest->version)) return f;
  const fs::path next = data_dir / "facecam.next";
  remove_all_quiet(next);
  // facecam.next appears in one step with its version.txt already inside; an earlier one was
  // removed because a folder cannot be renamed onto one that has entries.
  if (::rename(staging.c_str(), next.c_str()) != 0) return Failure{"파일을 옮기지 못했어요: " + sys_text(errno)};
  if (auto e = sync_path(data_dir, true)) return Failure{"파일을 옮기지 못했어요: " + e.message()};
  // A may_swap callback in the options replaces the usual test for whether the runtime is in use.
  runtime_install(data_dir, opt.may_swap ? opt.may_swap() : !runtime_busy());
  // Still there means the swap did not take place. The download counts as a success all the same.
  if (exists_nofollow(next)) {
    base::log_info(kRuntimeLogTarget, "얼굴 추적 파일 새 버전은 앱을 다시 켜면 적용돼요 (지금 버전이 사용 중)");
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::string, std::string> runtime_file_sha256(const fs::path& file) {
  Sha256 hash;
  // The largest limit lets a file of any size through.
  if (!hash_existing(file, hash, std::numeric_limits<std::uint64_t>::max())) {
    return base::unexpected(std::string("cannot read ") + base::escape_controls(file.string()));
  }
  return hash.hex();
}

std::string runtime_part_name(std::uint32_t version) {
  return "facecam-runtime-" + std::to_string(version) + ".zip.part";
}

// Accepts just the names runtime_part_name can produce, because run_download deletes files on the
// strength of this answer.
bool is_runtime_part_name(std::string_view name) {
  constexpr std::string_view head = "facecam-runtime-";
  constexpr std::string_view tail = ".zip.part";
  // The length must exceed head and tail together, which leaves at least one character for the
  // version.
  if (name.size() <= head.size() + tail.size() || !name.starts_with(head) || !name.ends_with(tail)) return false;
  const std::string_view version = name.substr(head.size(), name.size() - head.size() - tail.size());
  // "0" and "7" pass, "07" does not. Ten digits at most keep std::stoull from overflowing, and the
  // last line turns away 4294967296.
  if (version.size() > 10 || (version.size() > 1 && version[0] == '0')) return false;
  if (!std::all_of(version.begin(), version.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return std::stoull(std::string(version)) <= std::numeric_limits<std::uint32_t>::max();
}

RuntimeStatus runtime_status() {
  std::lock_guard lock(g_status_mutex);
  RuntimeStatus out = g_status;
  // The remaining time is worked out on each call; retry->at is set just while the worker waits
  // between attempts.
  if (g_retry && g_retry->at) out.retry_in = seconds_until(*g_retry->clock, *g_retry->at);
  return out;
}

// Combines the stored status with what is on disk. A running download comes first, then a broken
// file, then an installed runtime, and last the stored status.
RuntimeStatus runtime_status_report() {
  RuntimeStatus s = runtime_status();
  if (s.phase == "downloading") return s;
  if (auto broken = runtime_broken_text()) {
    s.phase = "error";
    s.done = 0;
    s.total = 0;
    // Both reasons are shown when they differ; otherwise a newly downloaded version that waits for
    // a restart is mentioned.
    if (s.error && *s.error != *broken) {
      *broken += " · " + *s.error;
    } else if (auto home = runtime_home(); home && runtime_next_waiting(home->parent_path())) {
      *broken += " · 새로 받은 파일은 앱을 다시 켜면 적용돼요";
    }
    s.error = std::move(*broken);
    return s;
  }
  // A usable runtime on disk overrides the stored status, even an earlier download error.
  if (auto home = runtime_home(); home && runtime_ready(home->parent_path()))
    return RuntimeStatus{"ready", 0, 0, {}, {}};
  return s;
}

std::string runtime_status_text(const RuntimeStatus& s) {
  if (s.phase == "downloading") {
    std::string text = "얼굴 추적 파일을 받는 중이에요";
    if (s.total > 0) {
      char buf[64];
      // Megabytes of a million bytes: 12,345,678 shows as 12.3.
      std::snprintf(buf, sizeof buf, " (%.1f / %.1f MB)", static_cast<double>(s.done) / 1e6,
                    static_cast<double>(s.total) / 1e6);
      text += buf;
    }
    return text + ". 다 받으면 저절로 시작해요";
  }
  if (s.phase == "error") {
    // Messages with this beginning are full sentences, from broken_text_locked or a failed thread
    // start, and get no prefix. New messages have to keep to that split.
    std::string text = s.error && s.error->starts_with("얼굴 추적 ")
                           ? *s.error
                           : "얼굴 추적 파일을 받지 못했어요: " + s.error.value_or("");
    if (s.retry_in) {
      // Whole minutes, so the sentence changes once a minute at most.
      const std::uint64_t secs = *s.retry_in;
      // Rounds up: 61 seconds and 120 seconds both give 2 minutes, while 60 or less reads as
      // within a minute.
      text += secs > 60 ? ". " + std::to_string((secs + 59) / 60) + "분 뒤에 다시 받아요" : ". 1분 안에 다시 받아요";
    }
    return text;
  }
  if (s.phase == "ready") return "얼굴 추적 파일이 준비됐어요";
  return "얼굴 추적 파일이 아직 설치되지 않았어요. 씬이 열려 있으면 인터넷에서 저절로 내려받아요";
}

// Returns nothing when a complete folder exists and no broken file is recorded in place; otherwise
// a sentence that tells the user why tracking cannot run.
std::optional<std::string> runtime_unusable_text() {
  if (runtime_dir() && !runtime_broken_text()) return std::nullopt;
  RuntimeStatus s = runtime_status_report();
  if (s.phase == "ready") {
    if (auto home = runtime_home(); home && runtime_next_waiting(home->parent_path())) {
      return std::string("얼굴 추적 파일을 받았어요. 앱을 다시 켜면 적용돼요");
    }
    // Reporting ready would contradict that nothing usable was found, so the default status is
    // described.
    s = RuntimeStatus{};
  }
  return runtime_status_text(s);
}

// Leaves g_retry alone, so a live worker goes on and writes its outcome later.
void runtime_status_reset() {
  std::lock_guard lock(g_status_mutex);
  g_status = RuntimeStatus{};
  g_broken.reset();
}

void runtime_mark_broken(const fs::path& model, const std::string& reason, BrokenFile kind) {
  struct stat st {};
  // Without the file's identity the record could not be matched later, so a file that is gone is
  // not recorded.
  if (::stat(model.c_str(), &st) != 0) return;
  Broken b;
  b.path = model;
  b.kind = kind;
  b.dev = st.st_dev;
  b.ino = st.st_ino;
  b.size = st.st_size;
  b.mtime = st.st_mtim;
  b.reason = reason;
  std::lock_guard lock(g_status_mutex);
  g_broken = std::move(b);
}

std::optional<std::string> runtime_broken_text() {
  std::lock_guard lock(g_status_mutex);
  return broken_text_locked();
}

// Whether the runtime can be used without a download: no broken file in place, a complete folder
// found and, for the installed one, a recent enough version.
bool runtime_ready(const fs::path& data_dir) {
  if (runtime_broken_text()) return false;
  const auto dir = runtime_dir();
  if (!dir) return false;
  const fs::path installed = data_dir / "facecam";
  // A folder found anywhere else, such as next to the executable, is accepted without a version
  // check.
  if (dir->lexically_normal() != installed.lexically_normal()) return true;
  auto text = platform::read_regular_file(installed / "version.txt", kMaxVersionFile);
  if (!text) return false;
  const auto v = parse_version(*text);
  // A missing or unreadable version.txt, or version 1, makes the installed runtime count as not
  // ready.
  return v && *v >= 2;
}

bool runtime_busy() { return ort_library_loaded() || captures_running() > 0; }

void runtime_install(const fs::path& data_dir) { runtime_install(data_dir, !runtime_busy()); }

// version.txt is written last, so finding it means the waiting folder is complete.
bool runtime_next_waiting(const fs::path& data_dir) {
  return is_regular_nofollow(data_dir / "facecam.next" / "version.txt");
}

// Swaps facecam.next in by two renames, with facecam.old holding the previous version in between.
// Failures leave facecam.next where it is, so a later call can try again.
void runtime_install(const fs::path& data_dir, bool may_swap) {
  const fs::path current = data_dir / "facecam";
  const fs::path next = data_dir / "facecam.next";
  const fs::path old = data_dir / "facecam.old";
  // Runs on each call, even with nothing to install, and frees the name that current is moved to
  // below.
  remove_all_quiet(old);
  if (!is_regular_nofollow(next / "version.txt")) return;
  // A loaded library or a running tool keeps its files mapped; the swap waits for a later start.
  if (!may_swap) return;
  const bool had_current = exists_nofollow(current);
  if (had_current && ::rename(current.c_str(), old.c_str()) != 0) return;
  if (::rename(next.c_str(), current.c_str()) != 0) {
    // Saved first, since logging may change errno.
    const int err = errno;
    base::log_warn(kRuntimeLogTarget, "얼굴 추적 파일을 옮기지 못했어요: " + sys_text(err));
    // Puts the previous version back so that a failed swap does not leave the app without one.
    if (had_current) (void)::rename(old.c_str(), current.c_str());
    return;
  }
  (void)sync_path(data_dir, true);
  remove_all_quiet(old);
}

RuntimeSource default_runtime_source() { return RuntimeSource{kDefaultManifestUrl, kDefaultPublicKey}; }

namespace {

// Turns standard exceptions into a Failure, as one leaving the worker thread would end the
// process. Both outcomes are logged here.
std::optional<Failure> attempt(const fs::path& facecam_dir, RuntimeTransport& transport,
                               const DownloadOptions& options) {
  std::optional<Failure> failure;
  try {
    failure = run_download(facecam_dir, transport, options);
  } catch (const std::exception& e) {
    failure = Failure{e.what()};
  }
  if (failure)
    base::log_warn(kRuntimeLogTarget, "얼굴 추적 파일을 받지 못했어요: " + failure->message);
  else
    base::log_info(kRuntimeLogTarget, "얼굴 추적 파일을 받았어요: " + base::escape_controls(facecam_dir.string()));
  return failure;
}

// The caller holds g_status_mutex.
void set_outcome_locked(const std::optional<Failure>& failure) {
  g_status.done = 0;
  g_status.total = 0;
  if (failure) {
    g_status.phase = "error";
    g_status.error = failure->message;
  } else {
    g_status.phase = "ready";
    g_status.error.reset();
  }
}

// The worker: attempts until one succeeds, pausing longer after each failure, or until told to
// stop retrying.
void download_worker(const fs::path& facecam_dir, RuntimeTransport& transport, DownloadOptions options,
                     const std::shared_ptr<Retry>& retry) {
  std::chrono::seconds pause = options.retry_first;
  for (;;) {
    // Runs without the lock, because run_download takes g_status_mutex itself to report progress.
    const std::optional<Failure> failure = attempt(facecam_dir, transport, options);
    std::unique_lock lock(g_status_mutex);
    set_outcome_locked(failure);
    // A retry_first of zero or less means a single attempt.
    if (!failure || pause.count() <= 0 || retry->stop) {
      // Clears the slot only while it is still this worker's own, and under the lock, so that a
      // new download can start.
      if (g_retry == retry) g_retry.reset();
      return;
    }
    base::Clock& clock = *retry->clock;
    const base::MonoTime deadline = clock.now() + pause;
    // Publishing the deadline lets runtime_status count down and lets runtime_start_download hand
    // over a new source.
    retry->at = deadline;
    while (!retry->stop && !retry->changed && clock.now() < deadline) clock.wait_until(retry->cv, lock, deadline);
    retry->at.reset();
    if (retry->stop) {
      if (g_retry == retry) g_retry.reset();
      return;
    }
    if (retry->changed) {
      options = std::move(*retry->changed);
      retry->changed.reset();
      // A new source starts again with the shortest pause.
      pause = options.retry_first;
    } else {
      // With a first pause of 30 seconds and a maximum of 100, the pauses are 30, 60, 100, 100. A
      // maximum below the first pause has no effect.
      pause = std::min(pause * 2, std::max(options.retry_max, options.retry_first));
    }
    // Set before the lock is released, so callers see a download in progress and no leftover
    // error.
    g_status.phase = "downloading";
    g_status.error.reset();
    g_status.done = 0;
    g_status.total = 0;
  }
}

}  // namespace

// Makes one attempt on the caller's thread, with no retry, and returns when the outcome is stored.
void runtime_download(const fs::path& facecam_dir, RuntimeTransport& transport, const DownloadOptions& options) {
  const std::optional<Failure> failure = attempt(facecam_dir, transport, options);
  std::lock_guard lock(g_status_mutex);
  set_outcome_locked(failure);
}

// Ends a pause at once, but a running attempt is not interrupted: the worker sees the flag when
// that attempt is over.
void runtime_download_stop_retrying() {
  std::lock_guard lock(g_status_mutex);
  if (!g_retry) return;
  g_retry->stop = true;
  g_retry->cv.notify_all();
}

// Joins just the threads that have finished, so it does not wait for a running download. Returns
// how many are left.
std::size_t runtime_download_reap() {
  std::lock_guard lock(g_workers_mutex);
  std::erase_if(workers(), [](base::NamedThread& t) {
    if (!t.finished()) return false;
    t.join();
    return true;
  });
  return workers().size();
}

// Returns true when a new worker was started. With a worker already live it returns false, though
// a changed source may still be passed to it.
bool runtime_start_download(const fs::path& facecam_dir, std::shared_ptr<RuntimeTransport> transport,
                            DownloadOptions options) {
  auto retry = std::make_shared<Retry>();
  {
    std::lock_guard lock(g_status_mutex);
    if (g_retry) {
      // The source can be exchanged only during a pause. While an attempt runs, a request with
      // another source is turned down and may be repeated later.
      if (g_retry->at && !g_retry->stop &&
          (g_retry->source.manifest_url != options.source.manifest_url ||
           g_retry->source.public_key != options.source.public_key)) {
        g_retry->source = options.source;
        g_retry->changed = std::move(options);
        g_retry->cv.notify_all();
      }
      return false;
    }
    if (g_status.phase == "downloading") return false;
    g_status.error.reset();
    g_status.phase = "downloading";
    g_status.done = 0;
    g_status.total = 0;
    retry->clock = options.clock != nullptr ? options.clock : &base::system_clock();
    retry->source = options.source;
    // Claimed under the same lock as the test above, so two callers cannot both start a worker.
    g_retry = retry;
  }
  // Takes g_workers_mutex itself, so it has to run before the lock below.
  runtime_download_reap();
  std::lock_guard lock(g_workers_mutex);
  auto& list = workers();
  // Copied out first, because options is moved into the closure on the next line.
  auto spawn = options.spawn;
  // The closure shares ownership of the transport, which keeps it alive as long as the worker uses
  // it.
  auto body = [facecam_dir, transport = std::move(transport), options = std::move(options), retry]() mutable {
    download_worker(facecam_dir, *transport, std::move(options), retry);
  };
  auto spawned =
      spawn ? spawn("plimo-facecam-runtime", std::move(body))
            : base::NamedThread::spawn("plimo-facecam-runtime", std::move(body), 0, base::ThreadPriority::Background);
  if (!spawned) {
    const std::string message = "얼굴 추적 파일 받기를 시작하지 못했어요: " + spawned.error();
    base::log_warn(kRuntimeLogTarget, message);
    // Taken while g_workers_mutex is held. Code that needs both must keep this order to avoid a
    // deadlock.
    std::lock_guard status_lock(g_status_mutex);
    g_status.phase = "error";
    g_status.error = message;
    // Without this a later start would find the slot taken by a worker that never ran.
    if (g_retry == retry) g_retry.reset();
    return false;
  }
  list.push_back(std::move(*spawned));
  return true;
}

}  // namespace plimo::facecam
