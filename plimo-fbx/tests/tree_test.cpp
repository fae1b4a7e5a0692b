/*
 * Builds small FBX files in memory and checks what the tree reader returns for them: nodes and
 * property values for readable input, or a particular error. Files come from the builder's
 * records, and many tests then overwrite single bytes at fixed offsets, so they depend on the
 * 27-byte header with the version at byte 23 and on the narrow record that starts at byte 27 with
 * its end offset. Error texts are compared word for word, so rewording a message in the reader
 * breaks these tests. No state passes from one test to another.
 */
#include "plimo/fbx/tree.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fbx_builder.hpp"

namespace plimo::fbx {
namespace {

using namespace test;
using namespace std::string_literals;

base::Result<std::vector<FbxTreeNode>, FbxError> read(const Bytes& b) { return fbx_tree_read(b); }

// A successful read gives "(read)", which matches none of the expected texts, so an input accepted
// by mistake fails the comparison and shows why.
std::string error_text(const Bytes& b) {
  auto r = read(b);
  if (r) return "(read)";
  return r.error().text();
}

// The expected wording is written out here and not taken from the error type, so the tests also
// pin what the user sees.
const std::string kTruncated = "FBX 파일이 중간에 끊겼거나 손상됐어요";
const std::string kDecompress = "FBX의 압축된 배열을 풀지 못했어요 (손상된 파일)";
const std::string kTooLarge = "FBX 배열이 크기 한도를 넘어요";

Node leaf(std::string name, std::vector<Prop> props = {}) { return Node{std::move(name), std::move(props), {}}; }

TEST(FbxTreeHeader, RefusedInputs) {
  auto text = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  Bytes good = fbx_file({leaf("A")});
  // The version fills bytes 23 to 26, so a file of 26 bytes ends one byte short of a full header.
  // Its magic is intact, which is why the expected error is truncation and not "not an FBX file".
  Bytes short26(good.begin(), good.begin() + 26);
  Bytes bad_magic = good;
  bad_magic[5] = 'X';
  Bytes no_zero = good;
  // Byte 20 is the zero that closes the magic; a file with the right letters but another byte here
  // is still refused.
  no_zero[20] = ' ';
  Bytes random;
  std::uint32_t x = 99;
  // A fixed seed gives the same bytes on every run, so a failure can be repeated. The top byte is
  // taken because the low bits of such a generator have very short cycles.
  for (int i = 0; i < 4096; ++i) random.push_back(static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24));
  const std::string ascii_text = "바이너리 FBX 파일이 아니에요 (ASCII FBX는 읽을 수 없어요)";
  const std::string not_fbx = "FBX 파일이 아니에요";
  const struct {
    const char* name;
    Bytes bytes;
    std::string error;
  } cases[] = {
      {"ASCII FBX", text("; FBX 7.4.0 project file\nFBXHeaderExtension:  {\n}\n"), ascii_text},
      {"ASCII FBX with a byte order mark", text("\xEF\xBB\xBF; FBX 6.1.0 project file\n"), ascii_text},
      {"ASCII FBX without the comment", text("FBXHeaderExtension:  {\n}\n"), ascii_text},
      {"the header cut before the version", short26, "FBX 파일이 중간에 끊겼거나 손상됐어요"},
      {"nothing", Bytes{}, not_fbx},
      {"a wrong magic", bad_magic, not_fbx},
      {"no zero after the magic", no_zero, not_fbx},
      {"random bytes", random, not_fbx},
      {"zeros", Bytes(1 << 20, 0), not_fbx},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.bytes), c.error) << c.name;
}

TEST(FbxTreeHeader, BytesAfterTheMagicAreNotExamined) {
  Bytes b = fbx_file({leaf("A")});
  // Bytes 21 and 22 lie between the magic's zero and the version. Changing them must not stop the
  // file from being read.
  b[21] = 0xFF;
  b[22] = 0x7E;
  auto r = read(b);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].name, "A");
}

