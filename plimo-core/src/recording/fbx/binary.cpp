/*
 * Reads a binary FBX file into a tree of nodes and writes such a tree back, whole or in pieces
 * handed to a sink. Reading goes from the fixed header and version through recursive records to
 * the footer id, with a Cursor checking each length against the bytes left. Array payloads stay as
 * stored, compressed or not, until a caller asks for their bytes, and inflating them draws on a
 * budget the caller passes along. The version decides whether record headers use 32-bit or 64-bit
 * fields, and size computation, writing and reading must all agree on that width.
 */
#include "plimo/core/recording/fbx/binary.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "plimo/base/utf8.hpp"

namespace plimo::core {

using base::unexpected;

namespace {

// These 23 bytes open the file and the u32 version follows, which is why records start at offset
// 27.
constexpr std::uint8_t kHeader[23] = {'K', 'a', 'y', 'd', 'a', 'r', 'a', ' ', 'F',  'B',  'X', ' ',
                                      'B', 'i', 'n', 'a', 'r', 'y', ' ', ' ', 0x00, 0x1A, 0x00};
constexpr std::uint8_t kFooterMagic[16] = {0xF8, 0x5A, 0x8C, 0x6A, 0xDE, 0xF5, 0xD9, 0x7E,
                                           0xEC, 0xE9, 0x0C, 0xE3, 0x75, 0x8F, 0x29, 0x0B};
constexpr std::size_t kInitialWriteCapacity = 64 * 1024;
// Arrays of up to this many bytes are stored raw by fbx_array_encode; longer ones are compressed.
constexpr std::size_t kRawArrayMax = 128;
// Deflate cannot expand a byte of input to more than 1032 bytes of output.
constexpr std::uint64_t kDeflateMaxRatio = 1032;

constexpr std::string_view kNotBinary = "바이너리 FBX가 아니에요. ASCII FBX라면 바이너리로 다시 저장해 주세요";
constexpr std::string_view kNotFbx = "FBX 파일이 아니에요";
constexpr std::string_view kTooDeep = "노드가 너무 깊게 중첩돼 있어요";
constexpr std::string_view kNameTooLong = "노드 이름이 너무 길어요";
constexpr std::string_view kPropertyTooLarge = "속성이 너무 커요";
constexpr std::string_view kNarrowTooLarge = "FBX 7.4 파일은 4GB를 넘을 수 없어요";
constexpr std::string_view kUnknownArrayType = "알 수 없는 배열 형식이에요";
constexpr std::string_view kArrayLength = "배열 길이가 맞지 않아요";
constexpr std::string_view kArrayTooLarge = "압축을 푼 배열이 파일 크기에 비해 너무 커요";
constexpr std::string_view kSinkFailed = "FBX 파일을 쓰지 못했어요";

std::string truncated_at(std::uint64_t offset) {
  return "파일이 중간에 끊겼어요 (오프셋 " + std::to_string(offset) + ")";
}
std::string boundary_at(std::uint64_t offset) {
  return "노드 경계가 맞지 않아요 (오프셋 " + std::to_string(offset) + ")";
}
// The code byte as the character with that code point.
std::string unknown_property(std::uint8_t code) {
  std::string ch;
  if (code < 0x80) {
    ch.push_back(static_cast<char>(code));
  } else {
    // A byte of 0x80 or more becomes two UTF-8 bytes so that the message stays valid text: 0xE9
    // gives 0xC3 0xA9.
    ch.push_back(static_cast<char>(0xC0 | (code >> 6)));
    ch.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
  return "알 수 없는 속성 형식 '" + ch + "'";
}

// ASCII FBX opens with the SDK's comment line or, without it, with its first node. Only the start
// of the file is looked at: a file of any size is judged at once.
bool looks_like_ascii_fbx(std::span<const std::uint8_t> bytes) {
  std::string_view s(reinterpret_cast<const char*>(bytes.data()), std::min<std::size_t>(bytes.size(), 4096));
  // A UTF-8 byte order mark would otherwise hide the comment line from the starts_with test below.
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  const std::size_t text = s.find_first_not_of(" \t\r\n");
  if (text != std::string_view::npos && s.substr(text).starts_with("; FBX")) return true;
  return s.find("FBXHeaderExtension:") != std::string_view::npos;
}

// Adds without wrapping: a sum past 64 bits sticks at the maximum. Lengths read from a file can be
// any value, and a wrapped sum could come out small enough to pass a bounds check.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Builds the value byte by byte, lowest first, so neither the alignment of `p` nor the byte order
// of the host matters. T must be unsigned, and the caller has already checked that sizeof(T) bytes
// are there.
template <class T>
T load_le(const std::uint8_t* p) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}

template <class T>
void store_le(std::uint8_t* p, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Appends an integer through its unsigned twin of the same width, so a negative value keeps its
// two's complement bits: int16 -2 is written as FE FF.
template <class T>
void put_le(std::vector<std::uint8_t>& out, T v) {
  using U = std::make_unsigned_t<T>;
  U u;
  std::memcpy(&u, &v, sizeof u);
  std::uint8_t bytes[sizeof(U)];
  store_le(bytes, u);
  out.insert(out.end(), bytes, bytes + sizeof(U));
}

// Goes through an integer of the same width and copies the bits, because the file's byte order may
// differ from the host's and a pointer cast would break the aliasing rules.
template <class F>
F load_float(const std::uint8_t* p) {
  using U = std::conditional_t<sizeof(F) == 4, std::uint32_t, std::uint64_t>;
  const U u = load_le<U>(p);
  F f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// Checked reads over the whole file; a missing item is reported at its own offset. The first
// failure is kept in `error` and every read after it fails too.
class Cursor {
 public:
  explicit Cursor(FbxDocReader& r) : r_(r) {}

  std::string error;

  // Compares with the bytes left instead of adding n to the position, which could overflow for a
  // 64-bit n. It relies on the position never being past the end, and the reads below keep that
  // true by checking before they advance.
  bool fits(std::uint64_t n) const { return n <= r_.bytes.size() - r_.pos; }

  bool truncated() {
    error = truncated_at(r_.pos);
    return false;
  }

  template <class T>
  bool le(T& v) {
    if (!fits(sizeof(T))) return truncated();
    v = load_le<T>(r_.bytes.data() + r_.pos);
    r_.pos += sizeof(T);
    return true;
  }

  // A u32 or u64 header field widened to 64 bits.
  bool field(std::uint64_t& v) {
    if (r_.wide) return le(v);
    std::uint32_t n = 0;
    if (!le(n)) return false;
    v = n;
    return true;
  }

  // Gives a pointer into the reader's own bytes, good only as long as they are. On failure neither
  // `p` nor the position changes.
  bool take(std::uint64_t n, const std::uint8_t*& p) {
    if (!fits(n)) return truncated();
    p = r_.bytes.data() + r_.pos;
    r_.pos += static_cast<std::size_t>(n);
    return true;
  }

  // n bytes as a blob: a slice of the shared file, or a copy.
  bool blob(std::uint64_t n, FbxBlob& out) {
    // Saved before take() moves the position. It serves as an offset into the shared file, so the
    // reader's bytes must begin where that file begins.
    const std::size_t at = r_.pos;
    const std::uint8_t* p = nullptr;
    if (!take(n, p)) return false;
    if (r_.file) {
      out = FbxBlob(r_.file, at, static_cast<std::size_t>(n));
    } else {
      out = FbxBlob(std::vector<std::uint8_t>(p, p + n));
    }
    return true;
  }

  // Lets read_record look at and compare the position directly, while reads that move it go
  // through the checked methods.
  FbxDocReader& reader() { return r_; }

 private:
  FbxDocReader& r_;
};

// Reads a code byte and the value it announces, and appends the value to `props`. Fixed-size
// values follow the code directly; strings, raw bytes and arrays carry a u32 length first, in wide
// files too.
bool read_property(Cursor& cur, std::vector<FbxDocValue>& props) {
  std::uint8_t code = 0;
  if (!cur.le(code)) return false;
  switch (code) {
    case 'C': {
      std::uint8_t v = 0;
      if (!cur.le(v)) return false;
      // The byte is kept as found and not reduced to 0 or 1, so writing gives back the same byte.
      props.emplace_back(FbxBool{v});
      return true;
    }
    case 'Y': {
      std::uint16_t v = 0;
      if (!cur.le(v)) return false;
      props.emplace_back(static_cast<std::int16_t>(v));
      return true;
    }
    case 'I': {
      std::uint32_t v = 0;
      if (!cur.le(v)) return false;
      props.emplace_back(static_cast<std::int32_t>(v));
      return true;
    }
    case 'L': {
      std::uint64_t v = 0;
      if (!cur.le(v)) return false;
      props.emplace_back(static_cast<std::int64_t>(v));
      return true;
    }
    case 'F': {
      const std::uint8_t* p = nullptr;
      if (!cur.take(4, p)) return false;
      props.emplace_back(load_float<float>(p));
      return true;
    }
    case 'D': {
      const std::uint8_t* p = nullptr;
      if (!cur.take(8, p)) return false;
      props.emplace_back(load_float<double>(p));
      return true;
    }
    case 'S': {
      std::uint32_t len = 0;
      const std::uint8_t* p = nullptr;
      if (!cur.le(len) || !cur.take(len, p)) return false;
      // The bytes are copied as they stand, without the UTF-8 repair that node names get.
      props.emplace_back(FbxString{std::string(reinterpret_cast<const char*>(p), len)});
      return true;
    }
    case 'R': {
      std::uint32_t len = 0;
      FbxBytes raw;
      if (!cur.le(len) || !cur.blob(len, raw.bytes)) return false;
      props.emplace_back(std::move(raw));
      return true;
    }
    case 'b':
    case 'c':
    case 'd':
    case 'f':
    case 'i':
    case 'l': {
      // Only the framing is read here: whether the count, encoding and data agree is checked in
      // fbx_array_bytes. An array nobody asks for is therefore never inflated, and one with
      // inconsistent fields does not stop the file from loading.
      FbxArray a;
      a.type_code = code;
      std::uint32_t len = 0;
      if (!cur.le(a.count) || !cur.le(a.encoding) || !cur.le(len) || !cur.blob(len, a.data)) return false;
      props.emplace_back(std::move(a));
      return true;
    }
    default:
      // An unknown code tells nothing about the length of its value, so the next property could
      // not be found.
      cur.error = unknown_property(code);
      return false;
  }
}

// Reads one record into `node`; false in `is_node` for a null record.
bool read_record(Cursor& cur, int depth, FbxDocNode& node, bool& is_node) {
  // Each level of nesting is a recursive call, so this bound keeps a deeply nested file from
  // exhausting the stack.
  if (depth > kFbxMaxDepth) {
    cur.error = std::string(kTooDeep);
    return false;
  }
  FbxDocReader& r = cur.reader();
  const std::size_t start = r.pos;
  std::uint64_t end = 0, count = 0, list = 0;
  std::uint8_t name_len = 0;
  if (!cur.field(end) || !cur.field(count) || !cur.field(list) || !cur.le(name_len)) return false;
  // An end offset of 0 marks the null record that closes a list of siblings. Its other fields are
  // not looked at, and the position is left just after its header.
  if (end == 0) {
    is_node = false;
    return true;
  }
  is_node = true;
  // Where the property list must stop. A narrow record at offset 27 has its header up to 40; with
  // a 3-byte name and a 5-byte list this gives 48, and the record's end may not lie before that. A
  // saturated sum fails the checks below, since no end offset within the file can reach it.
  const std::uint64_t props_end = sat_add(sat_add(r.pos, name_len), list);
  if (props_end > end || end > r.bytes.size() || end <= start) {
    cur.error = boundary_at(start);
    return false;
  }
  const std::uint8_t* name = nullptr;
  if (!cur.take(name_len, name)) return false;
  const std::string_view raw_name(reinterpret_cast<const char*>(name), name_len);
  // A name that is not valid UTF-8 is converted, so it may not be written back byte for byte.
  node.name = base::utf8_valid(raw_name) ? std::string(raw_name) : base::utf8_lossy(raw_name);
  // Every property takes at least two bytes of the list, which bounds the room made for them.
  node.properties.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, (props_end - r.pos) / 2)));
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!read_property(cur, node.properties)) return false;
  }
  // The property count and the list length are stored separately and must lead to the same place.
  // Otherwise the children would be read from the wrong offset.
  if (r.pos != props_end) {
    cur.error = boundary_at(start);
    return false;
  }
  while (r.pos < end) {
    // The child is built in place to avoid moving a whole subtree. The reference stays good
    // because the recursive call adds only to the child's own list.
    FbxDocNode& child = node.children.emplace_back();
    bool child_is_node = false;
    if (!read_record(cur, depth + 1, child, child_is_node)) return false;
    if (!child_is_node) {
      node.children.pop_back();
      // Remembered so that a node without children but with a closing null record is written back
      // with one. The loop ends here, and the check below then demands that the null record was
      // the last thing in the node.
      node.end_record = true;
      break;
    }
  }
  if (r.pos != end) {
    cur.error = boundary_at(start);
    return false;
  }
  return true;
}

