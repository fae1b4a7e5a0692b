/*
 * Checks the OSC writer, the bundle writer, the parser, the argument reader and the packet walk
 * against exact bytes and exact errors. Writer output is compared with byte strings written out by
 * hand, or captured by a recording sink and read back through the walk. Parser input is mostly
 * built with a small byte builder, which can also produce malformed datagrams. Many tests are
 * tables, where a row holds the input and the expected result, and arguments are compared as short
 * strings such as "i:-7" or "error:Truncated".
 */
#include "plimo/osc/osc.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "osc_test_util.hpp"

namespace plimo::osc {
namespace {

using test::describe;
using test::message;
using test::Raw;
using test::read_all;
using test::view;

// The view carries its length, so NULs inside the text are kept as bytes.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ---- Writing -------------------------------------------------------------------------------

struct HeadCase {
  std::string address;
  std::string tags;
  std::string expected;  // raw bytes
};

TEST(OscWriteHead, ByteExactLayout) {
  using namespace std::string_literals;
  // The s suffix builds strings that keep their embedded NULs; converting a plain literal would
  // stop at the first one. In the first row the 11-character address takes 1 NUL and ",i" takes 2,
  // which gives the 16 bytes checked at the end.
  const HeadCase cases[] = {
      {"/VMC/Ext/OK", "i", "/VMC/Ext/OK\0,i\0\0"s},
      {"/VMC/Ext/Blend/Apply", "", "/VMC/Ext/Blend/Apply\0\0\0\0,\0\0\0"s},
      {"/abcdefghijklmno", "ff", "/abcdefghijklmno\0\0\0\0,ff\0"s},  // 16 characters: 4 NULs
      {"/a", "ifs", "/a\0\0,ifs\0\0\0\0"s},                          // ",ifs" is 4 bytes: 4 NULs
      {"/ab", "iii", "/ab\0,iii\0\0\0\0"s},
  };
  for (const auto& c : cases) {
    Bytes out;
    osc_write_head(out, c.address, c.tags);
    EXPECT_EQ(out, bytes_of(c.expected)) << c.address << " " << c.tags;
    EXPECT_EQ(out.size() % 4, 0u);
  }
  Bytes vmc_ok;
  osc_write_head(vmc_ok, "/VMC/Ext/OK", "i");
  EXPECT_EQ(vmc_ok.size(), 16u);
}

TEST(OscWriteHead, AppendsAfterExistingBytes) {
  // Padding follows each string's own length, not the buffer's.
  Bytes out = {1, 2, 3, 4};
  osc_write_head(out, "/x", "f");
  using namespace std::string_literals;
  Bytes expected = {1, 2, 3, 4};
  auto tail = bytes_of("/x\0\0,f\0\0"s);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(out, expected);
}

TEST(OscWriteValues, StringsAndNumbers) {
  using namespace std::string_literals;
  // The lengths cover the four remainders modulo 4. Text whose length is already a multiple of 4
  // still gets four NULs, as a string must be terminated, so even the empty string takes 4 bytes.
  const std::pair<std::string, std::string> strings[] = {
      {"", "\0\0\0\0"s}, {"a", "a\0\0\0"s}, {"abc", "abc\0"s}, {"abcd", "abcd\0\0\0\0"s}, {"abcde", "abcde\0\0\0"s}};
  for (const auto& [text, expected] : strings) {
    Bytes out;
    osc_write_string(out, text);
    EXPECT_EQ(out, bytes_of(expected)) << text;
  }
  Bytes out;
  osc_write_i32(out, -2);
  osc_write_i32(out, 0x01020304);
  osc_write_f32(out, 1.0f);
  osc_write_f32(out, -0.5f);
  // Numbers are big-endian: -2 is 0xFFFFFFFE in two's complement, 1.0f is 0x3F800000 and -0.5f is
  // 0xBF000000.
  EXPECT_EQ(out, (Bytes{0xFF, 0xFF, 0xFF, 0xFE, 1, 2, 3, 4, 0x3F, 0x80, 0, 0, 0xBF, 0, 0, 0}));
}

// ---- Bundle writer -------------------------------------------------------------------------

struct RecordingSink final : DatagramSink {
  std::vector<Bytes> datagrams;
  // The bytes must be copied here, because the view points into the writer's bundle, which is
  // cleared right after send returns.
  void send(ByteView d) override { datagrams.emplace_back(d.begin(), d.end()); }
};

// A message of exactly `size` bytes (a multiple of 4, at least 12) carrying `index` as its int:
// "/m" ",i" or ",is", the int, then a string filling the rest.
void write_sized(OscBundleWriter& w, std::int32_t index, std::size_t size) {
  w.message.clear();
  osc_write_head(w.message, "/m", size > 12 ? "is" : "i");
  osc_write_i32(w.message, index);
  // Address, tags and int take 4 bytes each, 12 in all. The string fills the rest with size - 13
  // characters and one NUL: for 36 that is 23 characters plus the NUL, or 24 bytes.
  if (size > 12) osc_write_string(w.message, std::string(size - 13, 'x'));
  // A failed ASSERT returns from this helper only, so the calling test would still push the
  // message.
  ASSERT_EQ(w.message.size(), size);
}

TEST(OscBundleWriter, HeaderAndLayout) {
  RecordingSink sink;
  OscBundleWriter w(1400);
  w.begin_frame();
  w.message.clear();
  osc_write_head(w.message, "/VMC/Ext/OK", "i");
  osc_write_i32(w.message, 1);
  osc_bundle_push(w, sink);
  // The push only buffers. A bundle that has not reached the limit leaves when the frame ends.
  EXPECT_TRUE(sink.datagrams.empty());
  w.end_frame(sink);
  ASSERT_EQ(sink.datagrams.size(), 1u);
  Raw expected;
  expected.bundle_head().element(message("/VMC/Ext/OK", "i", Raw().u32(1).b));
  EXPECT_EQ(sink.datagrams[0], expected.b);
  // This looks at the time tag by itself, apart from the comparison with the builder's header
  // above.
  EXPECT_EQ((Bytes(sink.datagrams[0].begin() + 8, sink.datagrams[0].begin() + 16)), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(w.packets, 1u);
  EXPECT_TRUE(w.bundle.empty());
}

TEST(OscBundleWriter, EmitsBeforeOverflowingNeverAfter) {
  RecordingSink sink;
  OscBundleWriter w(1400);
  w.begin_frame();
  const int total = 100;
  for (int i = 0; i < total; ++i) {
    write_sized(w, i, 36);
    const std::size_t before = sink.datagrams.size();
    osc_bundle_push(w, sink);
    if (i == 0) {
      EXPECT_EQ(sink.datagrams.size(), 0u) << "first push of a frame must not emit";
    }
    // 34 messages fill 16 + 34 * 40 = 1376 bytes; a 35th would make 1416 > 1400.
    const bool expect_emit = i > 0 && i % 34 == 0;
    EXPECT_EQ(sink.datagrams.size() - before, expect_emit ? 1u : 0u) << "push " << i;
    EXPECT_LE(w.bundle.size(), 1400u);
  }
  w.end_frame(sink);
  // The pushes with index 34 and 68 each flush a full bundle of 34 messages, and end_frame sends
  // the remaining 32. Those three sends are also what the packet count must show.
  ASSERT_EQ(sink.datagrams.size(), 3u);
  EXPECT_EQ(w.packets, 3u);
  EXPECT_EQ(sink.datagrams[0].size(), 16u + 40u * 34u);
  EXPECT_EQ(sink.datagrams[1].size(), 16u + 40u * 34u);
  EXPECT_EQ(sink.datagrams[2].size(), 16u + 40u * 32u);

  // Every message arrives once, in order, through the walk.
  std::vector<std::int32_t> seen;
  for (const auto& d : sink.datagrams) {
    auto st = osc_walk(view(d), [&](const OscMessage& m) {
      OscArgReader r(m);
      auto a = osc_next_arg(r);
      // The ASSERT leaves only the lambda, so a bad message would be missing from seen and the
      // size check below would catch it.
      ASSERT_TRUE(a && *a);
      seen.push_back(std::get<OscInt>(a->value()).v);
    });
    ASSERT_TRUE(st) << describe(st.error());
  }
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(total));
  for (int i = 0; i < total; ++i) EXPECT_EQ(seen[i], i);
}

TEST(OscBundleWriter, MessageFillingTheLimitExactlyFits) {
  // 16 + 40 + 40 = 96: the second message fills the limit exactly and still goes in; a third does not.
  RecordingSink sink;
  OscBundleWriter w(96);
  w.begin_frame();
  for (int i = 0; i < 2; ++i) {
    write_sized(w, i, 36);
    osc_bundle_push(w, sink);
  }
  EXPECT_TRUE(sink.datagrams.empty());
  EXPECT_EQ(w.bundle.size(), 96u);
  write_sized(w, 2, 36);
  osc_bundle_push(w, sink);
  ASSERT_EQ(sink.datagrams.size(), 1u);
  EXPECT_EQ(sink.datagrams[0].size(), 96u);
  // The flush made room for the third message, which now sits in a new bundle of 16 + 4 + 36
  // bytes. It is still unsent, so the packet count stays at 1.
  EXPECT_EQ(w.bundle.size(), 56u);
  EXPECT_EQ(w.packets, 1u);
}

TEST(OscBundleWriter, OversizedMessageGoesAloneIntoItsOwnBundle) {
  RecordingSink sink;
  OscBundleWriter w(64);
  w.begin_frame();
  write_sized(w, 0, 12);
  osc_bundle_push(w, sink);
  write_sized(w, 1, 100);  // 16 + 4 + 100 > 64
  // This push first sends the 32-byte bundle that holds message 0, then puts the large message
  // behind a new header. The bundle is now 120 bytes, already above the limit, so the next push
  // has to flush it before adding message 2.
  osc_bundle_push(w, sink);
  write_sized(w, 2, 12);
  osc_bundle_push(w, sink);
  w.end_frame(sink);
  ASSERT_EQ(sink.datagrams.size(), 3u);
  EXPECT_EQ(sink.datagrams[0].size(), 16u + 4u + 12u);
  EXPECT_EQ(sink.datagrams[1].size(), 16u + 4u + 100u);  // larger than the limit, never split
  EXPECT_EQ(sink.datagrams[2].size(), 16u + 4u + 12u);
  EXPECT_EQ(w.packets, 3u);
}

TEST(OscBundleWriter, FrameProtocol) {
  RecordingSink sink;
  OscBundleWriter w(1400);
  w.begin_frame();
  w.end_frame(sink);  // nothing written: nothing sent
  EXPECT_TRUE(sink.datagrams.empty());
  EXPECT_EQ(w.packets, 0u);

  // There is no begin_frame before this push. end_frame left the bundle empty, so the push writes
  // a new header and the count goes on from 0.
  write_sized(w, 7, 16);
  osc_bundle_push(w, sink);
  w.end_frame(sink);
  EXPECT_EQ(w.packets, 1u);
  // A new frame starts from a cleared bundle and count, even if the last frame was not ended.
  write_sized(w, 8, 16);
  osc_bundle_push(w, sink);
  // Message 8 is dropped here, not sent: begin_frame clears the bundle without using a sink. That
  // is why the sink still holds one datagram further down, and why the second one carries a single
  // message.
  w.begin_frame();
  EXPECT_TRUE(w.bundle.empty());
  EXPECT_EQ(w.packets, 0u);
  write_sized(w, 9, 16);
  osc_bundle_push(w, sink);
  EXPECT_EQ(sink.datagrams.size(), 1u);
  w.end_frame(sink);
  ASSERT_EQ(sink.datagrams.size(), 2u);
  EXPECT_EQ(sink.datagrams[1].size(), 16u + 4u + 16u);
}

// ---- Parsing -------------------------------------------------------------------------------

TEST(OscParse, MessageParts) {
  Bytes d = message("/VMC/Ext/Bone/Pos", "sf", Raw().str("Hips").u32(0x3F800000).b);
  auto m = osc_parse_message(view(d));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->address, "/VMC/Ext/Bone/Pos");
  EXPECT_EQ(m->type_tags, "sf");
  // "Hips" takes 8 bytes with its padding and the float takes 4. The arguments are thus the last
  // 12 bytes of the datagram, which the pointer check below relies on.
  EXPECT_EQ(m->args.size(), 12u);
  // Zero-copy: the views point into the datagram.
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(m->address.data()), d.data());
  EXPECT_EQ(m->args.data(), d.data() + d.size() - 12);
  EXPECT_EQ(read_all(*m), (std::vector<std::string>{"s:Hips", "f:1"}));
}

