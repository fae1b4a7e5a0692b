// The editable FBX document against hand-built files: every byte of a record, the footer, the
// bad inputs and the arrays.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "plimo/core/recording/fbx/binary.hpp"

namespace {

using namespace plimo::core;
using Bytes = std::vector<std::uint8_t>;

// These texts are compared whole, so a change of wording in the reader or writer has to be made
// here too.
const std::string kNotBinary = "바이너리 FBX가 아니에요. ASCII FBX라면 바이너리로 다시 저장해 주세요";
const std::string kNotFbx = "FBX 파일이 아니에요";
const std::string kTooDeep = "노드가 너무 깊게 중첩돼 있어요";
const std::string kArrayLength = "배열 길이가 맞지 않아요";
const std::string kNarrowTooLarge = "FBX 7.4 파일은 4GB를 넘을 수 없어요";
const std::string kArrayTooLarge = "압축을 푼 배열이 파일 크기에 비해 너무 커요";

// Writes the low byte first: 7400 is 0x1CE8, so width 4 gives E8 1C 00 00. Bits above the width
// are dropped, and the width must not exceed 8.
void put(Bytes& b, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
void put(Bytes& b, const Bytes& s) { b.insert(b.end(), s.begin(), s.end()); }

// One stored property, as bytes.
Bytes prop_scalar(char code, std::uint64_t v, int width) {
  Bytes b{static_cast<std::uint8_t>(code)};
  put(b, v, width);
  return b;
}
// The length takes 4 bytes in both record widths; only the record header grows in wide files.
Bytes prop_blob(char code, std::string_view s) {
  Bytes b{static_cast<std::uint8_t>(code)};
  put(b, s.size(), 4);
  put(b, s);
  return b;
}
// The count is in elements and the last field is the stored byte size. Nothing ties the two
// together, so a test can state a count that does not match its data.
Bytes prop_array(char code, std::uint32_t count, std::uint32_t encoding, const Bytes& data) {
  Bytes b{static_cast<std::uint8_t>(code)};
  put(b, count, 4);
  put(b, encoding, 4);
  put(b, data.size(), 4);
  put(b, data);
  return b;
}

Bytes zlib(const Bytes& raw) {
  // compress2 reads len as the room available and sets it to the size used, hence the resize
  // afterwards.
  uLongf len = compressBound(raw.size());
  Bytes out(len);
  EXPECT_EQ(compress2(out.data(), &len, raw.data(), raw.size(), 6), Z_OK);
  out.resize(len);
  return out;
}

// A record as a test writes it by hand.
struct Rec {
  std::string name;
  // Already encoded, type code included, so a test can put in a property that is malformed.
  std::vector<Bytes> props;
  std::vector<Rec> children;
  // Matters only for a record without children, since emit closes a list of children with a null
  // record anyway.
  bool null_end = false;
};

// The layout is end offset, property count, property list length, one byte of name length, name,
// properties, children. The first three fields take 4 or 8 bytes, so the header is 13 or 25 bytes.
// End offsets count from the start of b, so b must already hold whatever comes before the record.
void emit(Bytes& b, const Rec& r, bool wide) {
  const int w = wide ? 8 : 4;
  const std::size_t start = b.size();
  // A placeholder: the end offset is known only after the children are written and is patched in
  // at the bottom.
  put(b, 0, w);
  put(b, r.props.size(), w);
  std::size_t len = 0;
  for (const Bytes& p : r.props) len += p.size();
  put(b, len, w);
  put(b, r.name.size(), 1);
  put(b, r.name);
  for (const Bytes& p : r.props) put(b, p);
  for (const Rec& c : r.children) emit(b, c, wide);
  // A null record is a header of zeros: 3 * 4 + 1 = 13 bytes, or 3 * 8 + 1 = 25 in wide files.
  if (!r.children.empty() || r.null_end) b.resize(b.size() + (wide ? 25 : 13), 0);
  const std::uint64_t end = b.size();
  for (int i = 0; i < w; ++i) b[start + i] = static_cast<std::uint8_t>(end >> (8 * i));
}

// The text takes 20 bytes and the marker 3, so the version sits at offset 23 and the first record
// at 27. Tests patch bytes by these offsets.
Bytes file_head(std::uint32_t version) {
  Bytes b;
  put(b, "Kaydara FBX Binary  ");
  put(b, Bytes{0x00, 0x1A, 0x00});
  put(b, version, 4);
  return b;
}

const Bytes kFooterMagic = {0xF8, 0x5A, 0x8C, 0x6A, 0xDE, 0xF5, 0xD9, 0x7E,
                            0xEC, 0xE9, 0x0C, 0xE3, 0x75, 0x8F, 0x29, 0x0B};

// The null record closes the top-level list; the footer follows it.
void file_tail(Bytes& b, std::uint32_t version, const Bytes& footer_id) {
  b.resize(b.size() + (version >= 7500 ? 25 : 13), 0);
  put(b, footer_id);
  b.resize(b.size() + 4, 0);
  // Pads to a multiple of 16 and adds at least one byte: 60 grows to 64, and an aligned 80 grows
  // to 96, not 80.
  b.resize(b.size() + 16 - b.size() % 16, 0);
  put(b, version, 4);
  b.resize(b.size() + 120, 0);
  put(b, kFooterMagic);
}

// Version 7500 is the first with wide records; file_tail applies the same limit to the closing
// null record.
Bytes file_of(std::uint32_t version, const std::vector<Rec>& recs, const Bytes& footer_id) {
  Bytes b = file_head(version);
  for (const Rec& r : recs) emit(b, r, version >= 7500);
  file_tail(b, version, footer_id);
  return b;
}

Bytes default_footer() { return Bytes(kFbxDefaultFooterId.begin(), kFbxDefaultFooterId.end()); }

// A file that reads returns "(read)", which matches none of the error texts, so an unexpected
// success shows up plainly in the failure message.
std::string read_error(const Bytes& b) {
  auto doc = fbx_read_file(b);
  return doc ? std::string("(read)") : doc.error();
}

// Uses EXPECT because ASSERT cannot return from a function with a result. After a failure the
// empty bytes make the caller's comparison fail as well.
Bytes write_ok(const FbxDoc& doc) {
  auto out = fbx_write_file(doc);
  EXPECT_TRUE(out) << out.error();
  return out ? *out : Bytes{};
}

// A file with every kind of property, a node with children, one with only a null record and one
// with neither.
std::vector<Rec> every_kind() {
  Bytes doubles;
  // Adds 0 to 63 to the bit pattern of 1.0, giving 64 neighbouring doubles that differ only in
  // their lowest bits.
  for (int i = 0; i < 64; ++i) put(doubles, 0x3FF0000000000000ull + static_cast<std::uint64_t>(i), 8);
  // Tests reach these properties by position: 5 and 6 are NaNs, 10 is the compressed array, 11 has
  // the unknown encoding and 12 the wrong length. A new property belongs at the end, and the
  // expected count of 13 must follow. The string lengths are given explicitly because the literals
  // contain zero bytes.
  Rec values{"Values",
             {prop_scalar('C', 2, 1), prop_scalar('C', 1, 1), prop_scalar('Y', 0xFFFE, 2),
              prop_scalar('I', 0x80000001u, 4), prop_scalar('L', 0x8000000000000002ull, 8),
              prop_scalar('F', 0x7FC00001u, 4), prop_scalar('D', 0xFFF8000000000003ull, 8),
              prop_blob('S', std::string("Hips\0\x01Model", 11)), prop_blob('R', std::string("\0\xFF\x01", 3)),
              prop_array('i', 3, 0, Bytes{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}), prop_array('d', 64, 1, zlib(doubles)),
              // Kept unchecked until asked for: an unknown encoding and a wrong length.
              prop_array('f', 9, 5, Bytes{1, 2, 3}), prop_array('b', 4, 0, Bytes{7})},
             {},
             false};
  Rec closed{"Closed", {prop_scalar('I', 7, 4)}, {}, true};
  Rec parent{"Parent", {}, {Rec{"Child", {prop_blob('S', "")}, {}, false}, closed}, false};
  return {Rec{"Empty", {}, {}, false}, values, parent};
}

TEST(FbxDocRead, RefusesWhatIsNotABinaryFbx) {
  Bytes short_file = file_head(7400);
  // Leaves 26 bytes: the marker is whole and the version lacks one byte. The file counts as cut
  // off, not as foreign, and the error names offset 23, where the version starts.
  short_file.pop_back();
  Bytes wrong_marker = file_head(7400);
  wrong_marker[21] = 0x1B;
  Bytes ascii, ascii_bom = {0xEF, 0xBB, 0xBF}, ascii_bare, random;
  put(ascii, "; FBX 7.4.0 project file\n; Copyright\n\nFBXHeaderExtension:  {\n}\n");
  put(ascii_bom, "\r\n; FBX 6.1.0 project file\n");
  put(ascii_bare, "FBXHeaderExtension:  {\n\tFBXHeaderVersion: 1003\n}\n");
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::uint32_t x = 12345;
  for (int i = 0; i < 4096; ++i) random.push_back(static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24));
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  };
  const Case cases[] = {
      {"ASCII FBX", ascii, kNotBinary},
      {"ASCII FBX with a byte order mark", ascii_bom, kNotBinary},
      {"ASCII FBX without the comment", ascii_bare, kNotBinary},
      {"a binary header cut before its version", short_file, "파일이 중간에 끊겼어요 (오프셋 23)"},
      {"a wrong marker", wrong_marker, kNotFbx},
      {"random bytes", random, kNotFbx},
      {"zeros", Bytes(1 << 20, 0), kNotFbx},
      {"nothing", Bytes{}, kNotFbx},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.bytes), c.error) << c.name;
}

