#pragma once
// The editable FBX document: a binary FBX file as a tree of records whose properties stay exactly
// as stored (arrays still in their stored encoding), so a character file can be read, changed in
// a few places and written back without disturbing the rest, and a new file can be built from
// scratch. It shares nothing with the read-only scene reader of plimo-fbx. Errors are Korean
// texts for the user.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "plimo/base/result.hpp"

namespace plimo::core {

inline constexpr std::array<std::uint8_t, 16> kFbxDefaultFooterId = {0xFA, 0xBC, 0xAB, 0x09, 0xD0, 0xC8, 0xD4, 0x66,
                                                                     0xB1, 0x76, 0xFB, 0x83, 0x1C, 0xF7, 0x26, 0x7E};

// Records have 64-bit header fields from this version on.
inline constexpr std::uint32_t kFbxWideVersion = 7500;
// Records nest at most this deep (top-level records are depth 0).
inline constexpr int kFbxMaxDepth = 64;
// The arrays of one read file may inflate to this many times the file's size in all.
inline constexpr std::uint64_t kFbxInflateFactor = 64;

// Stored bytes of an array or raw property, immutable: either its own, or a slice of the file it
// was read from, which all slices of that file share instead of copying it apart.
class FbxBlob {
 public:
  FbxBlob() = default;
  FbxBlob(std::vector<std::uint8_t> bytes);  // NOLINT: a byte list is a blob of its own
  FbxBlob(std::shared_ptr<const std::vector<std::uint8_t>> file, std::size_t offset, std::size_t size);

  const std::uint8_t* data() const { return buf_ ? buf_->data() + offset_ : nullptr; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> bytes() const { return {data(), size_}; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size_; }
  // By content.
  bool operator==(const FbxBlob& other) const;

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> buf_;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
};

// C: the byte as stored, not reduced to 0 or 1.
struct FbxBool {
  std::uint8_t byte = 0;
  bool operator==(const FbxBool&) const = default;
};
// S: the bytes as stored (object names hold zero bytes: name, 00, 01, class).
struct FbxString {
  std::string bytes;
  bool operator==(const FbxString&) const = default;
};
// R: raw bytes.
struct FbxBytes {
  FbxBlob bytes;
  bool operator==(const FbxBytes&) const = default;
};
// b, c, d, f, i, l: kept as read; checked only when the elements are asked for.
struct FbxArray {
  std::uint8_t type_code = 'd';
  std::uint32_t count = 0;     // elements
  std::uint32_t encoding = 0;  // 0 raw, 1 zlib
  FbxBlob data;
  bool operator==(const FbxArray&) const = default;
};

// One property: C, Y, I, L, F, D, S, R or an array, in this order of alternatives.
using FbxDocValue =
    std::variant<FbxBool, std::int16_t, std::int32_t, std::int64_t, float, double, FbxString, FbxBytes, FbxArray>;

struct FbxDocNode {
  std::string name;  // at most 255 bytes when written
  std::vector<FbxDocValue> properties;
  std::vector<FbxDocNode> children;
  // The nested list ended with a null record. The writer ends it with one when there are
  // children or this is set.
  bool end_record = false;
  bool operator==(const FbxDocNode&) const = default;
};

struct FbxDoc {
  std::uint32_t version = 7400;
  std::array<std::uint8_t, 16> footer_id = kFbxDefaultFooterId;
  std::vector<FbxDocNode> nodes;
  // The length of the file it was read from (0 for a document built in memory); bounds what its
  // arrays may inflate to. Not written.
  std::uint64_t read_size = 0;
  bool operator==(const FbxDoc&) const = default;
};

// The type code a value is written with.
std::uint8_t fbx_value_code(const FbxDocValue& value);

// Where a record is read from.
struct FbxDocReader {
  std::span<const std::uint8_t> bytes;  // the whole file
  std::size_t pos = 0;
  bool wide = false;
  // When set, `bytes` is its content: arrays and raw properties become slices of it.
  std::shared_ptr<const std::vector<std::uint8_t>> file;
};

// The whole file into a document. Pure function of the bytes, which it copies once.
base::Result<FbxDoc, std::string> fbx_read_file(std::span<const std::uint8_t> bytes);
// The same without the copy: the document's arrays share the file's bytes (kept while they live).
base::Result<FbxDoc, std::string> fbx_read_file(std::shared_ptr<const std::vector<std::uint8_t>> file);
// One record at the reader's position: a node, or none for a null record (the end of a list).
base::Result<std::optional<FbxDocNode>, std::string> fbx_read_node(FbxDocReader& reader, int depth);

// The whole file, built in memory.
base::Result<std::vector<std::uint8_t>, std::string> fbx_write_file(const FbxDoc& doc);
// Takes the next piece of a file; false stops the writer.
using FbxPieceSink = std::function<bool(std::span<const std::uint8_t>)>;
// A record is handed on in one piece up to this size; a larger one in pieces of about this size.
inline constexpr std::size_t kFbxWritePiece = std::size_t{1} << 20;
// The same file handed to sink in pieces, in order, so a large document is written without a
// second copy of it in memory. Fails with "FBX 파일을 쓰지 못했어요" when sink refuses a piece.
base::Status<std::string> fbx_write_file_to(const FbxDoc& doc, const FbxPieceSink& sink);
// Appends one record with its nested records. `out` holds the file from offset 0, since the
// record's end offset is its length.
base::Status<std::string> fbx_write_node(std::vector<std::uint8_t>& out, const FbxDocNode& node, bool wide);

// A new array: data of at most 128 bytes stays raw, more is compressed at the fastest level.
// Neither the code nor the count is checked against the data.
FbxArray fbx_array_encode(std::uint8_t type_code, std::uint32_t count, std::vector<std::uint8_t> raw);

// How many bytes the arrays of one document may still inflate to.
class FbxInflateBudget {
 public:
  // kFbxInflateFactor times the size of the file the document was read from; a document built
  // in memory is not limited.
  static FbxInflateBudget for_doc(const FbxDoc& doc);
  static FbxInflateBudget for_file_size(std::uint64_t size);
  static FbxInflateBudget unlimited();
  std::uint64_t left() const { return left_; }
  // Takes n bytes when there are that many left.
  bool take(std::uint64_t n);