// Three fields and the byte for the name length: 3 * 8 + 1 = 25 or 3 * 4 + 1 = 13.
std::size_t header_size(bool wide) { return wide ? 25 : 13; }

// The bytes a record will take, so the writer's buffer is allocated once.
std::uint64_t record_size(const FbxDocNode& node, bool wide, int depth) {
  // write_node refuses a node this deep, so its size does not matter; stopping here bounds the
  // recursion.
  if (depth > kFbxMaxDepth) return 0;
  // This sum must match what write_node emits byte for byte, because PieceWriter turns it into end
  // offsets. A narrow node with a 5-letter name and one int32 takes 13 + 5 + 1 + 4 = 23 bytes.
  std::uint64_t n = header_size(wide) + node.name.size();
  for (const FbxDocValue& value : node.properties) {
    n += 1 + std::visit(
                 [](const auto& v) -> std::uint64_t {
                   using T = std::decay_t<decltype(v)>;
                   if constexpr (std::is_same_v<T, FbxBool>) {
                     return 1;
                   } else if constexpr (std::is_arithmetic_v<T>) {
                     return sizeof(T);
                   } else if constexpr (std::is_same_v<T, FbxArray>) {
                     // The count, the encoding and the data length, as three u32 values.
                     return 12 + v.data.size();
                   } else {
                     return 4 + v.bytes.size();
                   }
                 },
                 value);
  }
  for (const FbxDocNode& child : node.children) n += record_size(child, wide, depth + 1);
  if (!node.children.empty() || node.end_record) n += header_size(wide);
  return n;
}