// The end of the data closes the top-level list, so neither a null record nor a footer is needed.
// The footer id then takes its default value.
TEST(FbxDocRead, HeaderAloneIsAnEmptyDocument) {
  const Bytes b = file_head(7400);
  ASSERT_EQ(b.size(), 27u);
  auto doc = fbx_read_file(b);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->version, 7400u);
  EXPECT_TRUE(doc->nodes.empty());
  EXPECT_EQ(doc->footer_id, kFbxDefaultFooterId);
  EXPECT_EQ(doc->read_size, 27u);
}

TEST(FbxDocRead, VersionsAndRecordWidths) {
  struct Case {
    std::uint32_t version;
    const char* error;  // null: read, with null records of the version's width
  };
  const Case cases[] = {
      {6100, "FBX 6100 형식은 읽을 수 없어요. FBX 2011(7.0) 이상으로 다시 저장해 주세요"},
      {6999, "FBX 6999 형식은 읽을 수 없어요. FBX 2011(7.0) 이상으로 다시 저장해 주세요"},
      {7000, nullptr},
      {7499, nullptr},
      {7500, nullptr},
      {8000, nullptr},
  };
  // Differs from the default id, so the byte comparison also shows that the id of the file is
  // carried over.
  const Bytes footer(16, 0x5A);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    const Bytes b = file_of(c.version, every_kind(), footer);
    auto doc = fbx_read_file(b);
    if (c.error) {
      ASSERT_FALSE(doc);
      EXPECT_EQ(doc.error(), c.error);
      continue;
    }
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->nodes.size(), 3u);
    EXPECT_EQ(write_ok(*doc), b);
    // The other width does not read as this one.
    const std::uint32_t other = c.version >= 7500 ? 7400 : 7500;
    Bytes swapped = b;
    // Rewrites just the version at offset 23. Read as wide, the narrow record "Empty" at 27 still
    // ends at 45, but its 25-byte header would already reach 52.
    for (int i = 0; i < 4; ++i) swapped[23 + i] = static_cast<std::uint8_t>(other >> (8 * i));
    auto wrong = fbx_read_file(swapped);
    EXPECT_FALSE(wrong);
  }
}

