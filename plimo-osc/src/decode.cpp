// Zero-copy parsing of OSC messages, argument reading and the walk over nested bundles.
// Everything here reads outside bytes: every access is bounds-checked first.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "plimo/base/utf8.hpp"
#include "plimo/osc/osc.hpp"

namespace plimo::osc {

namespace {

using base::unexpected;

// The closing zero belongs to the tag, so all 8 bytes are compared and "#bundles" is not taken for
// a bundle.
constexpr std::uint8_t kBundleTag[8] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0};

// OSC numbers are big-endian. Each byte is widened before the shift, since a byte promoted to int
// could overflow when shifted by 24. The caller must have checked that 4 bytes are there.
std::uint32_t get_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

std::uint64_t get_u64(const std::uint8_t* p) { return (std::uint64_t{get_u32(p)} << 32) | get_u32(p + 4); }

// The lowest bit and the highest bit of each byte in a word.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Where a string starting at `from` ends: the index of the first NUL at or after `from` (n when
// there is none), and whether the bytes before it are all ASCII. Eight bytes at a time: OSC
// strings are short and this sits on every message and string argument.
struct StringScan {
  std::size_t nul;
  bool ascii;
};

static_assert(std::endian::native == std::endian::little, "the word scan reads bytes in little-endian order");

// `from` must not exceed the size: callers detect a missing NUL by comparing the result with n,
// and a start beyond n would come back unchanged and pass for a found one.
StringScan scan_string(ByteView data, std::size_t from) {
  const std::size_t n = data.size();
  std::uint64_t high = 0;
  std::size_t i = from;
  // n >= 8 comes first because n - 8 would wrap around for shorter input.
  while (n >= 8 && i <= n - 8) {
    std::uint64_t w;
    std::memcpy(&w, data.data() + i, 8);
    // Sets the top bit of each zero byte. The borrow can also mark bytes above a real zero, but
    // never below the first one, so the lowest mark is reliable. For "ab" and a NUL the lowest set
    // bit is 23, and 23 / 8 gives index 2.
    const std::uint64_t zero = (w - kOnes) & ~w & kHighs;
    if (zero) {
      const unsigned k = static_cast<unsigned>(std::countr_zero(zero)) / 8;
      // Only the bytes before the NUL count for the ASCII test.
      const std::uint64_t before = k == 0 ? 0 : (~std::uint64_t{0} >> (64 - 8 * k));
      high |= w & before;
      return {i + k, (high & kHighs) == 0};
    }
    high |= w;
    i += 8;
  }
  // Takes the last bytes, fewer than eight, one at a time. Each is merged into the lowest byte of
  // `high`, where its top bit still meets the mask.
  for (; i < n; ++i) {
    if (data[i] == 0) break;
    high |= data[i];
  }
  return {i, (high & kHighs) == 0};
}

std::string_view as_text(ByteView s) { return {reinterpret_cast<const char*>(s.data()), s.size()}; }

// Adding 4 to the result gives the padded size of a string with its 1 to 4 NULs: a length of 3
// takes 4 bytes, 4 takes 8 and 5 takes 8.
std::size_t round_down4(std::size_t v) { return v & ~std::size_t{3}; }

OscError err(OscErrorKind k, char tag = 0) { return OscError{k, tag}; }

template <class T>
OscNext put(OscArg& out, T v) {
  out.emplace<T>(v);
  return OscNext::Arg;
}

OscNext fail(OscError& error, OscError e) {
  error = e;
  return OscNext::Error;
}

// Reads the argument for one tag at `pos` and moves `pos` past it. After an error `pos` may
// already have moved, as a blob's size is consumed before its body is checked;
// osc_next_arg_general then drops the remaining tags, so the position is not used again. Strings
// and blobs are views into `d`.
OscNext read_arg(char tag, ByteView d, std::size_t& pos, OscArg& out, OscError& error) {
  const std::size_t n = d.size();
  auto fixed = [&](std::size_t size) -> const std::uint8_t* {
    // pos > n is tested first, as n - pos would otherwise wrap around and let the read through.
    if (pos > n || n - pos < size) return nullptr;
    const std::uint8_t* p = d.data() + pos;
    pos += size;
    return p;
  };
  switch (tag) {
    case 'i':
    case 'f':
    case 'c':
    case 'r':
    case 'm': {
      const std::uint8_t* p = fixed(4);
      if (!p) return fail(error, err(OscErrorKind::Truncated));
      const std::uint32_t v = get_u32(p);
      switch (tag) {
        case 'i':
          return put(out, OscInt{static_cast<std::int32_t>(v)});
        case 'f':
          return put(out, OscFloat{std::bit_cast<float>(v)});
        case 'c': {
          // Surrogates and values above 0x10FFFF are no characters. They become U+FFFD and not an
          // error, since the argument's size is known and reading can go on.
          const bool valid = v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF);
          return put(out, OscChar{valid ? static_cast<char32_t>(v) : U'\uFFFD'});
        }
        case 'r':
          return put(out, OscColor{v});
        default:
          // The four MIDI bytes are kept in the order they arrive, so they come from `p` and not
          // from the combined number.
          return put(out, OscMidi{{p[0], p[1], p[2], p[3]}});
      }
    }
    case 'h':
    case 'd':
    case 't': {
      const std::uint8_t* p = fixed(8);
      if (!p) return fail(error, err(OscErrorKind::Truncated));
      const std::uint64_t v = get_u64(p);
      if (tag == 'h') return put(out, OscLong{static_cast<std::int64_t>(v)});
      if (tag == 'd') return put(out, OscDouble{std::bit_cast<double>(v)});
      return put(out, OscTimeTag{v});
    }
    case 's':
    case 'S': {
      if (pos > n) return fail(error, err(OscErrorKind::Truncated));
      if (pos == n) return fail(error, err(OscErrorKind::Unterminated));
      const StringScan sc = scan_string(d, pos);
      if (sc.nul == n) return fail(error, err(OscErrorKind::Unterminated));
      const ByteView text = d.subspan(pos, sc.nul - pos);
      // ASCII is valid UTF-8 already, so the full check runs only when the scan saw a high byte.
      if (!sc.ascii && !base::utf8_valid(as_text(text))) return fail(error, err(OscErrorKind::InvalidUtf8));
      const std::size_t step = round_down4(text.size()) + 4;
      // A last string whose padding is cut short is accepted as long as its NUL is there: "abcd"
      // and one NUL leave 5 bytes where the step is 8, so the position stops at the end.
      pos = step > n - pos ? n : pos + step;
      return put(out, OscString{as_text(text)});
    }
    case 'b': {
      const std::uint8_t* p = fixed(4);
      if (!p) return fail(error, err(OscErrorKind::Truncated));
      const std::size_t size = get_u32(p);
      // A size of 5 needs 3 bytes of padding, a size of 8 none.
      const std::size_t pad = (4 - size % 4) % 4;
      // The size is compared with what is left and not added to `pos`, so a huge claimed size
      // cannot overflow. Unlike a string, a blob must also have its full padding.
      if (n - pos < size) return fail(error, err(OscErrorKind::Truncated));
      const ByteView blob = d.subspan(pos, size);
      if (n - pos - size < pad) return fail(error, err(OscErrorKind::Truncated));
      pos += size + pad;
      return put(out, OscBlob{blob});
    }
    // The value of these four lies in the tag itself, so they take no bytes and `pos` stays where
    // it is.
    case 'T':
      return put(out, OscBool{true});
    case 'F':
      return put(out, OscBool{false});
    case 'N':
      return put(out, OscNil{});
    case 'I':
      return put(out, OscInfinitum{});
    default:
      return fail(error, err(OscErrorKind::UnknownTag, tag));
  }
}

}  // namespace

