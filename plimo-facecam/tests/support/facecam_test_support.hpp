#pragma once
// Outside peers of the face-tracking tests: minisign keys and signatures, archives written by
// Python's tarfile and zipfile (hostile ones included), bsdtar as the reference unpacker, tiny
// ONNX models from python3-onnx and the real ONNX Runtime library from tests/ort.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plimo::facecamtest {

// Debian's python3, where the setup installs python3-onnx and python3-numpy.
inline constexpr const char* kPython = "/usr/bin/python3";

struct Keys {
  std::filesystem::path secret;
  std::string public_line;  // the base64 line of the public key
};
// A new unencrypted minisign key pair in `dir`; the error text in `failure` when minisign fails.
std::optional<Keys> make_keys(const std::filesystem::path& dir, std::string& failure);
// minisign's signature file of `message` (legacy: the plain form, else the prehashed one).
std::string sign(const Keys& keys, const std::filesystem::path& dir, std::string_view message,
                 std::string_view trusted_comment = "plimo", bool legacy = false);

// Runs tools/make_archive.py: `spec` is its JSON description (see the script); writes `out`.
// Empty on success, else the script's error output.
std::string make_archive(const std::filesystem::path& out, std::string_view spec);

// A complete runtime tree as an archive spec: the library, the four models and, optionally,
// extra entries (JSON objects, comma-separated) after them.
std::string runtime_spec(std::string_view format, std::string_view extra = "");

// The real ONNX Runtime library of tests/ort, or none when `npm ci` has not been run there.
std::optional<std::filesystem::path> ort_library();

// Runs tools/make_models.py into `dir`; empty on success, else its error output.
std::string make_models(const std::filesystem::path& dir);

// Every regular file below `root` as "relative/path" -> bytes, and every folder as "path/".
std::vector<std::pair<std::string, std::string>> tree_of(const std::filesystem::path& root);

// The whole SHA-256 of the bytes, lower-case hexadecimal (libsodium).
std::string sha256_hex(std::string_view bytes);

}  // namespace plimo::facecamtest