TEST(OscParse, OldStyleMessageWithoutTypeTags) {
  // Missing type tags are not an error. The parser returns the address with empty tags and empty
  // arguments, even when bytes follow, because without tags their types are unknown.
  const Bytes cases[] = {
      Raw().str("/a/b").b,                            // ends right after the address
      Raw().str("/a/b").u32(5).b,                     // data but no comma
      Raw().text("/abc").bytes({0, 0, 0, 0, 'x'}).b,  // comma position holds something else
  };
  for (const auto& d : cases) {
    auto m = osc_parse_message(view(d));
    ASSERT_TRUE(m) << describe(m.error());
    EXPECT_EQ(m->address.substr(0, 2), "/a");
    EXPECT_TRUE(m->type_tags.empty());
    EXPECT_TRUE(m->args.empty());
    OscArgReader r(*m);
    EXPECT_FALSE(osc_next_arg(r).has_value());
  }
}

TEST(OscParse, ArgumentsStartClampedToTheEnd) {
  // ",i" ends with one NUL and the datagram stops before the padding is complete.
  Bytes d = Raw().str("/a").text(",i").bytes({0}).b;
  // The datagram is 7 bytes long, while the padded tags would end at 8. The start of the arguments
  // has to stop at the end of the data, which leaves an empty range. Parsing succeeds, and the
  // missing int shows up only when it is read.
  auto m = osc_parse_message(view(d));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type_tags, "i");
  EXPECT_TRUE(m->args.empty());
  EXPECT_EQ(read_all(*m), (std::vector<std::string>{"error:Truncated"}));
}

