/*
 * Turns OSC datagrams into bytes and arguments back into text, so a test can state both sides as
 * short literals. Raw's calls append to one buffer in call order and return the object, so they
 * chain in wire order; message() takes the shorter route through osc_write_head. On the reading
 * side, read_all drives an OscArgReader and passes each value or error to a describe overload.
 */
#pragma once
// Helpers shared by the OSC tests: raw datagram building and a printable form of arguments.
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/osc/osc.hpp"

namespace plimo::osc::test {

// Builds datagrams byte by byte, including malformed ones.
struct Raw {
  Bytes b;

  Raw& bytes(std::initializer_list<int> v) {
    // Only the low 8 bits are kept, so -1 becomes ff.
    for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
    return *this;
  }
  // Adds no terminator or padding; bundle_head supplies the zero that brings "#bundle" to 8 bytes.
  Raw& text(std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Raw& str(std::string_view s) {
    osc_write_string(b, s);
    return *this;
  }
  Raw& u32(std::uint32_t v) {
    // Big-endian: 0x01020304 gives 01 02 03 04. The shift must be signed, as the loop ends when it
    // reaches -8.
    for (int sh = 24; sh >= 0; sh -= 8) b.push_back(static_cast<std::uint8_t>(v >> sh));
    return *this;
  }
  Raw& u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v >> 32));
    return u32(static_cast<std::uint32_t>(v));
  }
  Raw& append(const Bytes& other) {
    b.insert(b.end(), other.begin(), other.end());
    return *this;
  }
  // A bundle header with the "immediately" time tag.
  Raw& bundle_head() { return text("#bundle").bytes({0}).u64(1); }
  // A bundle element: size, then the bytes.
  Raw& element(const Bytes& e) {
    // The size leaves out its own four bytes. For a wrong size, chain u32 and append instead.
    u32(static_cast<std::uint32_t>(e.size()));
    return append(e);
  }
};

// The argument bytes are not checked against the tags, so a test can make them disagree.
inline Bytes message(std::string_view address, std::string_view tags, const Bytes& args = {}) {
  Bytes m;
  osc_write_head(m, address, tags);
  m.insert(m.end(), args.begin(), args.end());
  return m;
}

inline ByteView view(const Bytes& b) { return ByteView(b.data(), b.size()); }

inline const char* kind_name(OscErrorKind k) {
  switch (k) {
    case OscErrorKind::Truncated:
      return "Truncated";
    case OscErrorKind::Unterminated:
      return "Unterminated";
    case OscErrorKind::InvalidUtf8:
      return "InvalidUtf8";
    case OscErrorKind::BadAddress:
      return "BadAddress";
    case OscErrorKind::BadElementSize:
      return "BadElementSize";
    case OscErrorKind::TooDeep:
      return "TooDeep";
    case OscErrorKind::UnknownTag:
      return "UnknownTag";
  }
  return "?";
}

inline std::string describe(const OscError& e) {
  std::string s = std::string("error:") + kind_name(e.kind);
  if (e.kind == OscErrorKind::UnknownTag) s += std::string(":") + e.tag;
  return s;
}

inline std::string hex(std::uint64_t v) {
  // 64 bits need at most 16 digits and the terminator. Leading zeros are dropped: 255 gives "ff".
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

// "i:-2", "f:1.5", "s:text", "b:0a0b", "c:1f600", "m:01020304", "T", "F", "N", "I", ...
inline std::string describe(const OscArg& a) {
  struct V {
    std::string operator()(const OscInt& x) { return "i:" + std::to_string(x.v); }
    std::string operator()(const OscFloat& x) {
      char buf[32];
      // %g keeps six significant digits, so floats that differ beyond them read the same.
      std::snprintf(buf, sizeof buf, "f:%g", static_cast<double>(x.v));
      return buf;
    }
    std::string operator()(const OscString& x) { return "s:" + std::string(x.v); }
    std::string operator()(const OscBlob& x) {
      std::string s = "b:";
      for (std::uint8_t c : x.v) {
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02x", c);
        s += buf;
      }
      return s;
    }
    std::string operator()(const OscLong& x) { return "h:" + std::to_string(x.v); }
    std::string operator()(const OscDouble& x) {
      char buf[40];
      // 17 significant digits tell any two doubles apart, so 0.1 reads "d:0.10000000000000001".
      std::snprintf(buf, sizeof buf, "d:%.17g", x.v);
      return buf;
    }
    std::string operator()(const OscTimeTag& x) { return "t:" + hex(x.v); }
    std::string operator()(const OscChar& x) { return "c:" + hex(x.v); }
    std::string operator()(const OscColor& x) { return "r:" + hex(x.v); }
    std::string operator()(const OscMidi& x) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "m:%02x%02x%02x%02x", x.v[0], x.v[1], x.v[2], x.v[3]);
      return buf;
    }
    std::string operator()(const OscBool& x) { return x.v ? "T" : "F"; }
    std::string operator()(const OscNil&) { return "N"; }
    std::string operator()(const OscInfinitum&) { return "I"; }
  };
  // An alternative that no overload accepts fails to compile here.
  return std::visit(V{}, a);
}

// Every argument of a message in printable form, ending with the error if reading stopped on one.
// Also checks that the reader stays empty after the end or an error.
inline std::vector<std::string> read_all(const OscMessage& m, bool* stayed_empty = nullptr) {
  std::vector<std::string> out;
  OscArgReader r(m);
  // The cap turns a reader that never finishes into a wrong result instead of a hang.
  for (int guard = 0; guard < 1000; ++guard) {
    auto a = osc_next_arg(r);
    if (!a) break;
    // An error does not leave the loop; the next call has to return none, or further entries
    // follow it.
    out.push_back(*a ? describe(a->value()) : describe(a->error()));
  }
  if (stayed_empty) *stayed_empty = !osc_next_arg(r).has_value() && r.tags.empty();
  return out;
}

}  // namespace plimo::osc::test
