#pragma once
// The byte level of the read-only FBX reader: binary FBX records read into a transient tree of
// nodes with typed properties and inflated arrays, and the reader's error type.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "plimo/base/result.hpp"

namespace plimo::fbx {

struct FbxError {
  enum class Kind : std::uint8_t {
    NotBinary,  // an ASCII FBX file
    NotFbx,     // neither kind of FBX file
    UnsupportedVersion,
    Truncated,
    UnknownPropertyType,
    ArrayDecompress,
    ArrayTooLarge,
    Invalid,
  };
  Kind kind = Kind::Truncated;
  std::uint32_t version = 0;  // UnsupportedVersion
  std::uint8_t code = 0;      // UnknownPropertyType
  std::string reason;         // Invalid

  static FbxError make(Kind k) {
    FbxError e;
    e.kind = k;
    return e;
  }
  static FbxError not_binary() { return make(Kind::NotBinary); }
  static FbxError not_fbx() { return make(Kind::NotFbx); }
  static FbxError unsupported_version(std::uint32_t v) {
    FbxError e = make(Kind::UnsupportedVersion);
    e.version = v;
    return e;
  }
  static FbxError truncated() { return make(Kind::Truncated); }
  static FbxError unknown_property_type(std::uint8_t c) {
    FbxError e = make(Kind::UnknownPropertyType);
    e.code = c;
    return e;
  }
  static FbxError array_decompress() { return make(Kind::ArrayDecompress); }
  static FbxError array_too_large() { return make(Kind::ArrayTooLarge); }
  static FbxError invalid(std::string r) {
    FbxError e = make(Kind::Invalid);
    e.reason = std::move(r);
    return e;
  }

  std::string text() const;
  bool operator==(const FbxError&) const = default;
};

// The user's text of an error (callers wrap it into their own messages).
std::string fbx_error_display(const FbxError& e);

inline constexpr std::string_view kFbxNestingTooDeep = "노드가 너무 깊게 중첩돼 있어요";
inline constexpr std::string_view kFbxMatrixSize = "행렬 값이 16개가 아니에요";

// The `R` property: raw bytes, kept apart from texts.
struct FbxBytes {
  std::vector<std::uint8_t> bytes;
  bool operator==(const FbxBytes&) const = default;
};

// One property value; the alternatives follow the type codes C Y I L F D S R b/c i l f d.
using FbxTreeValue = std::variant<bool, std::int16_t, std::int32_t, std::int64_t, float, double, std::string, FbxBytes,
                                  std::vector<bool>, std::vector<std::int32_t>, std::vector<std::int64_t>,
                                  std::vector<float>, std::vector<double>>;

struct FbxTreeNode {
  std::string name;
  std::vector<FbxTreeValue> properties;
  std::vector<FbxTreeNode> children;
};

// Arrays of one file may inflate to at most this many times the file's size in total; a very
// regular mesh inflates about 7 times.
inline constexpr std::uint64_t kFbxMaxInflateRatio = 64;
// A deflate stream gives at most this many bytes per byte of input.
inline constexpr std::uint64_t kFbxMaxDeflateRatio = 1032;
inline constexpr std::uint32_t kFbxMaxArrayCount = 0x10000000;
inline constexpr int kFbxMaxDepth = 64;

// The reading position over the whole file, with what is left of the load's inflate allowance.
struct FbxCursor {
  std::span<const std::uint8_t> data;
  std::size_t pos = 0;
  std::uint64_t inflate_left = 0;

  explicit FbxCursor(std::span<const std::uint8_t> d, std::size_t p = 0)
      : data(d), pos(p), inflate_left(static_cast<std::uint64_t>(d.size()) * kFbxMaxInflateRatio) {}
};

// The top-level nodes of a binary FBX file (versions 7100 to 7999).
base::Result<std::vector<FbxTreeNode>, FbxError> fbx_tree_read(std::span<const std::uint8_t> file);

// One record at the cursor; none for a null record (the end of a list).
base::Result<std::optional<FbxTreeNode>, FbxError> fbx_tree_parse(FbxCursor& cursor, bool wide, int depth);

// The text of a name or `S` property: up to the first zero byte, invalid UTF-8 replaced by U+FFFD.
std::string fbx_tree_string(std::span<const std::uint8_t> bytes);
inline std::string fbx_tree_string(std::string_view s) {
  return fbx_tree_string(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

}  // namespace plimo::fbx