// Leaves room for the header, appends name, properties and children, then goes back to fill the
// header in, since the end offset is known only then. `offset_base` is the number of file bytes
// that come before out[0]. A failure leaves a partial record in `out` for the caller to drop.
base::Status<std::string> write_node(std::vector<std::uint8_t>& out, const FbxDocNode& node, bool wide, int depth,
                                     std::uint64_t offset_base) {
  if (depth > kFbxMaxDepth) return unexpected(std::string(kTooDeep));
  // The header has a single byte for the name length.
  if (node.name.size() > 255) return unexpected(std::string(kNameTooLong));
  const std::size_t start = out.size();
  const std::size_t fields = wide ? 24 : 12;
  out.resize(start + fields + 1);
  out.insert(out.end(), node.name.begin(), node.name.end());
  const std::size_t props_start = out.size();
  constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
  for (const FbxDocValue& value : node.properties) {
    out.push_back(fbx_value_code(value));
    // The visitor returns false for data longer than its u32 length field can state, which holds
    // for wide files as well.
    const bool fits = std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, FbxBool>) {
            out.push_back(v.byte);
          } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
            using U = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
            U u;
            std::memcpy(&u, &v, sizeof u);
            put_le(out, u);
          } else if constexpr (std::is_integral_v<T>) {
            put_le(out, v);
          } else if constexpr (std::is_same_v<T, FbxString> || std::is_same_v<T, FbxBytes>) {
            if (v.bytes.size() > u32_max) return false;
            put_le(out, static_cast<std::uint32_t>(v.bytes.size()));
            out.insert(out.end(), v.bytes.begin(), v.bytes.end());
          } else {
            if (v.data.size() > u32_max) return false;
            put_le(out, v.count);
            put_le(out, v.encoding);
            put_le(out, static_cast<std::uint32_t>(v.data.size()));
            out.insert(out.end(), v.data.begin(), v.data.end());
          }
          return true;
        },
        value);
    if (!fits) return unexpected(std::string(kPropertyTooLarge));
  }
  // Taken before the children are appended, since the field covers the properties alone.
  const std::uint64_t props_len = out.size() - props_start;
  for (const FbxDocNode& child : node.children) PLIMO_TRY(write_node(out, child, wide, depth + 1, offset_base));
  // A list of children is always closed by a null record, even if the file read had none there;
  // all its bytes are zero.
  if (!node.children.empty() || node.end_record) out.resize(out.size() + header_size(wide), 0);
  // End offsets count from the start of the file: with an offset_base of 1000 and 50 bytes in
  // `out`, the record ends at 1050.
  const std::uint64_t end = offset_base + out.size();
  const std::uint64_t count = node.properties.size();
  // Taken only after the last append, because a growing vector may move its storage and leave an
  // earlier pointer dangling.
  std::uint8_t* h = out.data() + start;
  if (wide) {
    store_le(h, end);
    store_le(h + 8, count);
    store_le(h + 16, props_len);
  } else {
    if (end > u32_max || count > u32_max || props_len > u32_max) return unexpected(std::string(kNarrowTooLarge));
    store_le(h, static_cast<std::uint32_t>(end));
    store_le(h + 4, static_cast<std::uint32_t>(count));
    store_le(h + 8, static_cast<std::uint32_t>(props_len));
  }
  h[fields] = static_cast<std::uint8_t>(node.name.size());
  return base::Ok{};
}