TEST(FbxDocRead, KeepsEveryPropertyAsStoredAndWritesTheSameBytes) {
  const Bytes footer = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (std::uint32_t version : {7400u, 7500u}) {
    SCOPED_TRACE(version);
    const Bytes b = file_of(version, every_kind(), footer);
    auto doc = fbx_read_file(b);
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(Bytes(doc->footer_id.begin(), doc->footer_id.end()), footer);
    ASSERT_EQ(doc->nodes.size(), 3u);
    const FbxDocNode& empty = doc->nodes[0];
    // No children and no null record, which the document keeps apart from an empty list that was
    // closed, as in "Closed" below.
    EXPECT_TRUE(empty.properties.empty() && empty.children.empty() && !empty.end_record);
    const auto& p = doc->nodes[1].properties;
    ASSERT_EQ(p.size(), 13u);
    // The byte is kept as 2 instead of being turned into 1, otherwise the file could not be
    // written back unchanged.
    EXPECT_EQ(std::get<FbxBool>(p[0]).byte, 2);
    EXPECT_EQ(std::get<FbxBool>(p[1]).byte, 1);
    EXPECT_EQ(std::get<std::int16_t>(p[2]), -2);
    EXPECT_EQ(std::get<std::int32_t>(p[3]), std::numeric_limits<std::int32_t>::min() + 1);
    EXPECT_EQ(std::get<std::int64_t>(p[4]), std::numeric_limits<std::int64_t>::min() + 2);
    // Both values are NaN and would fail any equality check, so only the type is tested here;
    // their bits are compared in FloatsKeepTheirBits.
    EXPECT_TRUE(std::holds_alternative<float>(p[5]));
    EXPECT_TRUE(std::holds_alternative<double>(p[6]));
    EXPECT_EQ(std::get<FbxString>(p[7]).bytes, std::string("Hips\0\x01Model", 11));
    EXPECT_EQ(std::get<FbxBytes>(p[8]).bytes, (Bytes{0, 0xFF, 1}));
    const auto& zipped = std::get<FbxArray>(p[10]);
    EXPECT_EQ(zipped.type_code, 'd');
    EXPECT_EQ(zipped.count, 64u);
    EXPECT_EQ(zipped.encoding, 1u);
    EXPECT_EQ(std::get<FbxArray>(p[11]).encoding, 5u);
    EXPECT_EQ(fbx_value_code(p[12]), 'b');
    const FbxDocNode& parent = doc->nodes[2];
    ASSERT_EQ(parent.children.size(), 2u);
    // True because emit closes a list of children with a null record, although null_end is false
    // for this record.
    EXPECT_TRUE(parent.end_record);
    EXPECT_FALSE(parent.children[0].end_record);
    EXPECT_TRUE(parent.children[1].end_record);
    EXPECT_TRUE(parent.children[1].children.empty());
    EXPECT_EQ(write_ok(*doc), b);
  }
}