 private:
  explicit FbxInflateBudget(std::uint64_t left) : left_(left) {}
  std::uint64_t left_;
};

// The raw element bytes of an array: a view of its data when stored raw (valid while the array
// lives), new bytes when inflated.
class FbxArrayBytes {
 public:
  static FbxArrayBytes view(std::span<const std::uint8_t> data) { return FbxArrayBytes(data); }
  static FbxArrayBytes owned(std::vector<std::uint8_t> data) { return FbxArrayBytes(std::move(data)); }
  std::span<const std::uint8_t> bytes() const { return owned_ ? std::span<const std::uint8_t>(*owned_) : view_; }

 private:
  explicit FbxArrayBytes(std::span<const std::uint8_t> v) : view_(v) {}
  explicit FbxArrayBytes(std::vector<std::uint8_t> o) : owned_(std::move(o)) {}
  std::span<const std::uint8_t> view_;
  std::optional<std::vector<std::uint8_t>> owned_;
};

// The element bytes, checked against count times the element size. Inflated bytes are taken
// from the budget.
base::Result<FbxArrayBytes, std::string> fbx_array_bytes(const FbxArray& array, FbxInflateBudget& budget);
// The elements widened to f64 (b and c are unsigned bytes).
base::Result<std::vector<double>, std::string> fbx_array_as_f64(const FbxArray& array, FbxInflateBudget& budget);

// Element size of an array code; 0 for a code that is not one.
std::size_t fbx_array_element_size(std::uint8_t type_code);

namespace detail {
// fbx_write_node for a buffer that starts at file offset `offset_base` instead of 0, so the file-size
// limits can be reached without gigabytes of memory.
base::Status<std::string> fbx_write_node_at(std::vector<std::uint8_t>& out, const FbxDocNode& node, bool wide,
                                            std::uint64_t offset_base);
}  // namespace detail

}  // namespace plimo::core