// zlib's own message ("incorrect data check") says nothing to a user: the cause in their words.
std::string inflate_error(const z_stream&, int rc) {
  std::string out = "압축된 배열을 풀지 못했어요: ";
  switch (rc) {
    case Z_DATA_ERROR:
    // No dictionary is ever supplied, so a stream that asks for one cannot be read and counts as
    // damaged.
    case Z_NEED_DICT:
      return out + "압축된 데이터가 손상됐어요";
    case Z_MEM_ERROR:
      return out + "메모리가 부족해요";
    case Z_BUF_ERROR:
      return out + "압축된 데이터가 중간에 끊겼어요";
    default:
      return out + "zlib 오류 " + std::to_string(rc);
  }
}

// Inflates a zlib stream into at most `cap` bytes. The buffer starts no larger than the input
// can give and grows as output arrives, so a forged count costs nothing it does not produce.
base::Result<std::vector<std::uint8_t>, std::string> inflate_capped(std::span<const std::uint8_t> in,
                                                                    std::uint64_t cap) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return unexpected(inflate_error(z, Z_MEM_ERROR));
  // Frees zlib's state on every way out of the function. It is set up only after inflateInit has
  // succeeded.
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end_guard{&z};
  std::vector<std::uint8_t> out;
  // With 100 bytes of input and a count that claims gigabytes, this starts at 100 * 1032 + 64 =
  // 103264 bytes.
  out.resize(static_cast<std::size_t>(std::min(cap, sat_add(in.size() * kDeflateMaxRatio, 64))));
  std::size_t produced = 0;
  std::size_t fed = 0;
  for (;;) {
    if (produced == out.size()) {
      // A stream that still has output at the cap is no error here: exactly `cap` bytes are
      // returned, and the caller reads that as too long.
      if (out.size() >= cap) break;
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap, std::max<std::size_t>(out.size() * 2, 4096))));
    }
    if (z.avail_in == 0 && fed < in.size()) {
      z.next_in = const_cast<Bytef*>(in.data() + fed);
      // zlib counts in uInt, so input and output larger than that are passed in slices.
      z.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size() - fed, UINT_MAX));
      fed += z.avail_in;
    }
    z.next_out = out.data() + produced;
    z.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - produced, UINT_MAX));
    const uInt before = z.avail_out;
    const int rc = inflate(&z, Z_NO_FLUSH);
    produced += before - z.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    // A stream cut short first yields what it can with Z_OK. The next call makes no progress and
    // ends up here, with no input left to give.
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && fed == in.size()) {
      return unexpected(std::string("압축된 배열을 풀지 못했어요: 압축된 데이터가 중간에 끊겼어요"));
    }
    if (rc == Z_BUF_ERROR) continue;
    return unexpected(inflate_error(z, rc));
  }
  out.resize(produced);
  return out;
}

}  // namespace

