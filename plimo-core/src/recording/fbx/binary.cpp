#include "plimo/core/recording/fbx/binary.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <utility>

#include "plimo/base/utf8.hpp"

namespace plimo::core {

using base::unexpected;

namespace {

constexpr std::uint8_t kHeader[23] = {'K', 'a', 'y', 'd', 'a', 'r', 'a', ' ', 'F',  'B',  'X', ' ',
                                      'B', 'i', 'n', 'a', 'r', 'y', ' ', ' ', 0x00, 0x1A, 0x00};
constexpr std::uint8_t kFooterMagic[16] = {0xF8, 0x5A, 0x8C, 0x6A, 0xDE, 0xF5, 0xD9, 0x7E,
                                           0xEC, 0xE9, 0x0C, 0xE3, 0x75, 0x8F, 0x29, 0x0B};
constexpr std::size_t kInitialWriteCapacity = 64 * 1024;
constexpr std::size_t kRawArrayMax = 128;
// Deflate cannot expand a byte of input to more than 1032 bytes of output.
constexpr std::uint64_t kDeflateMaxRatio = 1032;

constexpr std::string_view kNotBinary = "바이너리 FBX가 아니에요. ASCII FBX라면 바이너리로 다시 저장해 주세요";
constexpr std::string_view kTooDeep = "노드가 너무 깊게 중첩돼 있어요";
constexpr std::string_view kNameTooLong = "노드 이름이 너무 길어요";
constexpr std::string_view kPropertyTooLarge = "속성이 너무 커요";
constexpr std::string_view kNarrowTooLarge = "FBX 7.4 파일은 4GB를 넘을 수 없어요";
constexpr std::string_view kUnknownArrayType = "알 수 없는 배열 형식이에요";
constexpr std::string_view kArrayLength = "배열 길이가 맞지 않아요";
constexpr std::string_view kArrayTooLarge = "압축을 푼 배열이 파일 크기에 비해 너무 커요";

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
    ch.push_back(static_cast<char>(0xC0 | (code >> 6)));
    ch.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
  return "알 수 없는 속성 형식 '" + ch + "'";
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

template <class T>
T load_le(const std::uint8_t* p) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}

template <class T>
void put_le(std::vector<std::uint8_t>& out, T v) {
  using U = std::make_unsigned_t<T>;
  U u;
  std::memcpy(&u, &v, sizeof u);
  for (std::size_t i = 0; i < sizeof(U); ++i) out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
}

template <class T>
void store_le(std::uint8_t* p, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

template <class F>
F load_float(const std::uint8_t* p) {
  using U = std::conditional_t<sizeof(F) == 4, std::uint32_t, std::uint64_t>;
  const U u = load_le<U>(p);
  F f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// Checked reads over the whole file; a missing item is reported at its own offset.
class Cursor {
 public:
  explicit Cursor(FbxDocReader& r) : r_(r) {}

  bool fits(std::uint64_t n) const { return n <= r_.bytes.size() - r_.pos; }

  base::Result<std::uint64_t, std::string> uint(std::size_t width) {
    if (!fits(width)) return unexpected(truncated_at(r_.pos));
    const std::uint8_t* p = r_.bytes.data() + r_.pos;
    r_.pos += width;
    switch (width) {
      case 1:
        return std::uint64_t{*p};
      case 2:
        return std::uint64_t{load_le<std::uint16_t>(p)};
      case 4:
        return std::uint64_t{load_le<std::uint32_t>(p)};
      default:
        return load_le<std::uint64_t>(p);
    }
  }

  base::Result<const std::uint8_t*, std::string> take(std::uint64_t n) {
    if (!fits(n)) return unexpected(truncated_at(r_.pos));
    const std::uint8_t* p = r_.bytes.data() + r_.pos;
    r_.pos += static_cast<std::size_t>(n);
    return p;
  }

 private:
  FbxDocReader& r_;
};

base::Result<FbxDocValue, std::string> read_property(Cursor& cur) {
  auto code_r = cur.uint(1);
  if (!code_r) return unexpected(std::move(code_r).error());
  const auto code = static_cast<std::uint8_t>(*code_r);
  switch (code) {
    case 'C': {
      auto v = cur.uint(1);
      if (!v) return unexpected(std::move(v).error());
      return FbxDocValue{FbxBool{static_cast<std::uint8_t>(*v)}};
    }
    case 'Y': {
      auto v = cur.uint(2);
      if (!v) return unexpected(std::move(v).error());
      return FbxDocValue{static_cast<std::int16_t>(static_cast<std::uint16_t>(*v))};
    }
    case 'I': {
      auto v = cur.uint(4);
      if (!v) return unexpected(std::move(v).error());
      return FbxDocValue{static_cast<std::int32_t>(static_cast<std::uint32_t>(*v))};
    }
    case 'L': {
      auto v = cur.uint(8);
      if (!v) return unexpected(std::move(v).error());
      return FbxDocValue{static_cast<std::int64_t>(*v)};
    }
    case 'F': {
      auto p = cur.take(4);
      if (!p) return unexpected(std::move(p).error());
      return FbxDocValue{load_float<float>(*p)};
    }
    case 'D': {
      auto p = cur.take(8);
      if (!p) return unexpected(std::move(p).error());
      return FbxDocValue{load_float<double>(*p)};
    }
    case 'S':
    case 'R': {
      auto len = cur.uint(4);
      if (!len) return unexpected(std::move(len).error());
      auto p = cur.take(*len);
      if (!p) return unexpected(std::move(p).error());
      if (code == 'S') return FbxDocValue{FbxString{std::string(reinterpret_cast<const char*>(*p), *len)}};
      return FbxDocValue{FbxBytes{std::vector<std::uint8_t>(*p, *p + *len)}};
    }
    case 'b':
    case 'c':
    case 'd':
    case 'f':
    case 'i':
    case 'l': {
      FbxArray a;
      a.type_code = code;
      auto count = cur.uint(4);
      if (!count) return unexpected(std::move(count).error());
      auto encoding = cur.uint(4);
      if (!encoding) return unexpected(std::move(encoding).error());
      auto len = cur.uint(4);
      if (!len) return unexpected(std::move(len).error());
      auto p = cur.take(*len);
      if (!p) return unexpected(std::move(p).error());
      a.count = static_cast<std::uint32_t>(*count);
      a.encoding = static_cast<std::uint32_t>(*encoding);
      a.data.assign(*p, *p + *len);
      return FbxDocValue{std::move(a)};
    }
    default:
      return unexpected(unknown_property(code));
  }
}

std::size_t header_size(bool wide) { return wide ? 25 : 13; }

base::Status<std::string> write_node(std::vector<std::uint8_t>& out, const FbxDocNode& node, bool wide, int depth,
                                     std::uint64_t offset_base) {
  if (depth > kFbxMaxDepth) return unexpected(std::string(kTooDeep));
  if (node.name.size() > 255) return unexpected(std::string(kNameTooLong));
  const std::size_t start = out.size();
  const std::size_t fields = wide ? 24 : 12;
  out.resize(start + fields + 1);
  out.insert(out.end(), node.name.begin(), node.name.end());
  const std::size_t props_start = out.size();
  constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
  for (const FbxDocValue& value : node.properties) {
    out.push_back(fbx_value_code(value));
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
  const std::uint64_t props_len = out.size() - props_start;
  for (const FbxDocNode& child : node.children) PLIMO_TRY(write_node(out, child, wide, depth + 1, offset_base));
  if (!node.children.empty() || node.end_record) out.resize(out.size() + header_size(wide), 0);
  const std::uint64_t end = offset_base + out.size();
  const std::uint64_t count = node.properties.size();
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

base::Result<std::optional<FbxDocNode>, std::string> read_node(FbxDocReader& r, int depth) {
  if (depth > kFbxMaxDepth) return unexpected(std::string(kTooDeep));
  Cursor cur(r);
  const std::size_t start = r.pos;
  const std::size_t width = r.wide ? 8 : 4;
  auto end_r = cur.uint(width);
  if (!end_r) return unexpected(std::move(end_r).error());
  auto count_r = cur.uint(width);
  if (!count_r) return unexpected(std::move(count_r).error());
  auto list_r = cur.uint(width);
  if (!list_r) return unexpected(std::move(list_r).error());
  auto name_len_r = cur.uint(1);
  if (!name_len_r) return unexpected(std::move(name_len_r).error());
  const std::uint64_t end = *end_r;
  if (end == 0) return std::optional<FbxDocNode>{};
  const std::uint64_t props_end = sat_add(sat_add(r.pos, *name_len_r), *list_r);
  if (props_end > end || end > r.bytes.size() || end <= start) return unexpected(boundary_at(start));

  FbxDocNode node;
  auto name = cur.take(*name_len_r);
  if (!name) return unexpected(std::move(name).error());
  const std::string_view raw_name(reinterpret_cast<const char*>(*name), *name_len_r);
  node.name = base::utf8_valid(raw_name) ? std::string(raw_name) : base::utf8_lossy(raw_name);
  for (std::uint64_t i = 0; i < *count_r; ++i) {
    auto value = read_property(cur);
    if (!value) return unexpected(std::move(value).error());
    node.properties.push_back(std::move(value).value());
  }
  if (r.pos != props_end) return unexpected(boundary_at(start));
  while (r.pos < end) {
    auto child = read_node(r, depth + 1);
    if (!child) return unexpected(std::move(child).error());
    if (!*child) {
      node.end_record = true;
      break;
    }
    node.children.push_back(std::move(**child));
  }
  if (r.pos != end) return unexpected(boundary_at(start));
  return std::optional<FbxDocNode>{std::move(node)};
}

std::string inflate_error(const z_stream& z, int rc) {
  return "압축된 배열을 풀지 못했어요: " + std::string(z.msg ? z.msg : zError(rc));
}

// Inflates a zlib stream into at most `cap` bytes. The buffer starts no larger than the input
// can give and grows as output arrives, so a forged count costs nothing it does not produce.
base::Result<std::vector<std::uint8_t>, std::string> inflate_capped(std::span<const std::uint8_t> in,
                                                                    std::uint64_t cap) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return unexpected(inflate_error(z, Z_MEM_ERROR));
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end_guard{&z};
  std::vector<std::uint8_t> out;
  out.resize(static_cast<std::size_t>(std::min(cap, sat_add(in.size() * kDeflateMaxRatio, 64))));
  std::size_t produced = 0;
  std::size_t fed = 0;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= cap) break;
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap, std::max<std::size_t>(out.size() * 2, 4096))));
    }
    if (z.avail_in == 0 && fed < in.size()) {
      z.next_in = const_cast<Bytef*>(in.data() + fed);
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
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && fed == in.size()) {
      return unexpected(std::string("압축된 배열을 풀지 못했어요: unexpected end of stream"));
    }
    if (rc == Z_BUF_ERROR) continue;
    return unexpected(inflate_error(z, rc));
  }
  out.resize(produced);
  return out;
}

}  // namespace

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