TEST(FbxTreeHeader, Versions) {
  // The accepted range is 7100 up to but not including 8000. The table holds both sides of each
  // bound, and 7499 and 7500, where the record width changes.
  struct Case {
    std::uint32_t version;
    const char* text;  // null: read
  } cases[] = {
      {7000, "FBX 버전 7000은(는) 지원하지 않아요"},
      {7099, "FBX 버전 7099은(는) 지원하지 않아요"},
      {7100, nullptr},
      {7400, nullptr},
      {7499, nullptr},
      {7500, nullptr},
      {7999, nullptr},
      {8000, "FBX 버전 8000은(는) 지원하지 않아요"},
      {0, "FBX 버전 0은(는) 지원하지 않아요"},
  };
  for (const auto& c : cases) {
    // Records in the width of the version the header names.
    Bytes b = Writer(c.version).file({Node{"Top", {p_i32(5)}, {leaf("Kid", {p_str("x")})}}});
    auto r = read(b);
    if (c.text == nullptr) {
      ASSERT_TRUE(r) << c.version << ": " << r.error().text();
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ((*r)[0].children.at(0).name, "Kid") << c.version;
    } else {
      ASSERT_FALSE(r) << c.version;
      // The error has to carry the rejected version as a value as well as print it.
      EXPECT_EQ(r.error(), FbxError::unsupported_version(c.version));
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
}

TEST(FbxTreeHeader, RecordWidthFollowsTheVersion) {
  // Narrow records read as wide ones (and the reverse) do not make sense.
  const std::vector<Node> nodes = {Node{"Top", {p_i32(5)}, {leaf("Kid")}}};
  // 7499 is the last version with narrow record fields and 7500 the first with wide ones, so these
  // two files differ in layout although their versions are neighbours.
  Bytes narrow = Writer(7499).file(nodes);
  Bytes wide = Writer(7500).file(nodes);
  EXPECT_TRUE(read(narrow));
  EXPECT_TRUE(read(wide));
  Bytes narrow_as_wide = narrow;
  // The version is little-endian: 7500 is 0x1D4C, so 0x4C goes to byte 23 and 0x1D to byte 24. The
  // records keep their old width, and only the version tells the reader how to read them.
  narrow_as_wide[23] = 0x4C;  // 7500
  narrow_as_wide[24] = 0x1D;
  Bytes wide_as_narrow = wide;
  wide_as_narrow[23] = 0x4B;  // 7499
  wide_as_narrow[24] = 0x1D;
  EXPECT_FALSE(read(narrow_as_wide));
  EXPECT_FALSE(read(wide_as_narrow));
}

TEST(FbxTreeNodes, NestingLimit) {
  // The number is the depth of the innermost node, counting the top-level node as 0. Depth 64 is
  // the last one allowed, which makes a chain of 65 nodes, L0 to L64.
  for (int depth : {64, 65}) {
    Node n = leaf("L" + std::to_string(depth));
    // Built from the inside out: each pass wraps the chain so far in a new parent, ending with L0.
    for (int d = depth - 1; d >= 0; --d) n = Node{"L" + std::to_string(d), {}, {n}};
    auto r = read(fbx_file({n}));
    if (depth == 64) {
      ASSERT_TRUE(r) << r.error().text();
      const FbxTreeNode* p = &(*r)[0];
      // Takes 64 steps down from L0 and so lands on L64; at() throws if a level was lost on the
      // way.
      for (int d = 0; d < 64; ++d) p = &p->children.at(0);
      EXPECT_EQ(p->name, "L64");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "FBX 내용이 올바르지 않아요: 노드가 너무 깊게 중첩돼 있어요");
    }
  }
}

TEST(FbxTreeNodes, ScalarProperties) {
  // The two last properties hold an embedded zero on purpose. A string is cut there, so "t\0u"
  // reads as "t", while raw bytes of type R keep all three.
  auto r = read(
      fbx_file({leaf("P", {p_bool(1), p_bool(2), p_bool(3), p_bool(0), p_i16(-2), p_i32(-70000), p_i64(-5000000000LL),
                           p_f32(0.5f), p_f64(-2.25), p_str("t\0u"s), p_str("r\0s"s, 'R')})}));
  ASSERT_TRUE(r) << r.error().text();
  const auto& p = (*r)[0].properties;
  ASSERT_EQ(p.size(), 11u);
  EXPECT_EQ(p[0], FbxTreeValue(true));
  EXPECT_EQ(p[1], FbxTreeValue(false));  // only bit 0 counts
  EXPECT_EQ(p[2], FbxTreeValue(true));
  EXPECT_EQ(p[3], FbxTreeValue(false));
  EXPECT_EQ(p[4], FbxTreeValue(std::int16_t{-2}));
  EXPECT_EQ(p[5], FbxTreeValue(std::int32_t{-70000}));
  EXPECT_EQ(p[6], FbxTreeValue(std::int64_t{-5000000000LL}));
  EXPECT_EQ(p[7], FbxTreeValue(0.5f));
  EXPECT_EQ(p[8], FbxTreeValue(-2.25));
  EXPECT_EQ(p[9], FbxTreeValue("t"s));
  EXPECT_EQ(p[10], FbxTreeValue(FbxBytes{{'r', 0, 's'}}));
}

TEST(FbxTreeNodes, ArraysRawAndDeflated) {
  // The values sit at the edges of their types: a negative number, the largest int32, an int64
  // that does not fit in 32 bits and a double too large for a float. A wrong element width or sign
  // would show.
  const std::vector<std::int32_t> ints = {1, -2, 3, 0x7FFFFFFF};
  const std::vector<std::int64_t> longs = {-1, 5000000000LL};
  const std::vector<float> floats = {0.25f, -1.5f};
  const std::vector<double> doubles = {1e300, -0.0, 3.5};
  const std::vector<std::uint8_t> bools = {1, 2, 3, 0, 255};
  // Encoding 0 stores the elements as they are and 1 deflates them. 7 must give the same values,
  // so the reader may not insist on 0 or 1.
  for (std::uint32_t enc : {0u, 1u, 7u}) {
    auto r = read(fbx_file({leaf(
        "A", {p_array('i', ints, enc), p_array('l', longs, enc), p_array('f', floats, enc), p_array('d', doubles, enc),
              p_array('b', bools, enc), p_array('c', bools, enc), p_array('d', std::vector<double>{}, enc)})}));
    ASSERT_TRUE(r) << enc << ": " << r.error().text();
    const auto& p = (*r)[0].properties;
    EXPECT_EQ(p[0], FbxTreeValue(ints)) << enc;
    EXPECT_EQ(p[1], FbxTreeValue(longs)) << enc;
    EXPECT_EQ(p[2], FbxTreeValue(floats)) << enc;
    EXPECT_EQ(p[3], FbxTreeValue(doubles)) << enc;
    // Bool arrays follow the same rule as single bools: 1, 3 and 255 have bit 0 set and are true,
    // 2 and 0 are false.
    EXPECT_EQ(p[4], FbxTreeValue(std::vector<bool>{true, false, true, false, true})) << enc;
    EXPECT_EQ(p[5], p[4]) << enc;
    EXPECT_EQ(p[6], FbxTreeValue(std::vector<double>{})) << enc;
  }
}

TEST(FbxTreeNodes, RawArrayIgnoresItsLengthField) {
  Bytes elems;
  put(elems, std::int32_t{7});
  put(elems, std::int32_t{8});
  // The length field claims 0xDEADBEEF bytes, but two int32 elements take 8. The property after
  // the array reads as 9 only if the reader moves on by count times element size.
  auto r = read(fbx_file({leaf("A", {p_array_bytes('i', 2, elems, 0, 0xDEADBEEF), p_i32(9)})}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)[0].properties[0], FbxTreeValue(std::vector<std::int32_t>{7, 8}));
  EXPECT_EQ((*r)[0].properties[1], FbxTreeValue(std::int32_t{9}));
}

TEST(FbxTreeNodes, ArrayFaults) {
  // With a count of 2 the reader needs exactly 8 bytes, so the 9 and 7 byte buffers miss by one on
  // either side.
  Bytes eight(8, 0);  // two i32 elements
  Bytes nine(9, 0);
  Bytes seven(7, 0);
  // 0x78 0x9C is a valid zlib header; the 0xFF after it selects a reserved block type. The fault
  // therefore lies in the deflate data and not in the header.
  Bytes garbage = {0x78, 0x9C, 0xFF, 0xFF, 0xFF, 0x00, 0x11};
  Bytes z8 = deflate_bytes(eight);
  // Four bytes keep the zlib header and only the start of the data. Such a stream is good as far
  // as it goes, so it counts as truncated and not as damaged.
  Bytes z8_cut(z8.begin(), z8.begin() + 4);
  struct Case {
    const char* what;
    Prop prop;
    std::string text;
  } cases[] = {
      {"count at the limit, raw data missing", p_array_bytes('d', 0x10000000, {}), kTruncated},
      {"count above the limit", p_array_bytes('d', 0x10000001, {}), kTooLarge},
      {"raw data cut", p_array_bytes('i', 3, eight), kTruncated},
      {"one byte more inflated", p_array_stream('i', 2, deflate_bytes(nine)), kDecompress},
      {"one byte less inflated", p_array_stream('i', 2, deflate_bytes(seven)), kTruncated},
      {"damaged stream", p_array_stream('i', 2, garbage), kDecompress},
      {"stream cut inside", p_array_stream('i', 2, z8_cut), kTruncated},
      {"no zlib header", p_array_stream('i', 2, Bytes(z8.begin() + 2, z8.end())), kDecompress},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(fbx_file({leaf("A", {c.prop})})), c.text) << c.what;
  }
  // The compressed length must lie inside the file.
  Prop beyond = p_array_stream('i', 2, z8);
  // An array property is laid out as the type code in byte 0, the count in 1 to 4, the encoding in
  // 5 to 8 and the compressed length in 9 to 12. Setting the two low length bytes claims 65,535
  // bytes, far more than this file has.
  beyond.bytes[9] = 0xFF;
  beyond.bytes[10] = 0xFF;
  EXPECT_EQ(error_text(fbx_file({leaf("A", {beyond})})), kTruncated);
}