struct ParseErrorCase {
  const char* name;
  Bytes data;
  OscErrorKind kind;
};

TEST(OscParse, Errors) {
  // The UTF-8 rows cover a byte that cannot occur in UTF-8, an overlong form (0xC0 0xAF would be a
  // slash) and an encoded surrogate (0xED 0xA0 0x80 would be U+D800). The unterminated rows run
  // out of data before a NUL is found, in the address or in the tags.
  const ParseErrorCase cases[] = {
      {"empty datagram", {}, OscErrorKind::Unterminated},
      {"address without NUL", Raw().text("/abc").b, OscErrorKind::Unterminated},
      {"empty address", Raw().bytes({0, 0, 0, 0}).b, OscErrorKind::BadAddress},
      {"address without slash", Raw().str("abc").b, OscErrorKind::BadAddress},
      {"address not UTF-8", Raw().text("/a").bytes({0xFF, 0}).b, OscErrorKind::InvalidUtf8},
      {"address overlong UTF-8", Raw().text("/").bytes({0xC0, 0xAF, 0, 0}).b, OscErrorKind::InvalidUtf8},
      {"address with surrogate", Raw().text("/").bytes({0xED, 0xA0, 0x80, 0, 0, 0, 0, 0}).b, OscErrorKind::InvalidUtf8},
      {"lone comma at the end", Raw().str("/ab").text(",").b, OscErrorKind::Unterminated},
      {"type tags without NUL", Raw().str("/ab").text(",iii").b, OscErrorKind::Unterminated},
      {"type tags not UTF-8", Raw().str("/ab").text(",").bytes({0xFE, 0, 0}).b, OscErrorKind::InvalidUtf8},
  };
  for (const auto& c : cases) {
    auto m = osc_parse_message(view(c.data));
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error(), OscError{c.kind}) << c.name << ": " << describe(m.error());
  }
}

