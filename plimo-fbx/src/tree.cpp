#include "plimo/fbx/tree.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <type_traits>

#include "plimo/base/utf8.hpp"

namespace plimo::fbx {

using base::Result;
using base::unexpected;

namespace {

constexpr char kMagic[21] = {'K', 'a', 'y', 'd', 'a', 'r', 'a', ' ', 'F', 'B', 'X',
                             ' ', 'B', 'i', 'n', 'a', 'r', 'y', ' ', ' ', '\0'};

// ASCII FBX opens with the SDK's comment line or, without it, with its first node. Only the start
// of the file is looked at: a file of any size is judged at once.
bool looks_like_ascii_fbx(std::span<const std::uint8_t> file) {
  std::string_view s(reinterpret_cast<const char*>(file.data()), std::min<std::size_t>(file.size(), 4096));
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  const std::size_t text = s.find_first_not_of(" \t\r\n");
  if (text != std::string_view::npos && s.substr(text).starts_with("; FBX")) return true;
  return s.find("FBXHeaderExtension:") != std::string_view::npos;
}

// The code byte as a quoted character, escaped as a debug view of a character shows it.
std::string quoted_code(std::uint8_t c) {
  std::string out = "'";
  switch (c) {
    case 0:
      out += "\\0";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\'':
      out += "\\'";
      break;
    case '\\':
      out += "\\\\";
      break;
    default: {
      // Controls, no-break space and soft hyphen are not printable; other Latin-1 letters are.
      const bool printable = (c >= 0x20 && c < 0x7F) || (c > 0xA0 && c != 0xAD);
      if (!printable) {
        static const char* hex = "0123456789abcdef";
        out += "\\u{";
        if (c >= 16) out += hex[c >> 4];
        out += hex[c & 15];
        out += '}';
      } else if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
  }
  out += '\'';
  return out;
}

template <class T>
T load_le(const std::uint8_t* p) {
  using U = std::conditional_t<sizeof(T) == 1, std::uint8_t,
                               std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                                  std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
  U u = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) u |= static_cast<U>(static_cast<U>(p[i]) << (8 * i));
  return std::bit_cast<T>(u);
}

// Bounds-checked reading over the file; every failure is Truncated.
struct Reader {
  FbxCursor& c;