// The size is taken before the bytes are moved away. An empty blob holds no buffer at all.
FbxBlob::FbxBlob(std::vector<std::uint8_t> bytes) : size_(bytes.size()) {
  if (!bytes.empty()) buf_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// Shares ownership of the file, so a single slice keeps the whole file in memory.
FbxBlob::FbxBlob(std::shared_ptr<const std::vector<std::uint8_t>> file, std::size_t offset, std::size_t size)
    : buf_(std::move(file)), offset_(offset), size_(size) {}

bool FbxBlob::operator==(const FbxBlob& other) const {
  // Two empty blobs are equal without touching their data, as they may have no buffer.
  return size_ == other.size_ && (size_ == 0 || std::memcmp(data(), other.data(), size_) == 0);
}

// The case numbers are positions in the FbxDocValue variant, so reordering its alternatives would
// silently write wrong codes. An array brings its own code, kept from reading or encoding.
std::uint8_t fbx_value_code(const FbxDocValue& value) {
  switch (value.index()) {
    case 0:
      return 'C';
    case 1:
      return 'Y';
    case 2:
      return 'I';
    case 3:
      return 'L';
    case 4:
      return 'F';
    case 5:
      return 'D';
    case 6:
      return 'S';
    case 7:
      return 'R';
    default:
      return std::get<FbxArray>(value).type_code;
  }
}

// Returns 0 for an unknown code; callers must rule that out before dividing by the size.
std::size_t fbx_array_element_size(std::uint8_t type_code) {
  switch (type_code) {
    case 'b':
    case 'c':
      return 1;
    case 'f':
    case 'i':
      return 4;
    case 'd':
    case 'l':
      return 8;
    default:
      return 0;
  }
}

// Reads one record at the reader's position, with `wide` already set by the caller. An empty
// optional means a null record, which is not an error, and the position has moved past it.
base::Result<std::optional<FbxDocNode>, std::string> fbx_read_node(FbxDocReader& reader, int depth) {
  Cursor cur(reader);
  FbxDocNode node;
  bool is_node = false;
  if (!read_record(cur, depth, node, is_node)) return unexpected(std::move(cur.error));
  if (!is_node) return std::optional<FbxDocNode>{};
  return std::optional<FbxDocNode>{std::move(node)};
}

namespace {

base::Result<FbxDoc, std::string> read_file(FbxDocReader reader) {
  const std::span<const std::uint8_t> bytes = reader.bytes;
  if (bytes.size() < sizeof kHeader || std::memcmp(bytes.data(), kHeader, sizeof kHeader) != 0) {
    return unexpected(std::string(looks_like_ascii_fbx(bytes) ? kNotBinary : kNotFbx));
  }
  // The header of a binary FBX file cut off before its version.
  if (bytes.size() < 27) return unexpected(truncated_at(sizeof kHeader));
  FbxDoc doc;
  doc.version = load_le<std::uint32_t>(bytes.data() + 23);
  if (doc.version < 7000) {
    return unexpected("FBX " + std::to_string(doc.version) +
                      " 형식은 읽을 수 없어요. FBX 2011(7.0) 이상으로 다시 저장해 주세요");
  }
  doc.read_size = bytes.size();
  reader.pos = 27;
  // Must be set before the first record is read, since it decides how wide the header fields are.
  reader.wide = doc.version >= kFbxWideVersion;
  Cursor cur(reader);
  // The top-level list ends at a null record or when too few bytes remain for another header, so a
  // file without footer still loads.
  while (bytes.size() - reader.pos >= header_size(reader.wide)) {
    FbxDocNode& node = doc.nodes.emplace_back();
    bool is_node = false;
    if (!read_record(cur, 0, node, is_node)) return unexpected(std::move(cur.error));
    if (!is_node) {
      doc.nodes.pop_back();
      break;
    }
  }
  // Only the id is kept from the footer; the writer produces the rest anew. With fewer bytes left
  // the id keeps its initial value.
  if (bytes.size() - reader.pos >= doc.footer_id.size()) {
    std::memcpy(doc.footer_id.data(), bytes.data() + reader.pos, doc.footer_id.size());
  }
  return doc;
}

}  // namespace

base::Result<FbxDoc, std::string> fbx_read_file(std::span<const std::uint8_t> bytes) {
  // Arrays take most of a file: one copy of the whole is cheaper than one per array.
  auto file = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
  return fbx_read_file(std::move(file));
}

// The blobs in the result are slices of `file`, so nothing may change those bytes while the
// document lives.
base::Result<FbxDoc, std::string> fbx_read_file(std::shared_ptr<const std::vector<std::uint8_t>> file) {
  if (!file) return unexpected(std::string(kNotFbx));
  FbxDocReader reader{std::span<const std::uint8_t>(*file), 0, false, file};
  return read_file(std::move(reader));
}

// End offsets count from the start of `out`, so it must already hold everything that precedes the
// node in the file.
base::Status<std::string> fbx_write_node(std::vector<std::uint8_t>& out, const FbxDocNode& node, bool wide) {
  return detail::fbx_write_node_at(out, node, wide, 0);
}

base::Status<std::string> detail::fbx_write_node_at(std::vector<std::uint8_t>& out, const FbxDocNode& node, bool wide,
                                                    std::uint64_t offset_base) {
  const std::size_t before = out.size();
  auto done = write_node(out, node, wide, 0, offset_base);
  // Undoes a partly written record, so on failure `out` is as it was before the call.
  if (!done) out.resize(before);
  return done;
}

namespace {

// The end of the top-level list and the footer; `file_size` is the file's length before them.
void put_footer(std::vector<std::uint8_t>& out, const FbxDoc& doc, bool wide, std::uint64_t file_size) {
  out.resize(out.size() + header_size(wide), 0);
  out.insert(out.end(), doc.footer_id.begin(), doc.footer_id.end());
  out.resize(out.size() + 4, 0);
  // The file position after the null record, the 16-byte id and four zero bytes. It starts from
  // `file_size` because `out` may hold just the last piece of the file.
  const std::uint64_t at = file_size + header_size(wide) + 16 + 4;
  // Pads to a multiple of 16 with 1 to 16 zeros, a full 16 if already aligned. A narrow file of
  // 100 bytes gives 100 + 13 + 16 + 4 = 133, so 11 zeros bring it to 144.
  out.resize(out.size() + (16 - at % 16), 0);
  put_le(out, doc.version);
  out.resize(out.size() + 120, 0);
  out.insert(out.end(), std::begin(kFooterMagic), std::end(kFooterMagic));
}

// Hands the file to a sink in pieces: a record larger than a piece is written as its own
// header and properties followed by its children one by one, its end offset known beforehand
// from its size.
class PieceWriter {
 public:
  PieceWriter(const FbxPieceSink& sink, bool wide) : sink_(sink), wide_(wide) { out_.reserve(kFbxWritePiece * 2); }

  // The position in the whole file, counting the pieces already handed over.
  std::uint64_t offset() const { return handed_ + out_.size(); }
  std::vector<std::uint8_t>& out() { return out_; }

  base::Status<std::string> node(const FbxDocNode& node, int depth) {
    if (depth > kFbxMaxDepth) return unexpected(std::string(kTooDeep));
    const std::uint64_t size = record_size(node, wide_, depth);
    // A node without children cannot be split further, so it is written in one go even if it is
    // larger than a piece.
    if (size <= kFbxWritePiece || node.children.empty()) {
      PLIMO_TRY(write_node(out_, node, wide_, depth, handed_));
      return hand_if_full();
    }
    // Computed before the shell is written, because offset() moves with each byte appended.
    const std::uint64_t end = offset() + size;
    const std::size_t start = out_.size();
    // Without children and end_record, write_node emits just the header, name and properties. The
    // end offset it fills in covers only those and is replaced below.
    const FbxDocNode shell{node.name, node.properties, {}, false};
    PLIMO_TRY(write_node(out_, shell, wide_, depth, handed_));
    if (wide_) {
      // The header has to be patched before the children are written: any of them may hand the
      // buffer to the sink, and the header would then be out of reach.
      store_le(out_.data() + start, end);
    } else {
      if (end > std::numeric_limits<std::uint32_t>::max()) return unexpected(std::string(kNarrowTooLarge));
      store_le(out_.data() + start, static_cast<std::uint32_t>(end));
    }
    for (const FbxDocNode& child : node.children) PLIMO_TRY(this->node(child, depth + 1));
    // The closing null record, which record_size has already counted in `end`.
    out_.resize(out_.size() + header_size(wide_), 0);
    return hand_if_full();
  }

  // The sink sees a view of the buffer that is cleared right after, so it must use or copy the
  // bytes before returning. The count of handed bytes grows only once the sink has accepted them.
  base::Status<std::string> hand() {
    if (out_.empty()) return base::Ok{};
    if (!sink_(std::span<const std::uint8_t>(out_))) return unexpected(std::string(kSinkFailed));
    handed_ += out_.size();
    out_.clear();
    return base::Ok{};
  }

 private:
  base::Status<std::string> hand_if_full() { return out_.size() >= kFbxWritePiece ? hand() : base::Ok{}; }

  // Held by reference, so the sink must outlive the writer.
  const FbxPieceSink& sink_;
  bool wide_;
  std::vector<std::uint8_t> out_;
  std::uint64_t handed_ = 0;
};

}  // namespace

base::Result<std::vector<std::uint8_t>, std::string> fbx_write_file(const FbxDoc& doc) {
  const bool wide = doc.version >= kFbxWideVersion;
  // Everything besides the nodes: header and version, null record, id, zeros, padding at its
  // longest, version, 120 zeros and the closing magic. For a narrow file that is 216 bytes, at
  // most 15 more than needed.
  std::uint64_t size = 27 + header_size(wide) + 16 + 4 + 16 + 4 + 120 + 16;
  for (const FbxDocNode& node : doc.nodes) size += record_size(node, wide, 0);
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(std::max<std::uint64_t>(kInitialWriteCapacity, size)));
  out.insert(out.end(), std::begin(kHeader), std::end(kHeader));
  put_le(out, doc.version);
  for (const FbxDocNode& node : doc.nodes) PLIMO_TRY(write_node(out, node, wide, 0, 0));
  put_footer(out, doc, wide, out.size());
  return out;
}