TEST(OscParse, Utf8TextIsAccepted) {
  // Lengths and padding count bytes, not characters: this address has 6 characters but 11 bytes,
  // so one NUL completes it.
  Bytes d = message("/Ω/é/😀", "s", Raw().str("한국어").b);
  auto m = osc_parse_message(view(d));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->address, "/Ω/é/😀");
  EXPECT_EQ(read_all(*m), (std::vector<std::string>{"s:한국어"}));
}

// ---- Argument reader -----------------------------------------------------------------------

struct ArgCase {
  const char* name;
  std::string tags;
  Bytes args;
  std::vector<std::string> expected;
};

TEST(OscNextArg, Table) {
  // An error ends the reading: after the unknown tag in "ixi" the last int is not returned, since
  // the size of the unknown argument cannot be known. Brackets use no argument bytes and need not
  // balance. A char outside the valid code points becomes U+FFFD instead of an error. A blob size
  // of 0xFFFFFFFF, rounded up to a multiple of 4 in 32 bits, would wrap to 0 and seem to fit, so
  // that row must give Truncated.
  const ArgCase cases[] = {
      {"int and float", "if", Raw().u32(0xFFFFFFFE).u32(0x3FC00000).b, {"i:-2", "f:1.5"}},
      {"strings", "sS", Raw().str("abcd").str("").b, {"s:abcd", "s:"}},
      {"blob with padding", "bi", Raw().u32(3).bytes({1, 2, 3, 0}).u32(9).b, {"b:010203", "i:9"}},
      {"empty blob", "bi", Raw().u32(0).u32(9).b, {"b:", "i:9"}},
      {"long double timetag",
       "hdt",
       Raw().u64(0xFFFFFFFFFFFFFFFF).u64(0x3FF8000000000000).u64(0x0102030405060708).b,
       {"h:-1", "d:1.5", "t:102030405060708"}},
      {"char color midi",
       "crm",
       Raw().u32(0x1F600).u32(0xFF0000FF).bytes({1, 0x90, 60, 127}).b,
       {"c:1f600", "r:ff0000ff", "m:01903c7f"}},
      {"no-byte tags", "TFNI", {}, {"T", "F", "N", "I"}},
      {"brackets are skipped", "[ff]", Raw().u32(0x3F800000).u32(0x40000000).b, {"f:1", "f:2"}},
      {"nested brackets", "i[[s]]", Raw().u32(1).str("x").b, {"i:1", "s:x"}},
      {"only brackets", "[]]", {}, {}},
      {"char surrogate", "c", Raw().u32(0xD800).b, {"c:fffd"}},
      {"char above U+10FFFF", "c", Raw().u32(0x110000).b, {"c:fffd"}},
      {"char highest", "c", Raw().u32(0x10FFFF).b, {"c:10ffff"}},
      {"chars around the surrogates",
       "ccc",
       Raw().u32(0xD7FF).u32(0xDFFF).u32(0xE000).b,
       {"c:d7ff", "c:fffd", "c:e000"}},
      {"unknown tag then none", "xi", Raw().u32(1).b, {"error:UnknownTag:x"}},
      {"unknown tag after a good one", "ixi", Raw().u32(1).u32(2).b, {"i:1", "error:UnknownTag:x"}},
      {"int truncated", "ii", Raw().u32(1).bytes({0, 0, 0}).b, {"i:1", "error:Truncated"}},
      {"long truncated", "h", Raw().bytes({0, 0, 0, 0, 0, 0, 0}).b, {"error:Truncated"}},
      {"float with no bytes", "f", {}, {"error:Truncated"}},
      {"string at the end", "is", Raw().u32(1).b, {"i:1", "error:Unterminated"}},
      {"string without NUL", "s", Raw().text("abcd").b, {"error:Unterminated"}},
      {"string not UTF-8", "s", Raw().bytes({'a', 0xC3, 0x28, 0}).b, {"error:InvalidUtf8"}},
      {"string padding clamped", "si", Raw().text("abcd").bytes({0}).b, {"s:abcd", "error:Truncated"}},
      {"blob size truncated", "b", Raw().bytes({0, 0, 0}).b, {"error:Truncated"}},
      {"blob data truncated", "b", Raw().u32(8).bytes({1, 2, 3, 4}).b, {"error:Truncated"}},
      {"blob padding truncated", "b", Raw().u32(5).bytes({1, 2, 3, 4, 5, 0}).b, {"error:Truncated"}},
      {"blob size near 4 GiB", "b", Raw().u32(0xFFFFFFFF).bytes({1, 2, 3, 4}).b, {"error:Truncated"}},
  };
  for (const auto& c : cases) {
    // The message is built directly, without the parser, so a row can pair tags with argument
    // bytes freely. It views the row's tags and bytes, which live as long as the table.
    OscMessage m{"/t", c.tags, view(c.args)};
    bool stayed_empty = false;
    EXPECT_EQ(read_all(m, &stayed_empty), c.expected) << c.name;
    EXPECT_TRUE(stayed_empty) << c.name;
  }
}