  bool fits(std::uint64_t n) const { return n <= c.data.size() - c.pos; }
  template <class T>
  bool read(T& out) {
    if (!fits(sizeof(T))) return false;
    out = load_le<T>(c.data.data() + c.pos);
    c.pos += sizeof(T);
    return true;
  }
  const std::uint8_t* take(std::uint64_t n) {
    if (!fits(n)) return nullptr;
    const std::uint8_t* p = c.data.data() + c.pos;
    c.pos += static_cast<std::size_t>(n);
    return p;
  }
};

// Inflates a zlib stream into `out` bytes (exactly `size` of them). The buffer starts at what
// the stream could plausibly give and grows while inflating, never beyond what the compressed
// length can give, so a forged element count cannot make a large allocation by itself.
template <class T>
Result<std::vector<T>, FbxError> inflate_array(const std::uint8_t* src, std::uint32_t src_len, std::uint64_t count) {
  const std::uint64_t want = count * sizeof(T);
  const std::uint64_t most = static_cast<std::uint64_t>(src_len) * kFbxMaxDeflateRatio;
  const std::uint64_t limit = std::min(want, most);
  // Blender's meshes inflate about 7 times; start there and double as needed.
  std::uint64_t have = std::min<std::uint64_t>(limit, std::max<std::uint64_t>(std::uint64_t{src_len} * 16, 1 << 16));

  // A stream whose claim fits that first buffer (every mesh array of a usual character) is
  // inflated in one call of libdeflate, several times faster than zlib; its checksum is checked
  // all the same. Anything else, and every stream libdeflate does not take whole (short, long or
  // damaged), goes the zlib way below, which tells those apart.
  if (want <= have) {
    struct Free {
      void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
    };
    thread_local const std::unique_ptr<libdeflate_decompressor, Free> d(libdeflate_alloc_decompressor());
    if (d) {
      std::vector<T> fast(static_cast<std::size_t>(count));
      std::size_t used = 0, got = 0;
      const auto rc = libdeflate_zlib_decompress_ex(d.get(), src, src_len, fast.data(), static_cast<std::size_t>(want),
                                                    &used, &got);
      if (rc == LIBDEFLATE_SUCCESS && got == want) {
        if constexpr (std::endian::native != std::endian::little && sizeof(T) > 1) {
          for (auto& v : fast) v = load_le<T>(reinterpret_cast<const std::uint8_t*>(&v));
        }
        return fast;
      }
    }
  }

  std::vector<T> out(static_cast<std::size_t>((have + sizeof(T) - 1) / sizeof(T)));
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return unexpected(FbxError::array_decompress());
  zs.next_in = const_cast<Bytef*>(src);
  zs.avail_in = src_len;
  std::uint64_t produced = 0;
  int rc = Z_OK;
  for (;;) {
    if (produced == have) {
      if (have == limit) break;
      have = std::min(limit, have * 2);
      out.resize(static_cast<std::size_t>((have + sizeof(T) - 1) / sizeof(T)));
    }
    auto* dst = reinterpret_cast<Bytef*>(out.data()) + produced;
    const std::uint64_t room = std::min<std::uint64_t>(have - produced, std::numeric_limits<uInt>::max());
    zs.next_out = dst;
    zs.avail_out = static_cast<uInt>(room);
    rc = inflate(&zs, Z_NO_FLUSH);
    produced += room - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;  // the input ended inside the stream
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      inflateEnd(&zs);
      return unexpected(FbxError::array_decompress());
    }
  }
  if (rc != Z_STREAM_END && produced == want) {
    // All bytes are there: the stream must not give more, and must not be damaged after them.
    Bytef extra = 0;
    zs.next_out = &extra;
    zs.avail_out = 1;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (zs.avail_out == 0 || (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)) {
      inflateEnd(&zs);
      return unexpected(FbxError::array_decompress());
    }
  }
  inflateEnd(&zs);
  if (produced < want) {
    // A stream that could give more than the compressed length allows cannot exist; one that
    // ends early is short.
    return unexpected(FbxError::truncated());
  }
  out.resize(static_cast<std::size_t>(count));
  if constexpr (std::endian::native != std::endian::little && sizeof(T) > 1) {
    for (auto& v : out) v = load_le<T>(reinterpret_cast<const std::uint8_t*>(&v));
  }
  return out;
}

template <class T>
std::vector<T> raw_array(const std::uint8_t* p, std::uint64_t count) {
  std::vector<T> out(static_cast<std::size_t>(count));
  if constexpr (std::endian::native == std::endian::little) {
    if (count != 0) std::memcpy(out.data(), p, static_cast<std::size_t>(count) * sizeof(T));
  } else {
    for (std::uint64_t i = 0; i < count; ++i) out[i] = load_le<T>(p + i * sizeof(T));
  }
  return out;
}

template <class T>
Result<FbxTreeValue, FbxError> read_array(Reader& r) {
  std::uint32_t count = 0, encoding = 0, clen = 0;
  if (!r.read(count) || !r.read(encoding) || !r.read(clen)) return unexpected(FbxError::truncated());
  if (count > kFbxMaxArrayCount) return unexpected(FbxError::array_too_large());
  using Elem = std::conditional_t<std::is_same_v<T, bool>, std::uint8_t, T>;
  std::vector<Elem> elems;
  if (encoding == 0) {
    const std::uint8_t* p = r.take(std::uint64_t{count} * sizeof(Elem));
    if (p == nullptr) return unexpected(FbxError::truncated());
    elems = raw_array<Elem>(p, count);
  } else {
    const std::uint8_t* p = r.take(clen);
    if (p == nullptr) return unexpected(FbxError::truncated());
    const std::uint64_t size = std::uint64_t{count} * sizeof(Elem);
    if (size > r.c.inflate_left) return unexpected(FbxError::array_too_large());
    auto inflated = inflate_array<Elem>(p, clen, count);
    if (!inflated) return unexpected(std::move(inflated).error());
    r.c.inflate_left -= size;
    elems = std::move(*inflated);
  }
  if constexpr (std::is_same_v<T, bool>) {
    std::vector<bool> bits(elems.size());
    for (std::size_t i = 0; i < elems.size(); ++i) bits[i] = (elems[i] & 1) != 0;
    return FbxTreeValue(std::move(bits));
  } else {
    return FbxTreeValue(std::move(elems));
  }
}

Result<FbxTreeValue, FbxError> read_property(Reader& r) {
  std::uint8_t code = 0;
  if (!r.read(code)) return unexpected(FbxError::truncated());
  const auto scalar = [&r]<class T>(T) -> Result<FbxTreeValue, FbxError> {
    T v{};
    if (!r.read(v)) return unexpected(FbxError::truncated());
    return FbxTreeValue(v);
  };
  switch (code) {
    case 'C': {
      std::uint8_t b = 0;
      if (!r.read(b)) return unexpected(FbxError::truncated());
      return FbxTreeValue((b & 1) != 0);
    }
    case 'Y':
      return scalar(std::int16_t{});
    case 'I':
      return scalar(std::int32_t{});
    case 'L':
      return scalar(std::int64_t{});
    case 'F':
      return scalar(float{});
    case 'D':
      return scalar(double{});
    case 'S':
    case 'R': {
      std::uint32_t len = 0;
      if (!r.read(len)) return unexpected(FbxError::truncated());
      const std::uint8_t* p = r.take(len);
      if (p == nullptr) return unexpected(FbxError::truncated());
      if (code == 'S') return FbxTreeValue(fbx_tree_string(std::span(p, len)));
      return FbxTreeValue(FbxBytes{std::vector<std::uint8_t>(p, p + len)});
    }
    case 'b':
    case 'c':
      return read_array<bool>(r);
    case 'i':
      return read_array<std::int32_t>(r);
    case 'l':
      return read_array<std::int64_t>(r);
    case 'f':
      return read_array<float>(r);
    case 'd':
      return read_array<double>(r);
    default:
      return unexpected(FbxError::unknown_property_type(code));
  }
}

}  // namespace