// Writes the same layout as fbx_write_file without holding the whole file in memory. On an error
// the sink may already have received earlier pieces, so the caller has to discard them.
base::Status<std::string> fbx_write_file_to(const FbxDoc& doc, const FbxPieceSink& sink) {
  const bool wide = doc.version >= kFbxWideVersion;
  PieceWriter w(sink, wide);
  w.out().insert(w.out().end(), std::begin(kHeader), std::end(kHeader));
  put_le(w.out(), doc.version);
  for (const FbxDocNode& node : doc.nodes) PLIMO_TRY(w.node(node, 0));
  put_footer(w.out(), doc, wide, w.offset());
  return w.hand();
}

// `count` is the number of elements, not bytes, and is stored unchecked; fbx_array_bytes later
// rejects an array whose byte length does not match it.
FbxArray fbx_array_encode(std::uint8_t type_code, std::uint32_t count, std::vector<std::uint8_t> raw) {
  FbxArray a;
  a.type_code = type_code;
  a.count = count;
  if (raw.size() > kRawArrayMax) {
    uLongf len = compressBound(raw.size());
    std::vector<std::uint8_t> packed(len);
    // compressBound gives the largest possible result, and compress2 sets `len` to the real one.
    // If compression fails the data is stored raw, as `raw` has not been moved yet.
    if (compress2(packed.data(), &len, raw.data(), raw.size(), 1) == Z_OK) {
      packed.resize(len);
      a.encoding = 1;
      a.data = std::move(packed);
      return a;
    }
  }
  a.encoding = 0;
  a.data = std::move(raw);
  return a;
}