TEST(OscNextArg, ViewsBorrowFromTheDatagram) {
  Bytes d = message("/x", "sb", Raw().str("hello").u32(2).bytes({7, 8, 0, 0}).b);
  auto m = osc_parse_message(view(d));
  ASSERT_TRUE(m);
  OscArgReader r(*m);
  auto s = osc_next_arg(r);
  auto b = osc_next_arg(r);
  ASSERT_TRUE(s && *s && b && *b);
  const auto& text = std::get<OscString>(s->value()).v;
  const auto& blob = std::get<OscBlob>(b->value()).v;
  EXPECT_GE(reinterpret_cast<const std::uint8_t*>(text.data()), d.data());
  EXPECT_LE(blob.data() + blob.size(), d.data() + d.size());
  EXPECT_EQ(blob[0], 7);
  // The position counts padding as well: 8 bytes for "hello", 4 for the blob size and 4 for two
  // data bytes with two NULs, 16 in total.
  EXPECT_EQ(r.pos, m->args.size());
}

// ---- Packet walk ---------------------------------------------------------------------------

struct Collect {
  std::vector<std::string> addresses;
  auto fn() {
    // The address is copied because the message only views the datagram. The lambda keeps a
    // pointer to this object, which must therefore outlive the walk.
    return [this](const OscMessage& m) { addresses.emplace_back(m.address); };
  }
};

