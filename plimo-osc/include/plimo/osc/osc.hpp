#pragma once
// OSC 1.0 codec: message heads, the size-limited "#bundle" writer, the zero-copy message
// parser, the argument reader and the walk over nested bundles.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "plimo/base/result.hpp"

namespace plimo::osc {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kBundleHeaderSize = 16;
inline constexpr std::size_t kMaxBundleDepth = 8;

// ---- Writing -------------------------------------------------------------------------------

// Appends the address and the type-tag string ("," + tags), each NUL-padded to a multiple of 4.
void osc_write_head(Bytes& message, std::string_view address, std::string_view tags);
// Appends an OSC string: the text, then 1 to 4 NULs.
void osc_write_string(Bytes& out, std::string_view text);
void osc_write_i32(Bytes& out, std::int32_t v);
void osc_write_f32(Bytes& out, float v);

// Receives each finished datagram. The writer does not care what the sink does with it.
class DatagramSink {
 public:
  virtual ~DatagramSink() = default;
  virtual void send(ByteView datagram) = 0;
};

struct OscBundleWriter {
  explicit OscBundleWriter(std::size_t max_datagram = 1400, std::size_t message_capacity = 512);

  Bytes bundle;
  Bytes message;
  std::uint64_t max_datagram;
  std::uint64_t packets = 0;

  // Frame protocol helpers: clear the bundle and the packet count at frame start; at frame end
  // hand a bundle holding more than its header to the sink.
  void begin_frame();
  void end_frame(DatagramSink& sink);
};

// Moves the finished message into the bundle, emitting the current bundle through the sink
// first when the message does not fit. A message is never split.
void osc_bundle_push(OscBundleWriter& w, DatagramSink& sink);

// ---- Reading -------------------------------------------------------------------------------

enum class OscErrorKind : std::uint8_t {
  Truncated,
  Unterminated,
  InvalidUtf8,
  BadAddress,
  BadElementSize,
  TooDeep,
  UnknownTag,
};

struct OscError {
  OscErrorKind kind;
  char tag = 0;  // the offending character for UnknownTag
  friend bool operator==(const OscError&, const OscError&) = default;
};

struct OscMessage {
  std::string_view address;
  std::string_view type_tags;  // without the leading comma
  ByteView args;
};

// Argument variants, in type-tag table order.
struct OscInt {
  std::int32_t v;
};
struct OscFloat {
  float v;
};
struct OscString {
  std::string_view v;
};
struct OscBlob {
  ByteView v;
};
struct OscLong {
  std::int64_t v;
};
struct OscDouble {
  double v;
};
struct OscTimeTag {
  std::uint64_t v;
};
struct OscChar {
  char32_t v;
};
struct OscColor {
  std::uint32_t v;
};
struct OscMidi {
  std::uint8_t v[4];
};
struct OscBool {
  bool v;
};
struct OscNil {};
struct OscInfinitum {};

using OscArg = std::variant<OscInt, OscFloat, OscString, OscBlob, OscLong, OscDouble, OscTimeTag, OscChar, OscColor,
                            OscMidi, OscBool, OscNil, OscInfinitum>;

struct OscArgReader {
  explicit OscArgReader(const OscMessage& m) : tags(m.type_tags), data(m.args) {}
  std::string_view tags;  // remaining type-tag characters
  ByteView data;
  std::size_t pos = 0;
};

base::Result<OscMessage, OscError> osc_parse_message(ByteView data);

// An argument read as a 32-bit integer: an int32, an int64 that fits, or a bool (T 1, F 0).
std::optional<std::int32_t> osc_arg_i32(const OscArg& a);

// none when no tags remain; otherwise one argument or one error (after which the reader is empty).
std::optional<base::Result<OscArg, OscError>> osc_next_arg(OscArgReader& r);

// The same reading for hot paths, without the nested wrapper: End (no tags remain), Arg (`arg`
// holds it) or Error (`error` holds it, the reader is empty).
enum class OscNext : std::uint8_t { End, Arg, Error };
OscNext osc_next_arg_general(OscArgReader& r, OscArg& arg, OscError& error);

// Float and int arguments, most of what VMC carries, are read here without a call.
inline OscNext osc_next_arg(OscArgReader& r, OscArg& arg, OscError& error) {
  if (!r.tags.empty()) {
    const char tag = r.tags.front();
    if ((tag == 'f' || tag == 'i') && r.pos <= r.data.size() && r.data.size() - r.pos >= 4) {
      const std::uint8_t* p = r.data.data() + r.pos;
      const std::uint32_t v =
          (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
      r.tags.remove_prefix(1);
      r.pos += 4;
      if (tag == 'f') {
        arg.emplace<OscFloat>(OscFloat{std::bit_cast<float>(v)});
      } else {
        arg.emplace<OscInt>(OscInt{static_cast<std::int32_t>(v)});
      }
      return OscNext::Arg;
    }
  }
  return osc_next_arg_general(r, arg, error);
}

// Called once per message found by the walk.
class OscMessageHandler {
 public:
  virtual ~OscMessageHandler() = default;
  virtual void on_message(const OscMessage& m) = 0;
};

base::Status<OscError> osc_walk_packet(ByteView data, std::size_t depth, OscMessageHandler& handler);

// Convenience for callers with a lambda.
template <class F>
base::Status<OscError> osc_walk(ByteView data, F&& f) {
  struct H final : OscMessageHandler {
    F& f;
    explicit H(F& fn) : f(fn) {}
    void on_message(const OscMessage& m) override { f(m); }
  } h(f);
  return osc_walk_packet(data, 0, h);
}

}  // namespace plimo::osc