TEST(FbxDocRead, FloatsKeepTheirBits) {
  const Bytes b = file_of(7400, every_kind(), default_footer());
  auto doc = fbx_read_file(b);
  ASSERT_TRUE(doc) << doc.error();
  const auto& p = doc->nodes[1].properties;
  std::uint32_t f;
  std::uint64_t d;
  // Copying the bytes shows the NaN payloads, 1 and 3. A conversion to another type on the way
  // could change them.
  std::memcpy(&f, &std::get<float>(p[5]), 4);
  std::memcpy(&d, &std::get<double>(p[6]), 8);
  EXPECT_EQ(f, 0x7FC00001u);
  EXPECT_EQ(d, 0xFFF8000000000003ull);
}

// Starts from well-formed bytes and breaks one thing per case, so the expected offset shows where
// the reader notices. Boundary errors name the start of the record, while truncation errors name
// the place where bytes ran out.
TEST(FbxDocRead, MalformedRecords) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::string error;
  };
  std::vector<Case> cases;
  const std::size_t start = 27;  // the first record
  {
    // The property list is one byte longer than its contents.
    Bytes b = file_of(7400, {Rec{"A", {prop_scalar('I', 1, 4)}, {Rec{"B", {}, {}, false}}, false}}, default_footer());
    // Offset 8 in a narrow header is the property list length, after the end offset and the count.
    // It becomes 6 while the one property takes 5 bytes.
    b[start + 8] += 1;
    cases.push_back({"list length", b, "노드 경계가 맞지 않아요 (오프셋 27)"});
  }
  {
    Bytes b = file_of(7400, {Rec{"A", {}, {}, false}}, default_footer());
    const std::uint32_t past = static_cast<std::uint32_t>(b.size() + 1);
    std::memcpy(&b[start], &past, 4);
    cases.push_back({"end past the file", b, "노드 경계가 맞지 않아요 (오프셋 27)"});
  }
  {
    // The end offset becomes 27, not 0, so this nameless record differs from a null record and
    // must be refused.
    Bytes b = file_of(7400, {Rec{"", {}, {}, false}}, default_footer());
    const std::uint32_t at_start = start;
    std::memcpy(&b[start], &at_start, 4);
    cases.push_back({"end at the start", b, "노드 경계가 맞지 않아요 (오프셋 27)"});
  }
  {
    // The parent ends inside its child.
    Bytes b = file_of(7400, {Rec{"A", {}, {Rec{"B", {prop_scalar('I', 1, 4)}, {}, false}}, false}}, default_footer());
    // Skips the header and name of A and of B, then 2 of the 5 bytes of B's property: 27 + 28 + 2
    // = 57. The error names the parent at 27, not the child at 41.
    const std::uint32_t inside = start + 13 + 1 + 13 + 1 + 2;
    std::memcpy(&b[start], &inside, 4);
    cases.push_back({"child past its parent", b, "노드 경계가 맞지 않아요 (오프셋 27)"});
  }
  {
    // The last record claims one property more than its list holds: the reader runs off the file.
    Bytes b = file_head(7400);
    emit(b, Rec{"A", {prop_blob('S', "xyz")}, {}, false}, false);
    // Raises the property count from 1 to 2. The string reads normally and the next type code is
    // looked for at the very end of the file.
    b[start + 4] = 2;
    cases.push_back({"payload past the file", b, "파일이 중간에 끊겼어요 (오프셋 " + std::to_string(b.size()) + ")"});
    Bytes s = file_head(7400);
    // E8 03 00 00 is a length of 1000 with a single byte behind it. The offset in the error is
    // where the string's contents start, one before the end.
    emit(s, Rec{"A", {Bytes{'S', 0xE8, 0x03, 0, 0, 'x'}}, {}, false}, false);
    cases.push_back(
        {"string past the file", s, "파일이 중간에 끊겼어요 (오프셋 " + std::to_string(s.size() - 1) + ")"});
  }
  {
    // A nested record whose header is cut off after its end offset.
    Bytes b = file_head(7400);
    emit(b, Rec{"A", {}, {}, false}, false);
    // A takes 14 bytes, so the nested header starts at 41. Its end offset uses 4 of these 6 bytes,
    // and the property count finds 2 left at offset 45.
    put(b, Bytes{1, 2, 3, 4, 5, 6});
    const std::uint32_t end = static_cast<std::uint32_t>(b.size());
    std::memcpy(&b[start], &end, 4);
    cases.push_back({"nested header", b, "파일이 중간에 끊겼어요 (오프셋 " + std::to_string(start + 14 + 4) + ")"});
  }
  cases.push_back({"unknown code Z", file_of(7400, {Rec{"A", {Bytes{'Z', 0}}, {}, false}}, default_footer()),
                   "알 수 없는 속성 형식 'Z'"});
  // The byte is shown as the character with that code, U+00E9, so the message remains valid UTF-8.
  cases.push_back({"unknown code 0xE9", file_of(7400, {Rec{"A", {Bytes{0xE9}}, {}, false}}, default_footer()),
                   "알 수 없는 속성 형식 'é'"});
  for (const Case& c : cases) EXPECT_EQ(read_error(c.bytes), c.error) << c.what;
}

// Builds from the innermost record outwards, so the lone null record ends up at the bottom.
Rec chain(int levels, bool lone_null_at_bottom) {
  Rec r{"N", {}, {}, lone_null_at_bottom};
  for (int i = 1; i < levels; ++i) r = Rec{"N", {}, {r}, false};
  return r;
}