TEST(FbxTreeNodes, UnknownPropertyTypes) {
  // The code is shown as a quoted character. Control characters, the no-break space 0xA0 and the
  // soft hyphen 0xAD are escaped, while 0xE9 is taken as code point U+00E9 and printed in UTF-8 as
  // C3 A9.
  struct Case {
    std::uint8_t code;
    std::string shown;
  } cases[] = {
      {'Z', "'Z'"},        {0x01, "'\\u{1}'"},   {0x00, "'\\0'"},      {'\n', "'\\n'"},
      {'\t', "'\\t'"},     {'\r', "'\\r'"},      {'\'', "'\\''"},      {'\\', "'\\\\'"},
      {'"', "'\"'"},       {0x7F, "'\\u{7f}'"},  {0x85, "'\\u{85}'"},  {0xA0, "'\\u{a0}'"},
      {0xAD, "'\\u{ad}'"}, {0xE9, "'\xC3\xA9'"}, {0xFF, "'\xC3\xBF'"}, {'B', "'B'"},
  };
  for (const auto& c : cases) {
    // The four zeros after the code must not matter, since a payload of unknown type has no known
    // length.
    Prop p{{c.code, 0, 0, 0, 0}};
    auto r = read(fbx_file({leaf("A", {p})}));
    ASSERT_FALSE(r) << int(c.code);
    EXPECT_EQ(r.error(), FbxError::unknown_property_type(c.code));
    EXPECT_EQ(r.error().text(), "알 수 없는 FBX 속성 형식이에요: " + c.shown) << int(c.code);
  }
}

