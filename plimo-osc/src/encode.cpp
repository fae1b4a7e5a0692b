// Message heads and the size-limited bundle writer.
#include <bit>
#include <cstring>

#include "plimo/osc/osc.hpp"

namespace plimo::osc {

namespace {

// Seven letters and a NUL fill the first eight bytes; the other eight are a big-endian time tag of
// 1, which OSC reads as "immediately".
constexpr std::uint8_t kBundleHeader[kBundleHeaderSize] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0,
                                                           0,   0,   0,   0,   0,   0,   0,   1};

// Shifting puts the high byte first whatever the host's byte order: 0x01020304 is appended as 1,
// 2, 3, 4.
void put_u32(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// 1 to 4 NULs after a text of `len` bytes.
void pad_after(Bytes& out, std::size_t len) { out.insert(out.end(), 4 - (len % 4), std::uint8_t{0}); }

void append(Bytes& out, std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  out.insert(out.end(), p, p + text.size());
}

}  // namespace

void osc_write_string(Bytes& out, std::string_view text) {
  append(out, text);
  pad_after(out, text.size());
}

// Callers pass the tags without the comma. It is added here and counted in the padding, so "i"
// pads as 2 bytes and gets 2 NULs.
void osc_write_head(Bytes& message, std::string_view address, std::string_view tags) {
  osc_write_string(message, address);
  message.push_back(',');
  append(message, tags);
  pad_after(message, tags.size() + 1);
}

void osc_write_i32(Bytes& out, std::int32_t v) { put_u32(out, static_cast<std::uint32_t>(v)); }

void osc_write_f32(Bytes& out, float v) { put_u32(out, std::bit_cast<std::uint32_t>(v)); }

OscBundleWriter::OscBundleWriter(std::size_t max_datagram_, std::size_t message_capacity)
    : max_datagram(max_datagram_) {
  bundle.reserve(max_datagram_);
  message.reserve(message_capacity);
}

void OscBundleWriter::begin_frame() {
  bundle.clear();
  packets = 0;
}

void OscBundleWriter::end_frame(DatagramSink& sink) {
  if (bundle.size() > kBundleHeaderSize) {
    sink.send(ByteView(bundle));
    ++packets;
  }
  bundle.clear();
}

void osc_bundle_push(OscBundleWriter& w, DatagramSink& sink) {
  const std::uint64_t m = w.message.size();
  bool fits = false;
  if (!w.bundle.empty()) {
    // The 4 is the element's size field. With a limit of 96, a 56-byte bundle still takes a
    // 36-byte message, since 56 + 4 + 36 = 96.
    fits = w.bundle.size() + 4 + m <= w.max_datagram;
    if (!fits) {
      if (w.bundle.size() > kBundleHeaderSize) {
        sink.send(ByteView(w.bundle));
        ++w.packets;
      }
      w.bundle.clear();
    }
  }
  // An empty bundle gets its header here, on a frame's first push or just after a flush. The limit
  // is not tested again, so an oversized message still goes in, alone.
  if (w.bundle.empty()) w.bundle.insert(w.bundle.end(), std::begin(kBundleHeader), std::end(kBundleHeader));
  put_u32(w.bundle, static_cast<std::uint32_t>(m));
  w.bundle.insert(w.bundle.end(), w.message.begin(), w.message.end());
  // The message now lives in the bundle; an accidental second push must not duplicate it.
  w.message.clear();
}

}  // namespace plimo::osc