TEST(FbxDocRead, NestingDepth) {
  struct Case {
    int levels;
    bool lone_null;
    bool ok;
  };
  // The outermost record has depth 0 and depth 64 is the last allowed, so 65 levels pass and 66
  // fail. A lone null record is read one level deeper than its owner: under 65 levels it would be
  // at depth 65, under 64 it just fits.
  const Case cases[] = {{65, false, true}, {66, false, false}, {65, true, false}, {64, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levels);
    const Bytes b = file_of(7400, {chain(c.levels, c.lone_null)}, default_footer());
    auto doc = fbx_read_file(b);
    if (!c.ok) {
      EXPECT_EQ(read_error(b), kTooDeep);
      continue;
    }
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(write_ok(*doc), b);
  }
}

TEST(FbxDocRead, TopLevelListWithoutNullRecordOrFooter) {
  Bytes b = file_head(7400);
  emit(b, Rec{"A", {prop_scalar('I', 5, 4)}, {}, false}, false);
  b.resize(b.size() + 12, 0);  // less than a record header
  auto doc = fbx_read_file(b);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->nodes.size(), 1u);
  EXPECT_EQ(doc->footer_id, kFbxDefaultFooterId);

  // A null record with fewer than 16 bytes after it.
  Bytes c = file_head(7500);
  // A wide null record and 15 more bytes, one short of a footer id, so the default is used instead
  // of an error.
  c.resize(c.size() + 25 + 15, 0x00);
  auto doc2 = fbx_read_file(c);
  ASSERT_TRUE(doc2) << doc2.error();
  EXPECT_TRUE(doc2->nodes.empty());
  EXPECT_EQ(doc2->footer_id, kFbxDefaultFooterId);
}

TEST(FbxDocRead, ChildrenWithoutNullRecordGetOneWhenWritten) {
  // A parent whose nested list simply ends at its end offset.
  Bytes b = file_head(7400);
  emit(b, Rec{"P", {}, {Rec{"C", {prop_scalar('I', 1, 4)}, {}, false}}, false}, false);
  // Cuts off the null record that emit wrote after C. P's end offset at 27 must then be patched,
  // or it would point 13 bytes too far.
  b.resize(b.size() - 13);
  const std::uint32_t end = static_cast<std::uint32_t>(b.size());
  std::memcpy(&b[27], &end, 4);
  file_tail(b, 7400, default_footer());
  auto doc = fbx_read_file(b);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_FALSE(doc->nodes[0].end_record);
  ASSERT_EQ(doc->nodes[0].children.size(), 1u);
  // This input does not come back byte for byte: the writer closes a list of children even when
  // end_record is false.
  EXPECT_EQ(write_ok(*doc),
            file_of(7400, {Rec{"P", {}, {Rec{"C", {prop_scalar('I', 1, 4)}, {}, false}}, false}}, default_footer()));
}

TEST(FbxDocRead, NamesAreDecodedAsUtf8WithReplacements) {
  // The literals are split because a B directly after \xFF would be read as another hex digit. FF
  // is never valid in UTF-8 and C3 lacks its second byte, so each becomes U+FFFD; the second name
  // is valid and stays as it is.
  const Bytes b = file_of(7400,
                          {Rec{"A\xFF"
                               "B\xC3",
                               {},
                               {},
                               false},
                           Rec{"\xEB\x85\xB8\xEB\x93\x9C", {}, {}, false}},
                          default_footer());
  auto doc = fbx_read_file(b);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->nodes[0].name,
            "A\xEF\xBF\xBD"
            "B\xEF\xBF\xBD");
  EXPECT_EQ(doc->nodes[1].name, "노드");
}

TEST(FbxDocRead, SharedFileIsNotCopied) {
  auto file = std::make_shared<const Bytes>(file_of(7500, every_kind(), default_footer()));
  // A separate copy to compare with, since the shared bytes are released by the test at the end.
  const Bytes copy = *file;
  auto shared = fbx_read_file(file);
  auto own = fbx_read_file(copy);
  ASSERT_TRUE(shared) << shared.error();
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(write_ok(*shared), write_ok(*own));  // nodes hold NaNs, which never compare equal
  const FbxArray& a = std::get<FbxArray>(shared->nodes[1].properties[10]);
  // The array's bytes lie inside the file's own buffer, so reading did not duplicate them.
  EXPECT_GE(a.data.data(), file->data());
  EXPECT_LE(a.data.data() + a.data.size(), file->data() + file->size());
  // The document keeps the bytes it shares.
  file.reset();
  EXPECT_EQ(write_ok(*shared), copy);
}