TEST(FbxTreeNodes, TruncatedFixedParts) {
  // Each property code with its payload cut off at the end of the record's data.
  for (char code : {'C', 'Y', 'I', 'L', 'F', 'D', 'S', 'R', 'i', 'd'}) {
    Bytes b = Writer(7400).header();
    Bytes rec;
    // The record is put together by hand because it has to end right after the type code: 12 bytes
    // of fields, the name length, "A" and the code make 15 bytes.
    put(rec, std::uint32_t{0});  // end offset, set below
    put(rec, std::uint32_t{1});
    put(rec, std::uint32_t{1});
    rec.push_back(1);
    rec.push_back('A');
    rec.push_back(static_cast<std::uint8_t>(code));
    // The end offset counts from the start of the file, so it can be set only once the header and
    // record sizes are known: 27 + 15 = 42.
    const auto end = static_cast<std::uint32_t>(b.size() + rec.size());
    std::memcpy(rec.data(), &end, 4);
    b.insert(b.end(), rec.begin(), rec.end());
    // Enough trailing bytes that the top-level list does not end before the record.
    Bytes tail(200, 0);
    Bytes file = b;
    file.insert(file.end(), tail.begin(), tail.end());
    // The payload reads into the zero tail, past the record's end: truncated either way.
    EXPECT_EQ(error_text(file), kTruncated) << code;
    EXPECT_EQ(error_text(b), kTruncated) << code;
  }
}