Bytes nest(const Bytes& inner, int bundles) {
  Bytes d = inner;
  // One round wraps the previous result in a further bundle, so the message ends up inside exactly
  // `bundles` of them, and 0 returns it unchanged.
  for (int i = 0; i < bundles; ++i) d = Raw().bundle_head().element(d).b;
  return d;
}

TEST(OscWalk, PlainMessage) {
  Collect c;
  auto st = osc_walk(view(message("/a", "")), c.fn());
  ASSERT_TRUE(st);
  EXPECT_EQ(c.addresses, (std::vector<std::string>{"/a"}));
}

TEST(OscWalk, NestedBundlesInOrder) {
  // The inner bundle sits between "/a" and "/d", so its two messages must be reported between
  // them, in the order in which the bytes lie in the datagram.
  Bytes inner = Raw().bundle_head().element(message("/b", "i", Raw().u32(2).b)).element(message("/c", "")).b;
  Bytes d = Raw().bundle_head().element(message("/a", "")).element(inner).element(message("/d", "")).b;
  Collect c;
  auto st = osc_walk(view(d), c.fn());
  ASSERT_TRUE(st);
  EXPECT_EQ(c.addresses, (std::vector<std::string>{"/a", "/b", "/c", "/d"}));
}

TEST(OscWalk, DepthLimit) {
  const Bytes msg = message("/deep", "");
  {
    Collect c;
    auto st = osc_walk(view(nest(msg, 8)), c.fn());  // message at depth 8
    ASSERT_TRUE(st) << describe(st.error());
    EXPECT_EQ(c.addresses.size(), 1u);
  }
  {
    Collect c;
    auto st = osc_walk(view(nest(msg, 9)), c.fn());  // message at depth 9
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), OscError{OscErrorKind::TooDeep});
    EXPECT_TRUE(c.addresses.empty());
  }
  struct Count final : OscMessageHandler {
    int n = 0;
    void on_message(const OscMessage&) override { ++n; }
  } h;
  // Here the starting depth is passed in directly, so a bare message is enough to test the limit:
  // 8 is accepted and 9 is refused. The count stays at 1 because the refused call does not reach
  // the handler.
  EXPECT_TRUE(osc_walk_packet(view(msg), 8, h));
  auto st = osc_walk_packet(view(msg), 9, h);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), OscError{OscErrorKind::TooDeep});
  EXPECT_EQ(h.n, 1);
}

