/*
 * Fetches, verifies, stages and installs a newer release of the program, then restarts it.
 * updater_config_check decodes the public key into the form the signature check reads,
 * updater_check turns the server's JSON into an offer, and update_stage downloads, verifies and
 * unpacks it into a randomly named folder beside the program. The resulting StagedUpdate waits in
 * the UpdateInstaller singleton, guarded by its mutex, until update_finish_at_exit takes it,
 * applies it by renames that can be undone, and replaces the process. Staging and applying both
 * build an UpdatePlan from the unpacked files and the list the previous install left.
 */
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
#include "plimo/base/json_write.hpp"
#include "plimo/base/log.hpp"
#include "plimo/facecam/archive.hpp"
#include "plimo/facecam/manifest.hpp"
#include "plimo/facecam/runtime_install.hpp"
#include "plimo/platform/files.hpp"
#include "plimo/platform/process.hpp"

namespace plimo::app {
namespace json = base::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "plimo::gui::connect";
constexpr std::uint32_t kManifestTimeoutSeconds = 10;
constexpr std::uint32_t kPackageTimeoutSeconds = 30;

// Wording for update_download's refusal, so a 404 reads "Download request failed with status: 404
// Not Found". Codes outside the list get the fallback phrase, which keeps the message complete for
// whatever the server sends.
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

// Strict unsigned parse for a header that may be missing: null, empty, signed, spaced or non-digit
// text gives nullopt. Nineteen digits is the longest input that cannot overflow, since
// 9999999999999999999 is still below 2^64. "120" goes through 1 and 12 to 120.
std::optional<std::uint64_t> decimal(const std::string* text) {
  if (text == nullptr || text->empty() || text->size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Twelve hex digits give 48 random bits, enough to make a clash with a leftover staging folder
// unlikely; update_stage still checks for one.
std::string random_suffix() {
  std::random_device rd;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 12; ++i) s.push_back(kDigits[rd() % 16]);
  return s;
}

// Takes the error number as a parameter so that a caller can save errno before cleanup calls
// overwrite it.
std::string errno_text(int e) { return std::system_category().message(e); }

// Works for a file or a whole folder, and a path that is not there is no error. Failures are
// dropped because callers are already reporting a reason of their own or have finished their work.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// The arguments this process was started with.
std::vector<std::string> own_arguments() {
  // The kernel ends each argument with a NUL, so "app", NUL, "-v", NUL gives two entries, and two
  // NULs in a row keep an empty argument in its place. An unreadable file gives an empty list,
  // which update_restart replaces with the program path.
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

// A variable that is set but empty counts as unset, so the built-in endpoint or key stays in
// force. Nothing is validated here; that is the job of updater_config_check.
UpdaterConfig updater_config_from_env() {
  UpdaterConfig c{std::string(kUpdaterEndpoint), std::string(kUpdaterPubkey)};
  if (const char* v = std::getenv(kUpdaterUrlEnv); v != nullptr && *v != '\0') c.endpoint = v;
  if (const char* v = std::getenv(kUpdaterPubkeyEnv); v != nullptr && *v != '\0') c.pubkey = v;
  return c;
}

// On success the value is the decoded key file text, not the base64 text held in the config. That
// decoded form is what minisign_verify takes.
base::Result<std::string, std::string> updater_config_check(const UpdaterConfig& config) {
  if (!config.endpoint.starts_with("https://")) {
    return base::unexpected("업데이트 주소가 https 주소가 아니에요: " + config.endpoint);
  }
  if (sodium_init() < 0) return base::unexpected(std::string("libsodium을 시작하지 못했어요"));
  // A key file: a comment line (minisign writes the key id without leading zeros, so its length
  // varies) and the key line, which the signature check reads.
  constexpr std::size_t kMaxKeyFile = 512;
  // Base64 decodes to fewer bytes than it has characters, so a buffer as long as the encoded text
  // is enough. The size test must stay first in the condition below: text of 1025 characters has
  // only a 1024-byte buffer and is refused before decoding starts.
  std::string key(std::min(config.pubkey.size(), kMaxKeyFile * 2), '\0');
  std::size_t len = 0;
  if (config.pubkey.size() > kMaxKeyFile * 2 ||
      sodium_base642bin(reinterpret_cast<unsigned char*>(key.data()), key.size(), config.pubkey.data(),
                        config.pubkey.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return base::unexpected(std::string("업데이트 공개 키가 minisign 공개 키 파일이 아니에요"));
  }
  key.resize(len);
  const std::size_t nl = key.find('\n');
  // 57 is the line end plus the 56 base64 characters that a 42-byte minisign key takes. The verify
  // call with empty data and signature is only a probe: any answer other than the one about the
  // key type is ignored. The text compared here must therefore stay identical to the one
  // minisign_verify returns.
  if (!key.starts_with("untrusted comment:") || nl == std::string::npos || key.size() - nl < 57 ||
      facecam::minisign_verify("", "", key) == "공개 키가 minisign Ed25519 키가 아니에요") {
    return base::unexpected(std::string("업데이트 공개 키가 minisign 공개 키 파일이 아니에요"));
  }
  return key;
}

base::Result<UpdateOffer, std::string> update_offer_from_manifest(const json::Value& manifest) {
  const json::Object* o = manifest.if_object();
  if (o == nullptr) return base::unexpected(std::string("업데이트 정보가 JSON 객체가 아니에요"));
  // A key that is missing and a key whose value is not a string look the same to the checks below:
  // both give null.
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
  // Notes are optional; version, url and signature are not.
  if (const std::string* notes = text("notes")) offer.notes = *notes;
  return offer;
}

// Three outcomes: an error when the server's answer could not be had or understood, an empty
// optional when it was understood but is not newer than this program, and an offer otherwise.
// Callers must test the result first and the optional second.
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

// Leaves the file on disk when it fails after creating it; update_stage removes it. The declared
// length, the running count and the final read are all held to max_bytes.
base::Status<std::string> update_download(const UpdateOffer& offer, std::string_view key_file, const fs::path& file,
                                          const InstallProgress& progress, std::uint64_t max_bytes) {
  auto fd = platform::create_new_file(file, 0600);
  if (!fd) return base::unexpected("프로그램 폴더에 업데이트를 받을 수 없어요 (" + fd.error().message() + ")");
  // The callbacks can only answer true or false, so they leave their reason here. It is looked at
  // before the transfer's own error, because stopping the transfer was then our decision.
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
        // A missing or malformed length leaves total empty. The running limit below then does the
        // bounding alone, and the completeness check after the transfer is skipped.
        total = decimal(head.header("content-length"));
        if (total && *total > max_bytes) {
          refusal = "업데이트 꾸러미가 너무 커요";
          return false;
        }
        return true;
      },
      [&](std::string_view piece) {
        // Tested before writing, so the file does not grow past the limit: with a limit of 100 and
        // 90 received, a piece of 11 is refused and one of 10 is accepted.
        if (received + piece.size() > max_bytes) {
          refusal = "업데이트 꾸러미가 너무 커요";
          return false;
        }
        // write may take only part of a piece or be interrupted by a signal, so the loop goes on
        // from off until the whole piece is on its way to disk.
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
  // Closed before the file is read back, since some file systems report a failed write only at
  // close.
  if (fd->close()) return base::unexpected(std::string("업데이트 꾸러미를 쓰지 못했어요"));

  // Nothing of the package is used before its signature holds.
  auto bytes = platform::read_regular_file(file, max_bytes);
  if (!bytes) return base::unexpected("업데이트 꾸러미를 읽지 못했어요 (" + bytes.error().message() + ")");
  if (std::string why = facecam::minisign_verify(*bytes, offer.signature, key_file); !why.empty()) {
    return base::unexpected("업데이트 꾸러미의 서명이 맞지 않아요: " + why);
  }
  return base::Ok{};
}

// A hidden file beside the program, named after it: for /opt/x/app it is /opt/x/.app followed by
// the suffix. Programs with different names in one folder thus keep separate lists.
fs::path update_manifest_path(const fs::path& program_file) {
  return program_file.parent_path() / ("." + program_file.filename().string() + std::string(kUpdateManifestSuffix));
}

namespace {

constexpr std::uint64_t kMaxManifestBytes = 4u << 20;

// A relative path of plain names: no empty, "." or ".." part, not absolute, no NUL or line end.
bool plain_relative(std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos ||
      rel.find('\n') != std::string_view::npos) {
    return false;
  }
  std::size_t at = 0;
  // The bound is inclusive so that a trailing slash is caught: for "a/" the second round starts at
  // 2, equal to the size, and finds an empty part. For "a/b" the position moves from 0 to 2 to 4
  // and the loop ends.
  while (at <= rel.size()) {
    std::size_t end = rel.find('/', at);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view part = rel.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = end + 1;
  }
  return true;
}

enum class Kind { None, File, Folder, Other };

// Uses lstat, so a link is judged as itself and comes out as Other, even when it points to a file
// or folder. A path that cannot be examined is Other too, with errno in error; a path that does
// not exist is None with error 0.
Kind kind_of(const fs::path& p, int& error) {
  struct stat st {};
  error = 0;
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return Kind::None;
    error = errno;
    return Kind::Other;
  }
  if (S_ISREG(st.st_mode)) return Kind::File;
  if (S_ISDIR(st.st_mode)) return Kind::Folder;
  return Kind::Other;
}

// Every folder between the program folder and rel's name is a real folder or not there yet:
// nothing is written or removed through a link to elsewhere.
bool parents_are_folders(const fs::path& dir, std::string_view rel) {
  fs::path at = dir;
  const fs::path parent = fs::path(std::string(rel)).parent_path();
  for (const fs::path& part : parent) {
    at /= part;
    int error = 0;
    const Kind k = kind_of(at, error);
    // Below a folder that does not exist nothing else can exist, so the remaining parts need no
    // look.
    if (k == Kind::None) return true;
    if (k != Kind::Folder) return false;
  }
  return true;
}

// The files of an unpacked package, relative and sorted; an entry that is neither file nor
// folder refuses the package.
base::Result<std::vector<std::string>, std::string> package_files(const fs::path& staged) {
  std::vector<std::string> out;
  // Folders still to be read, starting with the staged root as the empty path. Using a stack
  // instead of recursion keeps deep trees off the call stack. Folders themselves are not reported,
  // so an empty one in the package is not created in the program folder.
  std::vector<std::string> folders{""};
  while (!folders.empty()) {
    const std::string rel = std::move(folders.back());
    folders.pop_back();
    std::error_code ec;
    for (fs::directory_iterator it(staged / rel, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      const std::string child = rel.empty() ? name : rel + "/" + name;
      int error = 0;
      const Kind k = kind_of(it->path(), error);
      if (k == Kind::Folder) {
        folders.push_back(child);
      } else if (k == Kind::File) {
        out.push_back(child);
      } else {
        return base::unexpected("업데이트 꾸러미에 파일도 폴더도 아닌 항목이 있어요: " + child);
      }
    }
    // A failed increment ends the loop just as reaching the last entry does; only ec tells them
    // apart. Without this check a partly read folder would pass as a complete package.
    if (ec) return base::unexpected("풀어 둔 업데이트를 읽지 못했어요 (" + ec.message() + ")");
  }
  // update_plan looks names up with binary_search, which needs this order.
  std::sort(out.begin(), out.end());
  return out;
}

// A file an install put beside the program, as it left it. Lists written before sizes and
// hashes were recorded give neither.
struct InstalledFile {
  std::string rel;
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha256;
};

// Upper case is refused because not_ours compares hashes as text, and the same digest in another
// case would look like a changed file.
bool lower_hex_64(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The files an earlier install put beside the program; none when no list was written.
base::Result<std::vector<InstalledFile>, std::string> installed_files(const fs::path& manifest) {
  const std::string refused = "설치 목록 " + manifest.string() + "을(를) 믿을 수 없어서 업데이트하지 않았어요";
  const std::string malformed = refused + " (형식이 맞지 않아요)";
  int error = 0;
  const Kind k = kind_of(manifest, error);
  if (k == Kind::None) return std::vector<InstalledFile>();
  if (k != Kind::File) return base::unexpected(refused + " (일반 파일이 아니에요)");
  auto text = platform::read_regular_file(manifest, kMaxManifestBytes);
  if (!text) return base::unexpected(refused + " (" + text.error().message() + ")");
  auto doc = json::parse(*text);
  const json::Object* o = doc ? doc->if_object() : nullptr;
  const json::Value* files = o != nullptr ? o->find("files") : nullptr;
  if (files == nullptr || !files->is_array()) return base::unexpected(malformed);
  std::vector<InstalledFile> out;
  for (const json::Value& v : *files->if_array()) {
    const std::string* rel = v.if_string();
    if (rel == nullptr || !plain_relative(*rel)) return base::unexpected(malformed);
    out.push_back({*rel, std::nullopt, std::nullopt});
  }
  // What each file was when it was put in place.
  const json::Value* entries = o->find("entries");
  if (entries == nullptr) return out;
  if (!entries->is_array()) return base::unexpected(malformed);
  for (const json::Value& v : *entries->if_array()) {
    const json::Object* e = v.if_object();
    const json::Value* path = e != nullptr ? e->find("path") : nullptr;
    const json::Value* size = e != nullptr ? e->find("size") : nullptr;
    const json::Value* hash = e != nullptr ? e->find("sha256") : nullptr;
    if (path == nullptr || path->if_string() == nullptr || size == nullptr || size->if_uint() == nullptr ||
        hash == nullptr || hash->if_string() == nullptr || !lower_hex_64(*hash->if_string())) {
      return base::unexpected(malformed);
    }
    // An entry whose path is not among the names in "files" matches nothing here and has no
    // effect, so "files" alone decides which files are considered.
    for (InstalledFile& f : out) {
      if (f.rel != *path->if_string()) continue;
      f.size = *size->if_uint();
      f.sha256 = *hash->if_string();
    }
  }
  return out;
}

// Why an earlier install's file is no longer ours to remove; none while it is exactly what
// that install put there.
std::optional<std::string> not_ours(const fs::path& file, const InstalledFile& listed) {
  if (!listed.size || !listed.sha256) return std::string("설치 목록에 크기와 해시가 없어요");
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return "확인하지 못했어요 (" + errno_text(errno) + ")";
  if (st.st_uid != ::geteuid()) return std::string("다른 사용자의 파일이에요");
  if (static_cast<std::uint64_t>(st.st_size) != *listed.size) return std::string("설치한 뒤에 크기가 바뀌었어요");
  auto hash = facecam::runtime_file_sha256(file);
  if (!hash) return "확인하지 못했어요 (" + hash.error() + ")";
  if (*hash != *listed.sha256) return std::string("설치한 뒤에 내용이 바뀌었어요");
  return std::nullopt;
}

// What an update changes in the program folder, checked before anything is changed.
struct UpdatePlan {
  std::vector<std::string> files;    // the package's, each to be put in place
  std::vector<std::string> retired;  // an earlier install's that the package no longer holds
  // An earlier install's that the package no longer holds but that are not as it left them:
  // kept, with the reason.
  std::vector<std::pair<std::string, std::string>> kept;
};

// Changes nothing on disk, so it can run at staging to refuse early and again at apply, when the
// program folder may have changed. Any conflict over a package file refuses the whole update,
// while a doubtful retired file is merely kept with its reason.
base::Result<UpdatePlan, std::string> update_plan(const StagedUpdate& s) {
  const fs::path dir = s.program_file.parent_path();
  const std::string manifest_name = update_manifest_path(s.program_file).filename().string();
  UpdatePlan plan;
  PLIMO_TRY_ASSIGN(files, package_files(s.staged));
  for (const std::string& rel : files) {
    // The first part of the path, "lib" for "lib/x.so" and the whole name when there is no slash.
    // The list's name and the staging prefix are reserved because update_apply creates its own
    // entries under them.
    const std::string top = rel.substr(0, rel.find('/'));
    if (top == manifest_name || top.starts_with(kUpdateStagingPrefix)) {
      return base::unexpected("업데이트 꾸러미에 쓸 수 없는 이름이 있어요: " + rel);
    }
    int error = 0;
    const Kind k = kind_of(dir / rel, error);
    if (!parents_are_folders(dir, rel) || (k != Kind::None && k != Kind::File)) {
      return base::unexpected("프로그램 폴더의 " + rel + " 자리에 파일이 아닌 것이 있어서 업데이트하지 않았어요");
    }
  }
  PLIMO_TRY_ASSIGN(earlier, installed_files(update_manifest_path(s.program_file)));
  for (const InstalledFile& listed : earlier) {
    const std::string& rel = listed.rel;
    // Files the new package also holds are replaced in place, so they need no retirement.
    if (std::binary_search(files.begin(), files.end(), rel)) continue;
    // Only a file that is still where the earlier install put it: never through a link.
    int error = 0;
    if (!parents_are_folders(dir, rel) || kind_of(dir / rel, error) != Kind::File) continue;
    // A name in the list is no proof: whatever lies there now may be someone else's.
    if (auto why = not_ours(dir / rel, listed)) {
      plan.kept.emplace_back(rel, std::move(*why));
    } else {
      plan.retired.push_back(rel);
    }
  }
  plan.files = std::move(files);
  return plan;
}

// Each file appears in both arrays, which must be filled together: installed_files takes the names
// from "files" and attaches sizes and hashes from "entries".
std::string manifest_text(const StagedUpdate& s, const std::vector<InstalledFile>& files) {
  json::Object o;
  o.insert_or_assign("version", s.version);
  json::Array names;
  json::Array entries;
  for (const InstalledFile& f : files) {
    names.emplace_back(f.rel);
    json::Object e;
    e.insert_or_assign("path", f.rel);
    e.insert_or_assign("size", f.size.value_or(0));
    e.insert_or_assign("sha256", f.sha256.value_or(""));
    entries.emplace_back(std::move(e));
  }
  // "files" alone is what earlier versions read; "entries" tells what each file was.
  o.insert_or_assign("files", std::move(names));
  o.insert_or_assign("entries", std::move(entries));
  return json::to_pretty(json::Value(std::move(o))) + "\n";
}

// Makes the missing folders of dir/rel's parent; gives the ones it made, outermost first.
std::error_code make_parents(const fs::path& dir, std::string_view rel, std::vector<fs::path>& made) {
  fs::path at = dir;
  for (const fs::path& part : fs::path(std::string(rel)).parent_path()) {
    at /= part;
    // mkdir is tried without looking first, and EEXIST means there is nothing to make. Only
    // folders created by this call go into made, so undoing does not touch ones that were there
    // before. After an error made still holds those created so far.
    if (::mkdir(at.c_str(), 0755) == 0) {
      made.push_back(at);
    } else if (errno != EEXIST) {
      return std::error_code(errno, std::system_category());
    }
  }
  return {};
}

}  // namespace

// On success the caller owns the unpacked folder and must hand it to update_apply or
// update_discard. On failure after the name check, the package and the folder are both removed.
base::Result<StagedUpdate, std::string> update_stage(const UpdateOffer& offer, std::string_view key_file,
                                                     const fs::path& program_file, const InstallProgress& progress,
                                                     const InstallLimits& limits) {
  if (!program_file.is_absolute() || !program_file.has_parent_path()) {
    return base::unexpected(std::string("실행 파일 위치를 알 수 없어요"));
  }
  const fs::path program_dir = program_file.parent_path();
  const std::string base = std::string(kUpdateStagingPrefix) + random_suffix();
  const fs::path package = program_dir / (base + ".tar");
  const fs::path staged = program_dir / base;
  // In the program folder, so that every file moves into place by a rename on one file system
  // and nothing is written outside the folder the update is for.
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
  // lstat keeps a link from passing as the program. 0100 is the owner's execute bit, so a file
  // with mode 0755 is accepted and one with 0644 is refused, since restarting into it would fail.
  if (::lstat(new_program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0100) == 0) {
    return fail("업데이트 꾸러미에 " + program_file.filename().string() + " 실행 파일이 없어요");
  }
  // The archive has been unpacked and is not needed again; the later steps work from the staged
  // folder.
  remove_quietly(package);
  StagedUpdate out{program_file, staged, offer.version};
  // Refused now rather than when the program ends: the folder is checked again then.
  if (auto plan = update_plan(out); !plan) return fail(std::move(plan.error()));
  return out;
}

// Every return path discards the staged folder, so a StagedUpdate can be applied only once. Old
// files are moved aside rather than overwritten, which is what makes undoing possible.
base::Status<std::string> update_apply(const StagedUpdate& s) {
  const fs::path dir = s.program_file.parent_path();
  auto plan = update_plan(s);
  if (!plan) {
    update_discard(s);
    return base::unexpected(std::move(plan.error()));
  }
  // Beside the staged folder, so it is on the same file system, and its name carries the reserved
  // prefix that package files may not use.
  const fs::path backup = fs::path(s.staged.string() + ".old");
  if (::mkdir(backup.c_str(), 0700) != 0) {
    // Saved first, because update_discard makes system calls that can change errno.
    const int e = errno;
    update_discard(s);
    return base::unexpected("프로그램 폴더에 이전 파일을 둘 자리를 만들지 못했어요 (" + errno_text(e) + ")");
  }

  // Every step is undone in reverse when a later one fails.
  struct Step {
    enum { MadeFolder, MovedAway, PutInPlace } what;
    fs::path at;    // in the program folder
    fs::path from;  // the backup or staged file it came from or went to
  };
  // Steps are recorded only after they succeed. For a new "lib/x.so" with no lib folder the order
  // is MadeFolder, PutInPlace; undoing moves the file back to staging first, which leaves lib
  // empty so that rmdir can work. For a replaced file the new one leaves before the old one
  // returns.
  std::vector<Step> done;
  auto undo = [&] {
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      bool ok = true;
      switch (it->what) {
        case Step::MadeFolder:
          ok = ::rmdir(it->at.c_str()) == 0;
          break;
        case Step::MovedAway:
          ok = ::rename(it->from.c_str(), it->at.c_str()) == 0;
          break;
        case Step::PutInPlace:
          ok = ::rename(it->at.c_str(), it->from.c_str()) == 0;
          break;
      }
      if (!ok)
        base::log_error(kLogTarget,
                        "업데이트를 되돌리지 못했어요: " + it->at.string() + " (" + errno_text(errno) + ")");
    }
  };
  // undo must run before the two folders are removed, as it moves files out of the backup and back
  // into staging. The error number comes in by value, so these calls cannot alter what is
  // reported.
  auto failed = [&](const std::string& rel, int e) -> base::Status<std::string> {
    undo();
    remove_quietly(backup);
    update_discard(s);
    return base::unexpected("프로그램 파일 " + rel + "을(를) 바꾸지 못해서 업데이트를 되돌렸어요 (" + errno_text(e) +
                            ")");
  };
  // Moves what is at dir/rel into the backup folder under the same name.
  auto move_away = [&](const std::string& rel) -> int {
    // Folders made inside the backup need no undo step, since the backup is removed as a whole.
    std::vector<fs::path> ignored;
    if (auto ec = make_parents(backup, rel, ignored)) return ec.value();
    const fs::path at = dir / rel;
    const fs::path kept = backup / rel;
    if (::rename(at.c_str(), kept.c_str()) != 0) return errno;
    done.push_back({Step::MovedAway, at, kept});
    return 0;
  };

  // Becomes the new list. A file that was kept is not in it, so later updates leave it alone
  // unless a package installs that name again.
  std::vector<InstalledFile> installed;
  for (const std::string& rel : plan->files) {
    // What the next update checks before it removes this file.
    struct stat st {};
    // Measured while the file is still in staging; the rename that follows does not change its
    // content or size.
    auto hash = facecam::runtime_file_sha256(s.staged / rel);
    if (!hash || ::lstat((s.staged / rel).c_str(), &st) != 0) return failed(rel, EIO);
    installed.push_back({rel, static_cast<std::uint64_t>(st.st_size), std::move(*hash)});
    std::vector<fs::path> made;
    const std::error_code ec = make_parents(dir, rel, made);
    // Recorded before ec is looked at, so that folders made ahead of the failing one are undone as
    // well.
    for (const fs::path& m : made) done.push_back({Step::MadeFolder, m, {}});
    if (ec) return failed(rel, ec.value());
    int error = 0;
    if (kind_of(dir / rel, error) == Kind::File) {
      if (const int e = move_away(rel)) return failed(rel, e);
    }
    const fs::path from = s.staged / rel;
    const fs::path to = dir / rel;
    if (::rename(from.c_str(), to.c_str()) != 0) return failed(rel, errno);
    done.push_back({Step::PutInPlace, to, from});
  }
  // Old files go only after all the new ones are in place. They move to the backup like replaced
  // files, so a failure while writing the list can still bring them back. Folders they leave empty
  // stay.
  for (const std::string& rel : plan->retired) {
    if (const int e = move_away(rel)) return failed(rel, e);
  }
  // The list of what this install put here, for the next update.
  const fs::path manifest = update_manifest_path(s.program_file);
  const std::string manifest_rel = manifest.filename().string();
  // Written completely in staging and then renamed, so a half-written list does not appear beside
  // the program. update_plan's reserved name keeps it from colliding with a package file.
  const fs::path fresh = s.staged / manifest_rel;
  {
    auto fd = platform::create_new_file(fresh, 0644);
    if (!fd) return failed(manifest_rel, fd.error().value());
    if (auto ec = platform::write_all(fd->get(), manifest_text(s, installed))) return failed(manifest_rel, ec.value());
    if (auto ec = fd->close()) return failed(manifest_rel, ec.value());
  }
  int error = 0;
  if (kind_of(manifest, error) == Kind::File) {
    if (const int e = move_away(manifest_rel)) return failed(manifest_rel, e);
  }
  // Needs no recorded step: it is the last one that can fail, and after it nothing is undone.
  if (::rename(fresh.c_str(), manifest.c_str()) != 0) return failed(manifest_rel, errno);

  // From here on there is no way back, because this deletes the replaced and retired files for
  // good.
  remove_quietly(backup);
  update_discard(s);
  for (const auto& [rel, why] : plan->kept) {
    base::log_warn(kLogTarget, "이전 업데이트가 설치한 파일이 아닐 수 있어서 지우지 않았어요: " + (dir / rel).string() +
                                   " (" + why + ")");
  }
  return base::Ok{};
}

void update_discard(const StagedUpdate& s) { remove_quietly(s.staged); }

// Returns only when the restart failed, with the reason. The process keeps its id and its
// arguments, while the program file is named explicitly instead of being taken from the first
// argument.
std::string update_restart(const fs::path& program_file) {
  std::vector<std::string> args = own_arguments();
  if (args.empty()) args.push_back(program_file.string());
  std::vector<char*> argv;
  // The pointers refer into args, which must not be changed again before execv.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The instance lock and every other descriptor of ours stay behind.
  ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  ::execv(program_file.c_str(), argv.data());
  // The descriptors were only marked to close on exec, not closed, so after a failed execv the
  // process can still use them, for example for logging.
  return "프로그램을 다시 시작하지 못했어요 (" + errno_text(errno) + ")";
}

// Claims the right to prepare an update. It is refused while another attempt runs or a finished
// one waits, so a caller that gets true must end with abandon or set_staged; otherwise later calls
// keep getting false.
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

// Clears busy_ and stores the update under one lock, so no other thread can slip through begin
// between the two.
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
  // A moved-from optional still holds a value. Without the reset, staged would stay true and a
  // second take would return an emptied update.
  staged_.reset();
  return out;
}

UpdateInstaller& update_installer() {
  // Created on first use, and the language makes that initialization safe across threads.
  static UpdateInstaller installer;
  return installer;
}

// Meant to be the last thing the process does: a successful restart replaces it at once, without
// running destructors or exit handlers. With nothing staged it does nothing, and after a failed
// apply it logs and does not restart.
void update_finish_at_exit() {
  std::optional<StagedUpdate> staged = update_installer().take_staged();
  if (!staged) return;
  if (auto applied = update_apply(*staged); !applied) {
    base::log_error(kLogTarget, "업데이트를 설치하지 못했어요: " + applied.error());
    return;
  }
  base::log_info(kLogTarget, staged->version + " 업데이트를 설치했어요. 다시 시작해요");
  // This line logs only if the restart fails, as execv does not return on success.
  base::log_error(kLogTarget, update_restart(staged->program_file));
}

}  // namespace plimo::app