// There are three outcomes: a node, success without a value for a null record, or an error. In the
// first two the position moves past what was read, 13 or 25 bytes for the null record.
TEST(FbxDocRead, OneRecordAtATime) {
  for (bool wide : {false, true}) {
    Bytes b;
    emit(b, Rec{"A", {prop_scalar('I', 3, 4)}, {Rec{"B", {}, {}, false}}, false}, wide);
    const std::size_t first = b.size();
    b.resize(b.size() + (wide ? 25 : 13), 0);
    // The buffer holds no file header, so the record's end offsets count from 0, which matches the
    // starting position.
    FbxDocReader reader{b, 0, wide, nullptr};
    auto node = fbx_read_node(reader, 0);
    ASSERT_TRUE(node) << node.error();
    ASSERT_TRUE(node->has_value());
    EXPECT_EQ((*node)->name, "A");
    EXPECT_EQ((*node)->children.size(), 1u);
    EXPECT_EQ(reader.pos, first);
    auto end = fbx_read_node(reader, 0);
    ASSERT_TRUE(end) << end.error();
    EXPECT_FALSE(end->has_value());
    EXPECT_EQ(reader.pos, b.size());
    FbxDocReader deep{b, 0, wide, nullptr};
    // Depth 65 is refused before anything is read, so the position stays at 0.
    auto too_deep = fbx_read_node(deep, 65);
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error(), kTooDeep);
    EXPECT_EQ(deep.pos, 0u);
  }
}

TEST(FbxDocWrite, EmptyDocumentLayout) {
  for (std::uint32_t version : {7400u, 7500u}) {
    FbxDoc doc;
    doc.version = version;
    const Bytes out = write_ok(doc);
    Bytes want = file_head(version);
    file_tail(want, version, default_footer());
    EXPECT_EQ(out, want);
    // Narrow: 27 + 13 + 16 + 4 = 60, padded to 64, then 4 + 120 + 16 make 204. Wide: 72 is padded
    // to 80 and the total is 220.
    EXPECT_EQ(out.size(), version == 7400 ? 204u : 220u);
  }
}

TEST(FbxDocWrite, FooterPaddingIsSixteenWhenAligned) {
  FbxDoc doc;
  doc.nodes.push_back(FbxDocNode{"Seven77", {}, {}, false});  // 27 + 20 + 13 + 16 + 4 = 80
  const Bytes out = write_ok(doc);
  ASSERT_EQ(out.size(), 80u + 16 + 4 + 120 + 16);
  EXPECT_EQ(Bytes(out.begin() + 80, out.begin() + 96), Bytes(16, 0));
  // The version follows the padding directly, so its low byte, 0xE8, is at offset 96.
  EXPECT_EQ(out[96], 7400 & 0xFF);
}

TEST(FbxDocWrite, NullRecordsAndRefusals) {
  struct Case {
    const char* what;
    FbxDocNode node;
    std::string error;  // empty: written as the hand-built record
    Rec rec;
  };
  FbxDocNode deep{"N", {}, {}, false};
  // Wraps the first node 65 times, which makes 66 levels, one more than the writer accepts. The
  // limit equals the reader's, so a document that can be written does not fail on depth when read
  // back.
  for (int i = 0; i < 65; ++i) deep = FbxDocNode{"N", {}, {deep}, false};
  std::vector<Case> cases = {
      {"children", FbxDocNode{"P", {}, {FbxDocNode{"C", {}, {}, false}}, false}, "",
       Rec{"P", {}, {Rec{"C", {}, {}, false}}, false}},
      {"closed", FbxDocNode{"P", {std::int32_t{1}}, {}, true}, "", Rec{"P", {prop_scalar('I', 1, 4)}, {}, true}},
      {"open", FbxDocNode{"P", {FbxBool{9}}, {}, false}, "", Rec{"P", {prop_scalar('C', 9, 1)}, {}, false}},
      {"name of 255", FbxDocNode{std::string(255, 'n'), {}, {}, false}, "", Rec{std::string(255, 'n'), {}, {}, false}},
      {"name of 256", FbxDocNode{std::string(256, 'n'), {}, {}, false}, "노드 이름이 너무 길어요", {}},
      {"too deep", deep, kTooDeep, {}},
  };
  // Runs both widths because the header and the null record change size with them. The longest
  // name is 255 bytes either way, as its length is stored in one byte.
  for (const Case& c : cases) {
    for (bool wide : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (wide ? " wide" : " narrow"));
      Bytes out = file_head(7400);
      auto done = fbx_write_node(out, c.node, wide);
      if (!c.error.empty()) {
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), c.error);
        // A refused node leaves the output as it was, with just the 27 bytes of the header and no
        // partial record.
        EXPECT_EQ(out.size(), 27u);
        continue;
      }
      ASSERT_TRUE(done) << done.error();
      Bytes want = file_head(7400);
      emit(want, c.rec, wide);
      EXPECT_EQ(out, want);
    }
  }
}