// Splits a message into views of the address, the tags and the argument bytes. Nothing is copied,
// so `data` must outlive the result. The arguments themselves are not checked here; their errors
// appear when they are read.
base::Result<OscMessage, OscError> osc_parse_message(ByteView data) {
  const std::size_t n = data.size();
  const StringScan addr = scan_string(data, 0);
  const std::size_t i = addr.nul;
  if (i == n) return unexpected(err(OscErrorKind::Unterminated));
  const ByteView address = data.first(i);
  if (!addr.ascii && !base::utf8_valid(as_text(address))) return unexpected(err(OscErrorKind::InvalidUtf8));
  if (address.empty() || address[0] != '/') return unexpected(err(OscErrorKind::BadAddress));

  OscMessage msg{as_text(address), {}, {}};
  // The tag string starts at the next multiple of 4 after the address and its NUL: "/a" puts it at
  // 4, "/abc" at 8.
  const std::size_t t = round_down4(i) + 4;
  // No type-tag string: an old-style message without arguments.
  if (t >= n || data[t] != ',') return msg;
  if (t + 1 == n) return unexpected(err(OscErrorKind::Unterminated));
  const StringScan tags = scan_string(data, t + 1);
  const std::size_t end = tags.nul;
  if (end == n) return unexpected(err(OscErrorKind::Unterminated));
  // The comma is part of the padded string, so it has to stay in for the size: ",if" takes 4 bytes
  // and ",ifs" takes 8. Only the tags shown to the caller leave it out.
  const ByteView tag_string = data.subspan(t, end - t);
  if (!tags.ascii && !base::utf8_valid(as_text(tag_string))) return unexpected(err(OscErrorKind::InvalidUtf8));
  msg.type_tags = as_text(tag_string.subspan(1));
  const std::size_t args = t + round_down4(tag_string.size()) + 4;
  // If the padding reaches or passes the end, the arguments are an empty view. Tags that need
  // bytes then fail as truncated or unterminated when read.
  msg.args = args < n ? data.subspan(args) : data.subspan(n);
  return msg;
}

