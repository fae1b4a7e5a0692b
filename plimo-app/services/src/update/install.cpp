#include "plimo/app/services/update/install.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <system_error>
#include <vector>

#include "plimo/app/services/net/http.hpp"
#include "plimo/app/services/update/update.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/log.hpp"
#include "plimo/facecam/archive.hpp"
#include "plimo/facecam/manifest.hpp"
#include "plimo/platform/files.hpp"

namespace plimo::app {
namespace json = base::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "plimo::gui::connect";
constexpr std::uint32_t kManifestTimeoutSeconds = 10;
constexpr std::uint32_t kPackageTimeoutSeconds = 30;

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "<unknown status code>";
  }
}

std::optional<std::uint64_t> decimal(const std::string* text) {
  if (text == nullptr || text->empty() || text->size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

std::string random_suffix() {
  std::random_device rd;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 12; ++i) s.push_back(kDigits[rd() % 16]);
  return s;
}

std::string errno_text(int e) { return std::system_category().message(e); }

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// The arguments this process was started with.
std::vector<std::string> own_arguments() {
  std::vector<std::string> out;
  auto text = platform::read_regular_file("/proc/self/cmdline", 1u << 20);
  if (!text) return out;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    out.emplace_back(text->substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

json::Value updater_config_section() {
  json::Object section;
  json::Array endpoints;
  endpoints.emplace_back(std::string(kUpdaterEndpoint));
  section.insert_or_assign("endpoints", std::move(endpoints));
  section.insert_or_assign("pubkey", std::string(kUpdaterPubkey));
  json::Object windows;
  windows.insert_or_assign("installMode", std::string("passive"));
  section.insert_or_assign("windows", std::move(windows));
  return section;
}

UpdaterConfig updater_config_from_env() {
  UpdaterConfig c{std::string(kUpdaterEndpoint), std::string(kUpdaterPubkey)};
  if (const char* v = std::getenv(kUpdaterUrlEnv); v != nullptr && *v != '\0') c.endpoint = v;
  if (const char* v = std::getenv(kUpdaterPubkeyEnv); v != nullptr && *v != '\0') c.pubkey = v;
  return c;
}

base::Result<std::string, std::string> updater_config_check(const UpdaterConfig& config) {
  if (!config.endpoint.starts_with("https://")) {
    return base::unexpected("업데이트 주소가 https 주소가 아니에요: " + config.endpoint);
  }
  if (sodium_init() < 0) return base::unexpected(std::string("libsodium을 시작하지 못했어요"));
  // A key file: a comment line (minisign writes the key id without leading zeros, so its length
  // varies) and the key line, which the signature check reads.
  constexpr std::size_t kMaxKeyFile = 512;
  std::string key(std::min(config.pubkey.size(), kMaxKeyFile * 2), '\0');
  std::size_t len = 0;
  if (config.pubkey.size() > kMaxKeyFile * 2 ||
      sodium_base642bin(reinterpret_cast<unsigned char*>(key.data()), key.size(), config.pubkey.data(),
                        config.pubkey.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return base::unexpected(std::string("업데이트 공개 키가 minisign 공개 키 파일이 아니에요"));
  }
  key.resize(len);
  const std::size_t nl = key.find('\n');
  if (!key.starts_with("untrusted comment:") || nl == std::string::npos || key.size() - nl < 57 ||
      facecam::minisign_verify("", "", key) == "공개 키가 minisign Ed25519 키가 아니에요") {
    return base::unexpected(std::string("업데이트 공개 키가 minisign 공개 키 파일이 아니에요"));
  }
  return key;
}

base::Result<UpdateOffer, std::string> update_offer_from_manifest(const json::Value& manifest) {
  const json::Object* o = manifest.if_object();
  if (o == nullptr) return base::unexpected(std::string("업데이트 정보가 JSON 객체가 아니에요"));
  auto text = [&](std::string_view key) -> const std::string* {
    const json::Value* v = o->find(key);
    return v != nullptr ? v->if_string() : nullptr;
  };
  UpdateOffer offer;
  const std::string* version = text("version");
  const std::string* url = text("url");
  const std::string* signature = text("signature");
  if (version == nullptr || version->empty()) return base::unexpected(std::string("업데이트 정보에 버전이 없어요"));
  if (url == nullptr || !url->starts_with("https://")) {
    return base::unexpected(std::string("업데이트 정보에 https 꾸러미 주소가 없어요"));
  }
  if (signature == nullptr || signature->empty()) return base::unexpected(std::string("업데이트 정보에 서명이 없어요"));
  offer.version = *version;
  offer.url = *url;
  offer.signature = *signature;
  if (const std::string* notes = text("notes")) offer.notes = *notes;
  return offer;
}

base::Result<std::optional<UpdateOffer>, std::string> updater_check(const UpdaterConfig& config) {
  auto answer =
      http_request("GET", config.endpoint, {{"Accept", "application/json"}}, std::nullopt, kManifestTimeoutSeconds);
  if (!answer) return base::unexpected(std::move(answer.error()));
  if (answer->status < 200 || answer->status > 299) {
    return base::unexpected("업데이트 서버가 " + std::to_string(answer->status) + "을(를) 돌려줬어요");
  }
  auto value = json::parse(answer->body);
  if (!value) return base::unexpected("업데이트 정보를 읽지 못했어요: " + value.error().text());
  auto offer = update_offer_from_manifest(*value);
  if (!offer) return base::unexpected(std::move(offer.error()));
  if (!version_is_newer(offer->version)) return std::optional<UpdateOffer>();
  return std::optional<UpdateOffer>(std::move(*offer));
}

base::Status<std::string> update_download(const UpdateOffer& offer, std::string_view key_file, const fs::path& file,
                                          const InstallProgress& progress, std::uint64_t max_bytes) {
  auto fd = platform::create_new_file(file, 0600);
  if (!fd) return base::unexpected("프로그램 폴더 옆에 업데이트를 받을 수 없어요 (" + fd.error().message() + ")");
  std::string refusal;
  std::optional<std::uint64_t> total;
  std::uint64_t received = 0;
  auto done = http_get_stream(
      offer.url, {{"Accept", "application/octet-stream"}}, kPackageTimeoutSeconds,
      [&](const HttpStreamHead& head) {
        if (head.status < 200 || head.status > 299) {
          refusal = "`Download request failed with status: " + std::to_string(head.status) + " " +
                    std::string(reason_phrase(head.status)) + "`";
          return false;
        }
        total = decimal(head.header("content-length"));
        if (total && *total > max_bytes) {
          refusal = "업데이트 꾸러미가 너무 커요";
          return false;
        }
        return true;
      },
      [&](std::string_view piece) {
        if (received + piece.size() > max_bytes) {
          refusal = "업데이트 꾸러미가 너무 커요";
          return false;
        }
        std::size_t off = 0;
        while (off < piece.size()) {
          const ssize_t n = ::write(fd->get(), piece.data() + off, piece.size() - off);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            refusal = "업데이트 꾸러미를 쓰지 못했어요 (" + errno_text(errno) + ")";
            return false;
          }
          off += static_cast<std::size_t>(n);
        }
        received += piece.size();
        if (progress) progress(received, total);
        return true;
      });
  if (!refusal.empty()) return base::unexpected(std::move(refusal));
  if (!done) return base::unexpected(std::move(done.error()));
  if (total && received != *total) return base::unexpected(std::string("업데이트 꾸러미를 끝까지 받지 못했어요"));
  if (fd->close()) return base::unexpected(std::string("업데이트 꾸러미를 쓰지 못했어요"));

  // Nothing of the package is used before its signature holds.
  auto bytes = platform::read_regular_file(file, max_bytes);
  if (!bytes) return base::unexpected("업데이트 꾸러미를 읽지 못했어요 (" + bytes.error().message() + ")");
  if (std::string why = facecam::minisign_verify(*bytes, offer.signature, key_file); !why.empty()) {
    return base::unexpected("업데이트 꾸러미의 서명이 맞지 않아요: " + why);
  }
  return base::Ok{};
}

base::Result<StagedUpdate, std::string> update_stage(const UpdateOffer& offer, std::string_view key_file,
                                                     const fs::path& program_file, const InstallProgress& progress,
                                                     const InstallLimits& limits) {
  if (!program_file.is_absolute() || !program_file.has_parent_path()) {
    return base::unexpected(std::string("실행 파일 위치를 알 수 없어요"));
  }
  const fs::path program_dir = program_file.parent_path();
  const fs::path parent = program_dir.parent_path();
  const std::string base = "." + program_dir.filename().string() + ".update-" + random_suffix();
  const fs::path package = parent / (base + ".tar");
  const fs::path staged = parent / base;
  // Beside the program folder, so that the swap is a rename on one file system.
  auto fail = [&](std::string why) -> base::Result<StagedUpdate, std::string> {
    remove_quietly(package);
    remove_quietly(staged);
    return base::unexpected(std::move(why));
  };
  // Names of our own: what is there already is not ours to delete.
  std::error_code ec;
  if (fs::exists(fs::symlink_status(package, ec)) || fs::exists(fs::symlink_status(staged, ec))) {
    return base::unexpected(std::string("업데이트를 받을 자리가 이미 쓰이고 있어요"));
  }
  if (auto got = update_download(offer, key_file, package, progress, limits.max_package_bytes); !got) {
    return fail(got.error());
  }

  if (::mkdir(staged.c_str(), 0755) != 0)
    return fail("업데이트를 풀 폴더를 만들지 못했어요 (" + errno_text(errno) + ")");
  facecam::UnpackLimits unpack{limits.max_entries, limits.max_file_bytes, limits.max_total_bytes};
  if (auto unpacked = facecam::unpack_archive(package, staged, unpack); !unpacked) {
    return fail("업데이트 꾸러미를 풀지 못했어요: " + unpacked.error());
  }
  struct stat st {};
  const fs::path new_program = staged / program_file.filename();
  if (::lstat(new_program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0100) == 0) {
    return fail("업데이트 꾸러미에 " + program_file.filename().string() + " 실행 파일이 없어요");
  }
  remove_quietly(package);
  return StagedUpdate{program_file, staged, offer.version};
}

base::Status<std::string> update_apply(const StagedUpdate& s) {
  const fs::path program_dir = s.program_file.parent_path();
  const fs::path old = program_dir.parent_path() / ("." + program_dir.filename().string() + ".old-" + random_suffix());
  if (::rename(program_dir.c_str(), old.c_str()) != 0) {
    const int e = errno;
    update_discard(s);
    return base::unexpected("프로그램 폴더를 옮기지 못했어요 (" + errno_text(e) + ")");
  }
  if (::rename(s.staged.c_str(), program_dir.c_str()) != 0) {
    const int e = errno;
    if (::rename(old.c_str(), program_dir.c_str()) != 0) {
      base::log_error(kLogTarget, "이전 프로그램 폴더를 되돌리지 못했어요: " + old.string());
    }
    update_discard(s);
    return base::unexpected("새 프로그램 폴더를 넣지 못했어요 (" + errno_text(e) + ")");
  }
  remove_quietly(old);
  return base::Ok{};
}

void update_discard(const StagedUpdate& s) { remove_quietly(s.staged); }

std::string update_restart(const fs::path& program_file) {
  std::vector<std::string> args = own_arguments();
  if (args.empty()) args.push_back(program_file.string());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The instance lock and every other descriptor of ours stay behind.
  ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  ::execv(program_file.c_str(), argv.data());
  return "프로그램을 다시 시작하지 못했어요 (" + errno_text(errno) + ")";
}

bool UpdateInstaller::begin() {
  std::lock_guard lock(mu_);
  if (busy_ || staged_) return false;
  busy_ = true;
  return true;
}

void UpdateInstaller::abandon() {
  std::lock_guard lock(mu_);
  busy_ = false;
}

void UpdateInstaller::set_staged(StagedUpdate staged) {
  std::lock_guard lock(mu_);
  busy_ = false;
  staged_ = std::move(staged);
}

bool UpdateInstaller::staged() const {
  std::lock_guard lock(mu_);
  return staged_.has_value();
}

std::optional<StagedUpdate> UpdateInstaller::take_staged() {
  std::lock_guard lock(mu_);
  std::optional<StagedUpdate> out = std::move(staged_);
  staged_.reset();
  return out;
}

UpdateInstaller& update_installer() {
  static UpdateInstaller installer;
  return installer;
}

void update_finish_at_exit() {
  std::optional<StagedUpdate> staged = update_installer().take_staged();
  if (!staged) return;
  if (auto applied = update_apply(*staged); !applied) {
    base::log_error(kLogTarget, "업데이트를 설치하지 못했어요: " + applied.error());
    return;
  }
  base::log_info(kLogTarget, staged->version + " 업데이트를 설치했어요. 다시 시작해요");
  base::log_error(kLogTarget, update_restart(staged->program_file));
}

}  // namespace plimo::app