TEST(FbxDocWrite, NarrowRecordsEndBelowFourGiB) {
  const FbxDocNode node{"A", {std::int64_t{1}}, {}, false};  // 13 + 1 + 9 = 23 bytes
  struct Case {
    std::uint64_t end;
    bool wide;
    bool ok;
  };
  // The limit is what a 4-byte end offset can hold: a record may end at 0xFFFFFFFF but not one
  // byte later. Wide records have 8 bytes for it.
  const Case cases[] = {{0xFFFFFFFFull, false, true},
                        {0x100000000ull, false, false},
                        {0x100000000ull, true, true},
                        {0x123456789ull, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    Bytes out;
    // The last argument is the offset at which the record is taken to start, so no 4 GB buffer is
    // needed. A wide header is 12 bytes longer, three fields of 4 more bytes, which makes the
    // record 35 bytes instead of 23.
    auto done = detail::fbx_write_node_at(out, node, c.wide, c.end - 23 - (c.wide ? 12 : 0));
    if (!c.ok) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), kNarrowTooLarge);
      continue;
    }
    ASSERT_TRUE(done) << done.error();
    std::uint64_t end = 0;
    for (int i = 0; i < (c.wide ? 8 : 4); ++i) end |= std::uint64_t{out[i]} << (8 * i);
    EXPECT_EQ(end, c.end);
  }
}

TEST(FbxDocArray, EncodeKeepsSmallDataRaw) {
  // 128 bytes is the largest size kept raw and 129 the smallest that is compressed. Size 0 shows
  // that an empty array also survives the round trip.
  for (std::size_t size : {0u, 128u, 129u, 4000u}) {
    SCOPED_TRACE(size);
    Bytes raw(size);
    for (std::size_t i = 0; i < size; ++i) raw[i] = static_cast<std::uint8_t>(i * 7);
    const FbxArray a = fbx_array_encode('c', static_cast<std::uint32_t>(size), raw);
    EXPECT_EQ(a.type_code, 'c');
    EXPECT_EQ(a.count, size);
    if (size <= 128) {
      EXPECT_EQ(a.encoding, 0u);
      EXPECT_EQ(a.data, raw);
    } else {
      EXPECT_EQ(a.encoding, 1u);
      ASSERT_GE(a.data.size(), 2u);
      // The first two bytes are the zlib header: 0x78 means deflate with a 32 KB window, and the
      // second byte records the level class.
      EXPECT_EQ(a.data.bytes()[0], 0x78);
      EXPECT_EQ(a.data.bytes()[1], 0x01);  // the fastest level
    }
    auto budget = FbxInflateBudget::unlimited();
    auto back = fbx_array_bytes(a, budget);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(Bytes(back->bytes().begin(), back->bytes().end()), raw);
  }
}

TEST(FbxDocArray, DecodeErrors) {
  // 24 bytes are exactly three 8-byte elements. A count of 2 asks for 16 and a count of 4 for 32,
  // so both raw cases miss.
  Bytes eight(8 * 3);
  for (std::size_t i = 0; i < eight.size(); ++i) eight[i] = static_cast<std::uint8_t>(i);
  Bytes plus_one = eight;
  plus_one.push_back(0);
  Bytes minus_one(eight.begin(), eight.end() - 1);
  Bytes cut = zlib(eight);
  // The last 4 bytes of a zlib stream are its checksum, so dropping 6 also removes the end of the
  // compressed data.
  cut.resize(cut.size() - 6);
  struct Case {
    const char* what;
    FbxArray array;
    std::string error;
  };
  const Case cases[] = {
      {"unknown type", FbxArray{'x', 3, 0, eight}, "알 수 없는 배열 형식이에요"},
      {"raw too long", FbxArray{'d', 2, 0, eight}, kArrayLength},
      {"raw too short", FbxArray{'l', 4, 0, eight}, kArrayLength},
      {"inflates one more", FbxArray{'d', 3, 1, zlib(plus_one)}, kArrayLength},
      {"inflates one less", FbxArray{'d', 3, 1, zlib(minus_one)}, kArrayLength},
      {"not zlib", FbxArray{'d', 3, 1, eight}, "압축된 배열을 풀지 못했어요: 압축된 데이터가 손상됐어요"},
      {"stream cut off", FbxArray{'d', 3, 1, cut}, "압축된 배열을 풀지 못했어요: 압축된 데이터가 중간에 끊겼어요"},
      {"encoding 2", FbxArray{'d', 3, 2, eight}, "알 수 없는 배열 인코딩 2"},
      {"encoding 4294967295", FbxArray{'d', 3, 0xFFFFFFFF, eight}, "알 수 없는 배열 인코딩 4294967295"},
  };
  for (const Case& c : cases) {
    auto budget = FbxInflateBudget::unlimited();
    auto r = fbx_array_bytes(c.array, budget);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    // The conversion to doubles has to pass on the same error text instead of wording its own.
    auto f = fbx_array_as_f64(c.array, budget);
    ASSERT_FALSE(f) << c.what;
    EXPECT_EQ(f.error(), c.error) << c.what;
  }
}