TEST(FbxTreeNodes, NullRecordsInsideChildrenAreSkipped) {
  Node n{"Top", {}, {leaf("A"), leaf("B")}};
  n.null_child_first = true;
  auto r = read(fbx_file({n}));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ((*r)[0].children.size(), 2u);
  EXPECT_EQ((*r)[0].children[0].name, "A");
  EXPECT_EQ((*r)[0].children[1].name, "B");
}

TEST(FbxTreeNodes, EndOfTheTopLevelList) {
  // Big enough that the records do not lie within the last 176 bytes.
  const std::vector<Node> nodes = {leaf("A", {p_i32(1), p_str(std::string(200, 'r'), 'R')}),
                                   leaf("B", {p_str(std::string(200, 'r'), 'R')})};
  Writer w(7400);
  Bytes no_null = w.header();
  // Written record by record because fbx_file would add the closing null record whose absence is
  // tested here.
  for (const auto& n : nodes) w.record(no_null, n);
  EXPECT_EQ(error_text(no_null), kTruncated);

  // The footer after the null record is never read, whatever it holds and however long it is.
  Bytes long_footer = no_null;
  w.null_record(long_footer);
  long_footer.insert(long_footer.end(), 500, 0xEE);
  auto r = read(long_footer);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->size(), 2u);

  // Once 176 bytes or fewer are left, only the null record is looked at.
  Bytes short_footer = no_null;
  w.null_record(short_footer);
  // The 13-byte null record and 16 bytes of footer leave 29 bytes, well inside the 176-byte limit.
  short_footer.insert(short_footer.end(), 16, 0xEE);
  EXPECT_TRUE(read(short_footer));
  Bytes bad_null = short_footer;
  // Offset 3 is the top byte of the null record's end offset, so the record is no longer all
  // zeros.
  bad_null[no_null.size() + 3] = 1;
  EXPECT_EQ(error_text(bad_null), kTruncated);
  // A record that starts within the last 176 bytes is taken for the closing null record.
  Bytes late = Writer(7400).header();
  Writer(7400).record(late, leaf("Late"));
  late.insert(late.end(), 100, 0);
  EXPECT_EQ(error_text(late), kTruncated);
}

TEST(FbxTreeNodes, RecordEndOutsideTheFile) {
  Bytes b = fbx_file({leaf("A", {p_i32(1)})});
  Bytes beyond = b;
  const std::uint32_t far = 0xFFFFFF;
  // Byte 27 is where the first record begins, and its first field is the end offset.
  std::memcpy(beyond.data() + 27, &far, 4);
  EXPECT_EQ(error_text(beyond), kTruncated);
  Bytes before = b;
  // Offset 28 is inside the file but before the end of the record's own fixed fields, so the
  // record would end before its name.
  const std::uint32_t back = 28;
  std::memcpy(before.data() + 27, &back, 4);
  EXPECT_EQ(error_text(before), kTruncated);
  // Properties running past the record's end.
  Bytes props_past = b;
  // 13 bytes of fields, 1 of name and only 2 of the int32 property's 5 bytes: the record claims to
  // end at 43 while its property runs to 46.
  const std::uint32_t short_end = 27 + 13 + 1 + 2;
  std::memcpy(props_past.data() + 27, &short_end, 4);
  EXPECT_EQ(error_text(props_past), kTruncated);
}