struct WalkCase {
  const char* name;
  Bytes data;
  // No value means that the walk must succeed.
  std::optional<OscErrorKind> error;
  std::vector<std::string> messages;  // reached the handler, also when the walk failed later
};

TEST(OscWalk, Table) {
  const Bytes a = message("/a", "");
  // Messages are handed over as the walk reaches them, so those before a bad element have already
  // been delivered when the error is returned. A bundle needs its full 16-byte header, and 15
  // bytes are Truncated. An element size must be a multiple of 4 and not 0. "#bundlex" has no NUL
  // as its eighth byte, so it is taken for a message and fails because its address lacks the
  // slash.
  const WalkCase cases[] = {
      {"header only", Raw().bundle_head().b, std::nullopt, {}},
      {"15-byte bundle", Raw().text("#bundle").bytes({0, 0, 0, 0, 0, 0, 0, 0}).b, OscErrorKind::Truncated, {}},
      {"8-byte bundle", Raw().text("#bundle").bytes({0}).b, OscErrorKind::Truncated, {}},
      {"element size 0", Raw().bundle_head().u32(0).b, OscErrorKind::BadElementSize, {}},
      {"element size 6", Raw().bundle_head().u32(6).bytes({'/', 'a', 0, 0, 0, 0}).b, OscErrorKind::BadElementSize, {}},
      {"element past the end", Raw().bundle_head().u32(12).append(a).b, OscErrorKind::Truncated, {}},
      {"partial size field", Raw().bundle_head().element(a).bytes({0, 0}).b, OscErrorKind::Truncated, {"/a"}},
      {"bad element after good ones",
       Raw().bundle_head().element(a).element(message("/b", "")).element(Raw().str("x").b).b,
       OscErrorKind::BadAddress,
       {"/a", "/b"}},
      {"nested error stops the walk",
       Raw().bundle_head().element(Raw().bundle_head().u32(0).b).element(a).b,
       OscErrorKind::BadElementSize,
       {}},
      {"empty nested bundle", Raw().bundle_head().element(Raw().bundle_head().b).element(a).b, std::nullopt, {"/a"}},
      {"bad message", Raw().str("nope").b, OscErrorKind::BadAddress, {}},
      {"#bundle without NUL", Raw().text("#bundlex").bytes({0, 0, 0, 0}).b, OscErrorKind::BadAddress, {}},
      {"short #bundle prefix", Raw().text("#bun").b, OscErrorKind::Unterminated, {}},
      {"empty datagram", {}, OscErrorKind::Unterminated, {}},
  };
  for (const auto& c : cases) {
    Collect col;
    auto st = osc_walk(view(c.data), col.fn());
    if (c.error) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error(), OscError{*c.error}) << c.name << ": " << describe(st.error());
    } else {
      EXPECT_TRUE(st) << c.name << ": " << describe(st.error());
    }
    // This is checked for failing rows too, which pins down how far the walk got before it
    // stopped.
    EXPECT_EQ(col.addresses, c.messages) << c.name;
  }
}

TEST(OscArgI32, IntegersLongsThatFitAndBools) {
  struct Case {
    OscArg arg;
    std::optional<std::int32_t> want;
  };
  // The longs sit on both edges of the 32-bit range and one step beyond: 2147483647 converts and
  // 2147483648 gives no value. A float is not converted even when it holds a whole number, while a
  // bool becomes 1 or 0.
  const Case cases[] = {
      {OscInt{-7}, -7},
      {OscLong{2147483647}, 2147483647},
      {OscLong{-2147483648LL}, std::numeric_limits<std::int32_t>::min()},
      {OscLong{2147483648LL}, std::nullopt},
      {OscLong{-2147483649LL}, std::nullopt},
      {OscBool{true}, 1},
      {OscBool{false}, 0},
      {OscFloat{1.0f}, std::nullopt},
      {OscNil{}, std::nullopt},
  };
  // On failure the printed index shows which argument type the case held.
  for (const auto& c : cases) EXPECT_EQ(osc_arg_i32(c.arg), c.want) << c.arg.index();
}

}  // namespace
}  // namespace plimo::osc