std::string fbx_error_display(const FbxError& e) {
  switch (e.kind) {
    case FbxError::Kind::NotBinary:
      return "바이너리 FBX 파일이 아니에요 (ASCII FBX는 읽을 수 없어요)";
    case FbxError::Kind::NotFbx:
      return "FBX 파일이 아니에요";
    case FbxError::Kind::UnsupportedVersion:
      return "FBX 버전 " + std::to_string(e.version) + "은(는) 지원하지 않아요";
    case FbxError::Kind::Truncated:
      return "FBX 파일이 중간에 끊겼거나 손상됐어요";
    case FbxError::Kind::UnknownPropertyType:
      return "알 수 없는 FBX 속성 형식이에요: " + quoted_code(e.code);
    case FbxError::Kind::ArrayDecompress:
      return "FBX의 압축된 배열을 풀지 못했어요 (손상된 파일)";
    case FbxError::Kind::ArrayTooLarge:
      return "FBX 배열이 크기 한도를 넘어요";
    case FbxError::Kind::Invalid:
      return "FBX 내용이 올바르지 않아요: " + e.reason;
  }
  return {};
}

std::string FbxError::text() const { return fbx_error_display(*this); }

std::string fbx_tree_string(std::span<const std::uint8_t> bytes) {
  const auto* begin = reinterpret_cast<const char*>(bytes.data());
  std::string_view s(begin, bytes.size());
  if (auto zero = s.find('\0'); zero != std::string_view::npos) s = s.substr(0, zero);
  if (base::utf8_valid(s)) return std::string(s);
  return base::utf8_lossy(s);
}

Result<std::optional<FbxTreeNode>, FbxError> fbx_tree_parse(FbxCursor& cursor, bool wide, int depth) {
  if (depth > kFbxMaxDepth) return unexpected(FbxError::invalid(std::string(kFbxNestingTooDeep)));
  Reader r{cursor};
  std::uint64_t end = 0, prop_count = 0, prop_len = 0;
  if (wide) {
    if (!r.read(end) || !r.read(prop_count) || !r.read(prop_len)) return unexpected(FbxError::truncated());
  } else {
    std::uint32_t e = 0, n = 0, l = 0;
    if (!r.read(e) || !r.read(n) || !r.read(l)) return unexpected(FbxError::truncated());
    end = e;
    prop_count = n;
  }
  std::uint8_t name_len = 0;
  if (!r.read(name_len)) return unexpected(FbxError::truncated());
  const std::uint8_t* name = r.take(name_len);
  if (name == nullptr) return unexpected(FbxError::truncated());
  if (end == 0) return std::optional<FbxTreeNode>();
  if (end > cursor.data.size() || end < cursor.pos) return unexpected(FbxError::truncated());

  FbxTreeNode node;
  node.name = fbx_tree_string(std::span(name, name_len));
  // A forged count cannot force a large allocation: the list grows as properties really follow.
  node.properties.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(prop_count, 64)));
  for (std::uint64_t i = 0; i < prop_count; ++i) {
    auto v = read_property(r);
    if (!v) return unexpected(std::move(v).error());
    node.properties.push_back(std::move(*v));
  }
  if (cursor.pos > end) return unexpected(FbxError::truncated());
  while (cursor.pos < end) {
    auto child = fbx_tree_parse(cursor, wide, depth + 1);
    if (!child) return unexpected(std::move(child).error());
    if (*child) node.children.push_back(std::move(**child));
  }
  if (cursor.pos > end) return unexpected(FbxError::truncated());
  return std::optional<FbxTreeNode>(std::move(node));
}

Result<std::vector<FbxTreeNode>, FbxError> fbx_tree_read(std::span<const std::uint8_t> file) {
  if (file.size() < sizeof kMagic || std::memcmp(file.data(), kMagic, sizeof kMagic) != 0) {
    return unexpected(looks_like_ascii_fbx(file) ? FbxError::not_binary() : FbxError::not_fbx());
  }
  // The header of a binary FBX file cut off before its version.
  if (file.size() < 27) return unexpected(FbxError::truncated());
  const auto version = load_le<std::uint32_t>(file.data() + 23);
  if (version < 7100 || version > 7999) return unexpected(FbxError::unsupported_version(version));
  const bool wide = version >= 7500;
  const std::size_t null_len = wide ? 25 : 13;

  FbxCursor cursor(file, 27);
  std::vector<FbxTreeNode> nodes;
  for (;;) {
    if (file.size() - cursor.pos <= 176) {
      // What remains is the closing null record and the footer.
      if (file.size() - cursor.pos < null_len) return unexpected(FbxError::truncated());
      const auto* p = file.data() + cursor.pos;
      if (std::any_of(p, p + null_len, [](std::uint8_t b) { return b != 0; })) {
        return unexpected(FbxError::truncated());
      }
      return nodes;
    }
    auto node = fbx_tree_parse(cursor, wide, 0);
    if (!node) return unexpected(std::move(node).error());
    if (!*node) return nodes;
    nodes.push_back(std::move(**node));
  }
}

}  // namespace plimo::fbx