base::Result<std::optional<FbxDocNode>, std::string> fbx_read_node(FbxDocReader& reader, int depth) {
  return read_node(reader, depth);
}

base::Result<FbxDoc, std::string> fbx_read_file(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 27 || std::memcmp(bytes.data(), kHeader, sizeof kHeader) != 0) {
    return unexpected(std::string(kNotBinary));
  }
  FbxDoc doc;
  doc.version = load_le<std::uint32_t>(bytes.data() + 23);
  if (doc.version < 7000) {
    return unexpected("FBX " + std::to_string(doc.version) +
                      " 형식은 읽을 수 없어요. FBX 2011(7.0) 이상으로 다시 저장해 주세요");
  }
  doc.read_size = bytes.size();
  FbxDocReader reader{bytes, 27, doc.version >= kFbxWideVersion};
  while (bytes.size() - reader.pos >= header_size(reader.wide)) {
    auto node = read_node(reader, 0);
    if (!node) return unexpected(std::move(node).error());
    if (!*node) break;
    doc.nodes.push_back(std::move(**node));
  }
  if (bytes.size() - reader.pos >= doc.footer_id.size()) {
    std::memcpy(doc.footer_id.data(), bytes.data() + reader.pos, doc.footer_id.size());
  }
  return doc;
}