TEST(FbxTreeStrings, NamesAndTexts) {
  // Text stops at the first zero, and bytes that are not valid UTF-8 become U+FFFD. A sequence cut
  // short gives one replacement, an encoded surrogate gives one for each of its three bytes.
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"Mesh\0\x01Geometry"s, "Mesh"},
      {"Hips\0\x01Model"s, "Hips"},
      {"plain", "plain"},
      {"", ""},
      {"\0abc"s, ""},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {"\xED\xA0\x80x", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},
      {"\xED\x95\x9C\xEA\xB8\x80", "\xED\x95\x9C\xEA\xB8\x80"},
  };
  for (const auto& c : cases) {
    // The same result is expected from the function itself, from a node name and from a string
    // property. The empty case also shows that a record with an empty name still becomes a node.
    EXPECT_EQ(fbx_tree_string(c.bytes), c.text);
    auto r = read(fbx_file({leaf(c.bytes, {p_str(c.bytes)})}));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ((*r)[0].name, c.text);
    EXPECT_EQ((*r)[0].properties[0], FbxTreeValue(c.text));
  }
}

TEST(FbxTreeLimits, ForgedArrayCountInASmallFileIsRefusedBeforeInflating) {
  // 2 GiB of doubles claimed by a file of a few hundred bytes.
  Bytes tiny = deflate_bytes(Bytes(16, 0));
  EXPECT_EQ(error_text(fbx_file({leaf("A", {p_array_stream('d', 0x10000000, tiny)})})), kTooLarge);
}

TEST(FbxTreeLimits, InflatedTotalIsCappedAtAMultipleOfTheFileSize) {
  // Zeros deflate about a thousand to one: each array alone fits the allowance, together they do not.
  const std::vector<double> zeros(1 << 17, 0.0);  // 1 MiB each
  const Prop z = p_array('d', zeros, 1);
  const Bytes padding(20000, 'p');
  const Prop pad = p_str(std::string(padding.begin(), padding.end()), 'R');
  Bytes one = fbx_file({leaf("A", {pad, z})});
  // These two checks guard the setup: the allowance must lie between one array (1 MiB) and two (2
  // MiB). The files with two arrays are slightly longer than this one, so keep some distance from
  // 2 MiB when changing the padding.
  ASSERT_LT(one.size() * kFbxMaxInflateRatio, 2u * zeros.size() * 8);
  ASSERT_GT(one.size() * kFbxMaxInflateRatio, zeros.size() * 8);
  auto r = read(one);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)[0].properties[1], FbxTreeValue(zeros));
  // The second array is placed in another node here and in the same node below, so the total has
  // to be kept for the whole file.
  EXPECT_EQ(error_text(fbx_file({leaf("A", {pad, z}), leaf("B", {z})})), kTooLarge);
  EXPECT_EQ(error_text(fbx_file({leaf("A", {pad, z, z})})), kTooLarge);
}

TEST(FbxTreeLimits, AStreamFarShorterThanItsCountIsTruncated) {
  // The claimed size fits the allowance, but the stream gives only 16 bytes of it.
  const Prop pad = p_str(std::string(300000, 'p'), 'R');
  Bytes small = deflate_bytes(Bytes(16, 1));
  EXPECT_EQ(error_text(fbx_file({leaf("A", {pad, p_array_stream('d', 2000000, small)})})), kTruncated);
}

TEST(FbxTreeLimits, ManyPropertiesBeyondTheFirstReservation) {
  std::vector<Prop> props;
  for (int i = 0; i < 200; ++i) props.push_back(p_i32(i));
  auto r = read(fbx_file({leaf("A", props)}));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ((*r)[0].properties.size(), 200u);
  EXPECT_EQ((*r)[0].properties[199], FbxTreeValue(std::int32_t{199}));
  // A forged property count with no properties behind it: the zeros that follow are no type.
  Bytes b = fbx_file({leaf("A", {p_i32(1)})});
  const std::uint32_t count = 0xFFFFFFFF;
  // The property count is the second field of the record, 4 bytes after its start. The expected
  // error means the reader goes property by property and does not first reserve space for
  // 4,294,967,295 of them.
  std::memcpy(b.data() + 27 + 4, &count, 4);
  EXPECT_EQ(error_text(b), "알 수 없는 FBX 속성 형식이에요: '\\0'");
}

}  // namespace
}  // namespace plimo::fbx