// A read_size of 0 means there is no file to measure the arrays against, so no limit applies.
FbxInflateBudget FbxInflateBudget::for_doc(const FbxDoc& doc) {
  return doc.read_size == 0 ? unlimited() : for_file_size(doc.read_size);
}

FbxInflateBudget FbxInflateBudget::for_file_size(std::uint64_t size) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return FbxInflateBudget(size > max / kFbxInflateFactor ? max : size * kFbxInflateFactor);
}

FbxInflateBudget FbxInflateBudget::unlimited() { return FbxInflateBudget(std::numeric_limits<std::uint64_t>::max()); }

// Takes all of n or nothing; a refusal leaves the budget unchanged.
bool FbxInflateBudget::take(std::uint64_t n) {
  if (n > left_) return false;
  left_ -= n;
  return true;
}

base::Result<FbxArrayBytes, std::string> fbx_array_bytes(const FbxArray& array, FbxInflateBudget& budget) {
  const std::size_t size = fbx_array_element_size(array.type_code);
  if (size == 0) return unexpected(std::string(kUnknownArrayType));
  // Widened first: a 32-bit count times 8 can exceed 32 bits but never 64.
  const std::uint64_t expected = std::uint64_t{array.count} * size;
  if (array.encoding == 0) {
    // Raw data must match the count exactly. It takes nothing from the budget, since nothing is
    // inflated.
    if (array.data.size() != expected) return unexpected(std::string(kArrayLength));
    return FbxArrayBytes::view(array.data.bytes());
  }
  if (array.encoding != 1) return unexpected("알 수 없는 배열 인코딩 " + std::to_string(array.encoding));
  // One byte more than expected shows an overlong stream without inflating all of it.
  const bool budget_bound = budget.left() < expected;
  // With 100 bytes of budget and 800 expected the cap is 101, and reaching it means the budget is
  // exceeded. With a budget of 1000 the cap is 801, and a full buffer fails the length check
  // instead. Adding 1 cannot overflow, as the smaller of the two values is used.
  const std::uint64_t cap = (budget_bound ? budget.left() : expected) + 1;
  auto out = inflate_capped(array.data.bytes(), cap);
  if (!out) return unexpected(std::move(out).error());
  if (budget_bound && out->size() == cap) return unexpected(std::string(kArrayTooLarge));
  if (out->size() != expected) return unexpected(std::string(kArrayLength));
  // Charged only for an array that came out right. It cannot be refused here: a budget below
  // `expected` has already led to one of the errors above.
  budget.take(expected);
  return FbxArrayBytes::owned(std::move(out).value());
}

