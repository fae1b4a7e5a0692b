/*
 * Wraps minisign and Python scripts as helpers that report failure through their return value
 * instead of a test assertion. The meaning of an empty string differs: from sign() it is a
 * failure, from make_archive() and make_models() it is success. make_keys() comes before sign(),
 * which needs the secret key's path. The remaining helpers build an archive description, find the
 * runtime library, and list or hash content for comparison.
 */
#include "facecam_test_support.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::facecamtest {

namespace fs = std::filesystem;
using testsupport::run_program;
using testsupport::slurp;

namespace {
fs::path tools_dir() { return fs::path(PLIMO_SOURCE_DIR) / "plimo-facecam" / "tests" / "tools"; }
}  // namespace

std::optional<Keys> make_keys(const fs::path& dir, std::string& failure) {
  const fs::path pub = dir / "key.pub";
  const fs::path sec = dir / "key.sec";
  // -W leaves the secret key without a password, so minisign does not stop to ask for one; -f lets
  // a second call in the same folder replace the old pair.
  auto r = run_program({"minisign", "-G", "-W", "-f", "-p", pub.string(), "-s", sec.string()}, dir);
  if (r.status != 0) {
    failure = "minisign -G failed: " + r.err;
    return std::nullopt;
  }
  std::string text = slurp(pub);
  // The public key file starts with a comment line, and the key is what follows the first line
  // break. Trailing line ends are trimmed so that the result can be used as a single line.
  const auto nl = text.find('\n');
  std::string line = nl == std::string::npos ? text : text.substr(nl + 1);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return Keys{sec, line};
}

// The message and signature have fixed file names in `dir`, so each call replaces the previous
// pair and calls sharing a folder must not overlap.
std::string sign(const Keys& keys, const fs::path& dir, std::string_view message, std::string_view trusted_comment,
                 bool legacy) {
  const fs::path m = testsupport::write_file(dir, "to-sign.bin", message);
  const fs::path sig = dir / "to-sign.bin.minisig";
  std::error_code ec;
  // Removing an older signature ensures that the text read back comes from this run. The
  // error_code form keeps a missing file from throwing.
  fs::remove(sig, ec);
  std::vector<std::string> argv = {"minisign", "-S",         "-s", keys.secret.string(),        "-m", m.string(),
                                   "-x",       sig.string(), "-t", std::string(trusted_comment)};
  // Position 2 is just behind "-S", giving "minisign -S -l -s ...".
  if (legacy) argv.insert(argv.begin() + 2, "-l");
  auto r = run_program(argv, dir);
  if (r.status != 0) return {};
  return slurp(sig);
}

// The description is kept beside the archive: for "a.tar" it is "a.tar.spec.json".
std::string make_archive(const fs::path& out, std::string_view spec) {
  const fs::path spec_file = testsupport::write_file(out.parent_path(), out.filename().string() + ".spec.json", spec);
  auto r = run_program({kPython, (tools_dir() / "make_archive.py").string(), spec_file.string(), out.string()},
                       out.parent_path());
  if (r.status != 0) return "make_archive.py failed (" + std::to_string(r.status) + "): " + r.err;
  return {};
}

// The library and models are short texts, enough for unpacking but not for loading. `format` and
// `extra` are inserted unescaped, so they must already be valid JSON content.
std::string runtime_spec(std::string_view format, std::string_view extra) {
  std::string s = R"({"format": ")" + std::string(format) + R"(", "entries": [
    {"name": "ort/", "type": "dir"},
    {"name": "ort/libonnxruntime.so.1", "data": "not really a library"},
    {"name": "models/", "type": "dir"},
    {"name": "models/yunet.onnx", "data": "yunet"},
    {"name": "models/face_landmarks_detector.onnx", "data": "mesh"},
    {"name": "models/face_blendshapes.onnx", "data": "shapes"},
    {"name": "models/sface.onnx", "data": "sface"})";
  // The separating comma is added here; `extra` must not begin with one.
  if (!extra.empty()) {
    s += ",\n";
    s += extra;
  }
  s += "]}";
  return s;
}

std::optional<fs::path> ort_library() {
  const fs::path p = fs::path(PLIMO_SOURCE_DIR) / "tests" / "ort" / "node_modules" / "onnxruntime-node" / "bin" /
                     "napi-v6" / "linux" / "x64" / "libonnxruntime.so.1";
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  return p;
}

std::string make_models(const fs::path& dir) {
  auto r = run_program({kPython, (tools_dir() / "make_models.py").string(), dir.string()}, dir);
  if (r.status != 0) return "make_models.py failed (" + std::to_string(r.status) + "): " + r.err;
  return {};
}

// Sorting makes two trees comparable with ==, whatever order the file system lists them in. The
// trailing slash tells a folder from an empty file, as both have empty content. An iteration error
// ends the walk, so a missing root gives an empty list.
std::vector<std::pair<std::string, std::string>> tree_of(const fs::path& root) {
  std::vector<std::pair<std::string, std::string>> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    if (it->is_directory()) {
      out.emplace_back(rel + "/", "");
    } else {
      out.emplace_back(rel, slurp(it->path()));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> d{};
  crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The high four bits come first: byte 0x3A becomes "3a", and 32 bytes give 64 digits.
  for (unsigned char c : d) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace plimo::facecamtest

// ONNX Runtime keeps a few allocations of its own until the process ends (the environment is
// never released by design); the sanitizer runs must not count them against our code.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