base::Status<std::string> fbx_write_node(std::vector<std::uint8_t>& out, const FbxDocNode& node, bool wide) {
  return detail::fbx_write_node_at(out, node, wide, 0);
}

base::Status<std::string> detail::fbx_write_node_at(std::vector<std::uint8_t>& out, const FbxDocNode& node, bool wide,
                                                    std::uint64_t offset_base) {
  const std::size_t before = out.size();
  auto done = write_node(out, node, wide, 0, offset_base);
  if (!done) out.resize(before);
  return done;
}

base::Result<std::vector<std::uint8_t>, std::string> fbx_write_file(const FbxDoc& doc) {
  std::vector<std::uint8_t> out;
  out.reserve(kInitialWriteCapacity);
  out.insert(out.end(), std::begin(kHeader), std::end(kHeader));
  put_le(out, doc.version);
  const bool wide = doc.version >= kFbxWideVersion;
  for (const FbxDocNode& node : doc.nodes) PLIMO_TRY(write_node(out, node, wide, 0, 0));
  out.resize(out.size() + header_size(wide), 0);
  out.insert(out.end(), doc.footer_id.begin(), doc.footer_id.end());
  out.resize(out.size() + 4, 0);
  out.resize(out.size() + (16 - out.size() % 16), 0);
  put_le(out, doc.version);
  out.resize(out.size() + 120, 0);
  out.insert(out.end(), std::begin(kFooterMagic), std::end(kFooterMagic));
  return out;
}