// Widens any known element type to double. Unknown type codes are refused by fbx_array_bytes, so
// the element size is not 0 when it is used as a divisor.
base::Result<std::vector<double>, std::string> fbx_array_as_f64(const FbxArray& array, FbxInflateBudget& budget) {
  auto bytes_r = fbx_array_bytes(array, budget);
  if (!bytes_r) return unexpected(std::move(bytes_r).error());
  const std::span<const std::uint8_t> bytes = bytes_r->bytes();
  const std::size_t size = fbx_array_element_size(array.type_code);
  std::vector<double> out;
  out.reserve(bytes.size() / size);
  for (std::size_t i = 0; i + size <= bytes.size(); i += size) {
    const std::uint8_t* p = bytes.data() + i;
    switch (array.type_code) {
      case 'd':
        out.push_back(load_float<double>(p));
        break;
      case 'f':
        out.push_back(load_float<float>(p));
        break;
      case 'i':
        // The signed cast restores negative values: FF FF FF FF becomes -1 and not 4294967295.
        out.push_back(static_cast<std::int32_t>(load_le<std::uint32_t>(p)));
        break;
      case 'l':
        // Integers beyond 2^53 in magnitude may be rounded, as a double cannot hold all of them.
        out.push_back(static_cast<double>(static_cast<std::int64_t>(load_le<std::uint64_t>(p))));
        break;
      default:
        // The one-byte types 'b' and 'c' come out as 0 to 255.
        out.push_back(*p);
        break;
    }
  }
  return out;
}

}  // namespace plimo::core