OscNext osc_next_arg_general(OscArgReader& r, OscArg& arg, OscError& error) {
  while (!r.tags.empty() && (r.tags.front() == '[' || r.tags.front() == ']')) r.tags.remove_prefix(1);
  // Array brackets were skipped above, so arrays read as a flat run of arguments and a string of
  // nothing but brackets ends here. Calls after an error end here too.
  if (r.tags.empty()) return OscNext::End;
  const char tag = r.tags.front();
  r.tags.remove_prefix(1);
  const OscNext res = read_arg(tag, r.data, r.pos, arg, error);
  // One error per message: whatever follows a bad argument cannot be located.
  if (res == OscNext::Error) r.tags = {};
  return res;
}

std::optional<base::Result<OscArg, OscError>> osc_next_arg(OscArgReader& r) {
  OscArg arg;
  OscError error{};
  switch (osc_next_arg(r, arg, error)) {
    case OscNext::End:
      return std::nullopt;
    case OscNext::Arg:
      return base::Result<OscArg, OscError>(arg);
    case OscNext::Error:
      break;
  }
  return base::Result<OscArg, OscError>(unexpected(error));
}

// Messages reach the handler in packet order as they are found. An error stops the walk at once,
// but messages before it have already been delivered and are not taken back.
base::Status<OscError> osc_walk_packet(ByteView data, std::size_t depth, OscMessageHandler& handler) {
  // The outer packet has depth 0 and 8 is the last depth allowed. A message counts as a level too,
  // so one inside a ninth nested bundle is refused.
  if (depth > kMaxBundleDepth) return unexpected(err(OscErrorKind::TooDeep));
  const std::size_t n = data.size();
  if (n >= sizeof kBundleTag && std::memcmp(data.data(), kBundleTag, sizeof kBundleTag) == 0) {
    if (n < kBundleHeaderSize) return unexpected(err(OscErrorKind::Truncated));
    // The 8 bytes after the tag are skipped unread. A bundle of exactly 16 bytes has no elements
    // and is valid.
    std::size_t off = kBundleHeaderSize;
    while (off < n) {
      if (n - off < 4) return unexpected(err(OscErrorKind::Truncated));
      const std::size_t size = get_u32(data.data() + off);
      if (size == 0 || size % 4 != 0) return unexpected(err(OscErrorKind::BadElementSize));
      off += 4;
      // Compared with the bytes left, so off + size is not computed before it is known to fit.
      if (size > n - off) return unexpected(err(OscErrorKind::Truncated));
      auto st = osc_walk_packet(data.subspan(off, size), depth + 1, handler);
      if (!st) return st;
      off += size;
    }
    return base::Ok{};
  }
  // Whatever lacks the bundle tag is parsed as a message; empty input therefore ends as an
  // unterminated address.
  auto msg = osc_parse_message(data);
  if (!msg) return unexpected(msg.error());
  handler.on_message(*msg);
  return base::Ok{};
}

std::optional<std::int32_t> osc_arg_i32(const OscArg& a) {
  if (const auto* i = std::get_if<OscInt>(&a)) return i->v;
  if (const auto* l = std::get_if<OscLong>(&a)) {
    // Checked before the cast, which would otherwise drop the upper bits: 2147483648 gives no
    // value and not a negative number.
    if (l->v < std::numeric_limits<std::int32_t>::min() || l->v > std::numeric_limits<std::int32_t>::max()) {
      return std::nullopt;
    }
    return static_cast<std::int32_t>(l->v);
  }
  if (const auto* b = std::get_if<OscBool>(&a)) return b->v ? 1 : 0;
  return std::nullopt;
}

}  // namespace plimo::osc
