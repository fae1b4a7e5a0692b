/*
 * The factories encode typed values into `Prop` bytes straight away, `Node` arranges them in a
 * tree, and `Writer` walks that tree depth first, appending to one growing buffer. A record's
 * header holds sizes that are known only after its children are written, so `Writer` leaves room
 * for it and fills it in afterwards. The version is the one piece of state `Writer` keeps, and it
 * decides the width of those header fields. End offsets are positions in the output buffer, so
 * records must be appended after the file header and not built apart and joined later.
 */
#pragma once
// Hand-built binary FBX bytes for the tests: records with typed properties, raw or deflated
// arrays, narrow (before 7500) or wide records, and the usual null records and footer.
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plimo::fbx::test {

using Bytes = std::vector<std::uint8_t>;

// Copies the value in the machine's own byte order, which matches FBX on little-endian hosts. `T`
// alone sets the width written, so callers cast sizes to the field's type first.
template <class T>
void put(Bytes& b, T v) {
  std::uint8_t raw[sizeof(T)];
  std::memcpy(raw, &v, sizeof(T));
  b.insert(b.end(), raw, raw + sizeof(T));
}

inline Bytes deflate_bytes(std::span<const std::uint8_t> in) {
  uLongf len = compressBound(static_cast<uLong>(in.size()));
  // `compressBound` gives the worst case. `compress2` then replaces `len` with the real length,
  // which the resize below cuts to.
  Bytes out(len);
  compress2(out.data(), &len, in.data(), static_cast<uLong>(in.size()), 6);
  out.resize(len);
  return out;
}

// One property: its type code and payload bytes.
struct Prop {
  Bytes bytes;
};

// Takes the raw byte and not a bool, so a test can store values other than 0 and 1.
inline Prop p_bool(std::uint8_t b) { return {{'C', b}}; }
inline Prop p_i16(std::int16_t v) {
  Prop p{{'Y'}};
  put(p.bytes, v);
  return p;
}
inline Prop p_i32(std::int32_t v) {
  Prop p{{'I'}};
  put(p.bytes, v);
  return p;
}
inline Prop p_i64(std::int64_t v) {
  Prop p{{'L'}};
  put(p.bytes, v);
  return p;
}
inline Prop p_f32(float v) {
  Prop p{{'F'}};
  put(p.bytes, v);
  return p;
}
inline Prop p_f64(double v) {
  Prop p{{'D'}};
  put(p.bytes, v);
  return p;
}
// A 32-bit length and then the bytes without a terminator, so zero bytes inside the text survive.
// "Hips" becomes `S`, 4 0 0 0 and four letters, 9 bytes in all.
inline Prop p_str(std::string_view s, char code = 'S') {
  Prop p{{static_cast<std::uint8_t>(code)}};
  put(p.bytes, static_cast<std::uint32_t>(s.size()));
  p.bytes.insert(p.bytes.end(), s.begin(), s.end());
  return p;
}
// An array from its element bytes: raw, or deflated when `encoding` is not 0.
inline Prop p_array_bytes(char code, std::uint32_t count, std::span<const std::uint8_t> elems,
                          std::uint32_t encoding = 0, std::uint32_t raw_len_field = 0) {
  Prop p{{static_cast<std::uint8_t>(code)}};
  put(p.bytes, count);
  put(p.bytes, encoding);
  if (encoding == 0) {
    // Written as given and not checked against `elems`, so a test can state a wrong length;
    // `p_array` passes the true one.
    put(p.bytes, raw_len_field);
    p.bytes.insert(p.bytes.end(), elems.begin(), elems.end());
  } else {
    // The length field counts compressed bytes here, so `raw_len_field` goes unused.
    Bytes z = deflate_bytes(elems);
    put(p.bytes, static_cast<std::uint32_t>(z.size()));
    p.bytes.insert(p.bytes.end(), z.begin(), z.end());
  }
  return p;
}
template <class T>
Prop p_array(char code, const std::vector<T>& values, std::uint32_t encoding = 0) {
  // `T` must have the element width that `code` stands for: three doubles under 'd' give count 3
  // and 24 bytes.
  Bytes elems;
  for (const T& v : values) put(elems, v);
  return p_array_bytes(code, static_cast<std::uint32_t>(values.size()), elems, encoding,
                       static_cast<std::uint32_t>(elems.size()));
}
// An array header followed by the given zlib stream as it is.
inline Prop p_array_stream(char code, std::uint32_t count, std::span<const std::uint8_t> stream,
                           std::uint32_t encoding = 1) {
  Prop p{{static_cast<std::uint8_t>(code)}};
  // `count` is independent of what the stream inflates to, so the two can be made to disagree.
  put(p.bytes, count);
  put(p.bytes, encoding);
  put(p.bytes, static_cast<std::uint32_t>(stream.size()));
  p.bytes.insert(p.bytes.end(), stream.begin(), stream.end());
  return p;
}

// An aggregate that the tests fill by position, so the order of the fields is part of its
// interface.
struct Node {
  std::string name;
  std::vector<Prop> props;
  std::vector<Node> children;
  bool null_child_first = false;  // a null record before the children (skipped by readers)
};

class Writer {
 public:
  explicit Writer(std::uint32_t version) : version_(version) {}
  bool wide() const { return version_ >= 7500; }

  void record(Bytes& out, const Node& n) const {
    const std::size_t start = out.size();
    const std::size_t field = wide() ? 8 : 4;
    // Room for the end offset, property count and property length. The place is kept as an index
    // because growing the vector can move its storage.
    out.resize(out.size() + 3 * field);
    // The length takes one byte, so a name can have at most 255 bytes.
    out.push_back(static_cast<std::uint8_t>(n.name.size()));
    out.insert(out.end(), n.name.begin(), n.name.end());
    const std::size_t props_start = out.size();
    for (const auto& p : n.props) out.insert(out.end(), p.bytes.begin(), p.bytes.end());
    const std::size_t props_len = out.size() - props_start;
    if (n.null_child_first) null_record(out);
    for (const auto& c : n.children) record(out, c);
    // A null record closes a child list, so a leaf gets none. A leaf "C" without properties
    // written at offset 27 in a narrow file takes 12 + 1 + 1 bytes and has end offset 41.
    if (!n.children.empty() || n.null_child_first) null_record(out);
    set_field(out, start, 0, out.size());
    set_field(out, start, 1, n.props.size());
    set_field(out, start, 2, props_len);
  }
  // The size of a record header with an empty name: 3 * 8 + 1 = 25 wide, 3 * 4 + 1 = 13 narrow.
  void null_record(Bytes& out) const { out.insert(out.end(), wide() ? 25 : 13, 0); }

  Bytes header() const {
    Bytes out;
    const char magic[] = "Kaydara FBX Binary  ";
    // Copies the 20 visible characters without the literal's terminator; with the three bytes
    // below and the version, the header is 27 bytes.
    out.insert(out.end(), magic, magic + 20);
    out.push_back(0);
    out.push_back(0x1A);
    out.push_back(0);
    put(out, version_);
    return out;
  }

  // Header, the nodes, the top-level null record and a footer of 160 bytes.
  Bytes file(const std::vector<Node>& nodes, bool footer = true) const {
    Bytes out = header();
    for (const auto& n : nodes) record(out, n);
    // Without the footer the closing null record is missing too, so the data ends right after the
    // last node.
    if (footer) {
      null_record(out);
      out.insert(out.end(), 160, 0xAB);
    }
    return out;
  }

 private:
  // Overwrites bytes that `record` has already reserved; it never grows the buffer.
  void set_field(Bytes& out, std::size_t start, int index, std::uint64_t v) const {
    if (wide()) {
      std::memcpy(out.data() + start + 8 * index, &v, 8);
    } else {
      const auto v32 = static_cast<std::uint32_t>(v);
      std::memcpy(out.data() + start + 4 * index, &v32, 4);
    }
  }
  std::uint32_t version_;
};

inline Bytes fbx_file(const std::vector<Node>& nodes, std::uint32_t version = 7400) {
  return Writer(version).file(nodes);
}

}  // namespace plimo::fbx::test