TEST(FbxDocArray, ForgedCountAsksForNothingTheStreamCannotGive) {
  // 1 KB of stream claiming 2^32 - 1 doubles (32 GiB): refused by its real length, not by a
  // reservation of the claimed one.
  Bytes noise(1200);
  std::uint32_t x = 12345;
  for (auto& b : noise) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  // Noise hardly compresses, so the stream stays close to 1200 bytes.
  const Bytes stream = zlib(noise);
  ASSERT_LT(stream.size(), 1300u);
  // Encoding 0 is refused by comparing the stored size with the claim, encoding 1 by what the
  // stream really inflates to.
  for (std::uint32_t encoding : {0u, 1u}) {
    auto budget = FbxInflateBudget::unlimited();
    auto r = fbx_array_bytes(FbxArray{'d', 0xFFFFFFFF, encoding, stream}, budget);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kArrayLength);
  }
  // A stream that really is huge stops one byte past the claim.
  const Bytes zeros = zlib(Bytes(1 << 20, 0));
  auto budget = FbxInflateBudget::unlimited();
  // The stream holds 1048576 bytes against a claim of 1000, and the result is a length error, not
  // a budget one.
  auto r = fbx_array_bytes(FbxArray{'b', 1000, 1, zeros}, budget);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kArrayLength);
}

TEST(FbxDocArray, InflatedTotalOfOneFileIsCapped) {
  // A file of 1000 bytes may inflate 64000 bytes in all.
  const FbxArray big{'b', 60000, 1, zlib(Bytes(60000, 0))};
  const FbxArray small{'b', 4000, 1, zlib(Bytes(4000, 1))};
  const FbxArray over{'b', 4001, 1, zlib(Bytes(4001, 1))};
  const FbxArray raw{'b', 100, 0, Bytes(100, 2)};
  // The allowance is 64 times the file size. The big array takes 60000 of 64000 and leaves 4000,
  // which the small one uses up exactly.
  auto budget = FbxInflateBudget::for_file_size(1000);
  EXPECT_EQ(budget.left(), 64000u);
  ASSERT_TRUE(fbx_array_bytes(big, budget));
  EXPECT_EQ(budget.left(), 4000u);
  {
    // Tried on a copy so the original budget stays at 4000 for the next steps. The refused array
    // takes nothing from the copy either.
    auto copy = budget;
    auto r = fbx_array_bytes(over, copy);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kArrayTooLarge);
    EXPECT_EQ(copy.left(), 4000u);
  }
  ASSERT_TRUE(fbx_array_bytes(raw, budget));  // raw arrays are not inflated
  ASSERT_TRUE(fbx_array_bytes(small, budget));
  EXPECT_EQ(budget.left(), 0u);
  // With nothing left, even a single inflated byte is refused.
  auto r = fbx_array_bytes(FbxArray{'b', 1, 1, zlib(Bytes(1, 0))}, budget);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kArrayTooLarge);

  // A read document carries its file's size; a built one is not limited.
  const Bytes file =
      file_of(7400, {Rec{"A", {prop_array('b', 60000, 1, zlib(Bytes(60000, 0)))}, {}, false}}, default_footer());
  // Inflating 60000 bytes would need a file of at least 938 bytes, and zeros compress so well that
  // this one is far smaller. Reading still succeeds; the limit applies when the array is decoded.
  auto doc = fbx_read_file(file);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->read_size, file.size());
  auto doc_budget = FbxInflateBudget::for_doc(*doc);
  auto arr = fbx_array_bytes(std::get<FbxArray>(doc->nodes[0].properties[0]), doc_budget);
  ASSERT_FALSE(arr);
  EXPECT_EQ(arr.error(), kArrayTooLarge);
  FbxDoc built = *doc;
  // A read size of 0 marks a document that did not come from a file, and for_doc then sets no
  // limit that would stop this array.
  built.read_size = 0;
  auto built_budget = FbxInflateBudget::for_doc(built);
  EXPECT_TRUE(fbx_array_bytes(std::get<FbxArray>(built.nodes[0].properties[0]), built_budget));
}

TEST(FbxDocArray, AsF64WidensEveryType) {
  Bytes d, f, i, l;
  put(d, 0xC004000000000000ull, 8);  // -2.5
  put(f, 0x3FC00000u, 4);            // 1.5
  put(i, 0xFFFFFFFEu, 4);            // -2
  put(l, 0xFFFFFFFFFFFFFFFDull, 8);  // -3
  struct Case {
    FbxArray array;
    std::vector<double> want;
  };
  const Case cases[] = {
      {FbxArray{'d', 1, 0, d}, {-2.5}},
      {FbxArray{'f', 1, 0, f}, {1.5}},
      {FbxArray{'i', 1, 0, i}, {-2.0}},
      {FbxArray{'l', 1, 0, l}, {-3.0}},
      {FbxArray{'b', 3, 0, Bytes{0, 2, 255}}, {0.0, 2.0, 255.0}},
      {FbxArray{'c', 2, 1, zlib(Bytes{1, 200})}, {1.0, 200.0}},
      {FbxArray{'i', 0, 0, {}}, {}},
  };
  for (const Case& c : cases) {
    auto budget = FbxInflateBudget::unlimited();
    auto r = fbx_array_as_f64(c.array, budget);
    ASSERT_TRUE(r) << r.error();
    // Exact comparison works because these values have exact binary forms, in float as well as in
    // double.
    EXPECT_EQ(*r, c.want) << c.array.type_code;
  }
}

}  // namespace