FbxArray fbx_array_encode(std::uint8_t type_code, std::uint32_t count, std::vector<std::uint8_t> raw) {
  FbxArray a;
  a.type_code = type_code;
  a.count = count;
  if (raw.size() > kRawArrayMax) {
    uLongf len = compressBound(raw.size());
    std::vector<std::uint8_t> packed(len);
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

FbxInflateBudget FbxInflateBudget::for_doc(const FbxDoc& doc) {
  return doc.read_size == 0 ? unlimited() : for_file_size(doc.read_size);
}

FbxInflateBudget FbxInflateBudget::for_file_size(std::uint64_t size) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return FbxInflateBudget(size > max / kFbxInflateFactor ? max : size * kFbxInflateFactor);
}

FbxInflateBudget FbxInflateBudget::unlimited() { return FbxInflateBudget(std::numeric_limits<std::uint64_t>::max()); }

bool FbxInflateBudget::take(std::uint64_t n) {
  if (n > left_) return false;
  left_ -= n;
  return true;
}

base::Result<FbxArrayBytes, std::string> fbx_array_bytes(const FbxArray& array, FbxInflateBudget& budget) {
  const std::size_t size = fbx_array_element_size(array.type_code);
  if (size == 0) return unexpected(std::string(kUnknownArrayType));
  const std::uint64_t expected = std::uint64_t{array.count} * size;
  if (array.encoding == 0) {
    if (array.data.size() != expected) return unexpected(std::string(kArrayLength));
    return FbxArrayBytes::view(array.data);
  }
  if (array.encoding != 1) return unexpected("알 수 없는 배열 인코딩 " + std::to_string(array.encoding));
  // One byte more than expected shows an overlong stream without inflating all of it.
  const bool budget_bound = budget.left() < expected;
  const std::uint64_t cap = (budget_bound ? budget.left() : expected) + 1;
  auto out = inflate_capped(array.data, cap);
  if (!out) return unexpected(std::move(out).error());
  if (budget_bound && out->size() == cap) return unexpected(std::string(kArrayTooLarge));
  if (out->size() != expected) return unexpected(std::string(kArrayLength));
  budget.take(expected);
  return FbxArrayBytes::owned(std::move(out).value());
}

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
        out.push_back(static_cast<std::int32_t>(load_le<std::uint32_t>(p)));
        break;
      case 'l':
        out.push_back(static_cast<double>(static_cast<std::int64_t>(load_le<std::uint64_t>(p))));
        break;
      default:
        out.push_back(*p);
        break;
    }
  }
  return out;
}

}  // namespace plimo::core
