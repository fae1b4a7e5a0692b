// The embedded frontend against its ui/dist files: Debian's brotli reads every entry back to the
// file, every served body is the file, and requests outside the table get 404.
#include "plimo/app/window/assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "plimo/app/window/identity.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::app::window {
namespace {

namespace fs = std::filesystem;
using testsupport::slurp;

// The tests read the source tree at run time, so ui/dist must still hold the same files that were
// embedded when the program was built.
const fs::path kDist = fs::path(PLIMO_SOURCE_DIR) / "ui" / "dist";

// Builds the paths in the table's own form, a leading slash and forward slashes, so
// ui/dist/assets/x.js becomes "/assets/x.js". Folders are left out, since only regular files can
// be entries.
std::set<std::string> dist_paths() {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(kDist)) {
    if (e.is_regular_file()) out.insert("/" + fs::relative(e.path(), kDist).generic_string());
  }
  return out;
}

class Assets : public testsupport::TempDirTest {};

TEST_F(Assets, EveryEntryDecompressesWithDebiansBrotliToItsDistFile) {
  const EmbeddedAssets& table = EmbeddedAssets::builtin();
  std::set<std::string> paths;
  for (const AssetEntry& e : table.entries()) paths.insert(std::string(e.path));
  // Comparing whole sets catches both a file that was not embedded and an entry whose file is
  // gone.
  EXPECT_EQ(paths, dist_paths());
  EXPECT_NE(table.find("/index.html"), nullptr);
  for (const AssetEntry& e : table.entries()) {
    SCOPED_TRACE(std::string(e.path));
    // Each turn writes to the same name, so brotli has to finish with one entry before the next is
    // written.
    const fs::path packed =
        write("entry.br", std::string_view(reinterpret_cast<const char*>(e.compressed.data()), e.compressed.size()));
    auto r = testsupport::run_program({"brotli", "-d", "-c", packed.string()}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    // The leading slash must go: joining kDist with an absolute path would drop kDist and read
    // "/index.html" from the root of the disk.
    const std::string file = slurp(kDist / std::string(e.path).substr(1));
    EXPECT_EQ(r.out, file);
    EXPECT_EQ(e.size, file.size());
  }
}

TEST_F(Assets, ServedBodiesAreTheFilesWithTypeAndPolicy) {
  const EmbeddedAssets& table = EmbeddedAssets::builtin();
  for (const AssetEntry& e : table.entries()) {
    SCOPED_TRACE(std::string(e.path));
    const platform::SchemeReply r = serve_asset(table, "plimo://app" + std::string(e.path));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, slurp(kDist / std::string(e.path).substr(1)));
    EXPECT_EQ(r.content_type, content_type_for(e.path));
    bool csp = false;
    // The flag stays true once one header has both the right name and the right value, so the
    // order of headers does not matter.
    for (const auto& [k, v] : r.headers) csp = csp || (k == "Content-Security-Policy" && v == kContentSecurityPolicy);
    EXPECT_TRUE(csp);
  }
  // The loop compares content_type_for with itself through the reply, so these literals are what
  // pins the actual types.
  EXPECT_EQ(content_type_for("/index.html"), "text/html");
  EXPECT_EQ(content_type_for("/assets/index.js"), "text/javascript");
  EXPECT_EQ(content_type_for("/assets/a.woff2"), "font/woff2");
}

TEST_F(Assets, PathsOutsideTheTableAreNotFound) {
  const EmbeddedAssets& table = EmbeddedAssets::builtin();
  // Several of these would reach a real entry if the address were tidied first:
  // "/assets/../index.html" by folding dots, "index%2ehtml" by decoding %2e to a dot,
  // "index.html?x=1" by cutting the query. The lookup must therefore be exact, with no default
  // page for "/" and no other scheme, host or letter case.
  for (const char* uri : {"plimo://app/../index.html",
                          "plimo://app/assets/../index.html",
                          "plimo://app/assets/%2e%2e/index.html",
                          "plimo://app/%2e%2e/index.html",
                          "plimo://app/index%2ehtml",
                          "plimo://app/index.html?x=1",
                          "plimo://app/index.html?",
                          "plimo://app/index.html#top",
                          "plimo://app/nope.js",
                          "plimo://app/",
                          "plimo://app",
                          "plimo://app//index.html",
                          "plimo://app/./index.html",
                          "plimo://other/index.html",
                          "plimo://app.evil/index.html",
                          "http://app/index.html",
                          "file:///etc/passwd",
                          "",
                          "plimo://app/assets/..\\index.html",
                          "plimo://app/ASSETS/index.js"}) {
    SCOPED_TRACE(uri);
    const platform::SchemeReply r = serve_asset(table, uri);
    EXPECT_EQ(r.status, 404);
  }
}

// A damaged table leaves out what it cannot place and never reads past its bytes.
TEST_F(Assets, MalformedIndexesAndDataAreRefused) {
  // Appends four bytes, lowest first: 1000 is 0x3E8 and becomes E8 03 00 00.
  auto le = [](std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  // The length is given because the second byte is zero, and a plain C string would end there
  // after one byte.
  const std::string blob("\x8f\x00\x80hi\x03", 6);  // brotli of "hi"
  // Builds an index with one record: 4 bytes of magic, 4 of count, five numbers of 4 bytes, then
  // the text "/a", 30 bytes in all. The last number, 2, is the unpacked length of "hi". Only the
  // arguments vary, so a case can damage one field at a time.
  auto table_of = [&](std::uint32_t count, std::uint32_t path_len, std::uint32_t data_len) {
    std::string idx = "PLAI";
    le(idx, count);
    le(idx, 0);
    le(idx, path_len);
    le(idx, 0);
    le(idx, data_len);
    le(idx, 2);
    idx += "/a";
    return idx;
  };
  // The span only points into the string, so callers keep the string in a named variable for as
  // long as the table is in use.
  auto bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  {
    // The undamaged form comes first: it shows that table_of writes a readable index, so the empty
    // tables below are due to the damage.
    const std::string idx = table_of(1, 2, static_cast<std::uint32_t>(blob.size()));
    EmbeddedAssets ok(bytes(idx), bytes(blob));
    ASSERT_EQ(ok.entries().size(), 1u);
    EXPECT_EQ(EmbeddedAssets::decompress(ok.entries()[0]), std::optional<std::string>("hi"));
  }
  struct Case {
    const char* what;
    std::string index;
  };
  // Where the data length is 1 it fits the 6-byte blob, leaving the named damage as the only one.
  // The truncated index keeps 10 bytes: magic, count and two bytes of the record.
  const Case cases[] = {
      {"count beyond the index", table_of(1000, 2, 1)}, {"path beyond the text", table_of(1, 50, 1)},
      {"data beyond the blob", table_of(1, 2, 1000)},   {"no magic", "PLAX" + table_of(1, 2, 1).substr(4)},
      {"truncated", table_of(1, 2, 1).substr(0, 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EmbeddedAssets bad(bytes(c.index), bytes(blob));
    EXPECT_TRUE(bad.entries().empty());
  }
  // Data that is not brotli, or not of the recorded size, gives nothing.
  const std::string junk = "not brotli";
  // The length is the junk's true 10 bytes, so the index is valid and the entry is listed; only
  // decompress can notice the bad data.
  const std::string idx = table_of(1, 2, static_cast<std::uint32_t>(junk.size()));
  EmbeddedAssets corrupt(bytes(idx), bytes(junk));
  ASSERT_EQ(corrupt.entries().size(), 1u);
  EXPECT_FALSE(EmbeddedAssets::decompress(corrupt.entries()[0]));
}

}  // namespace
}  // namespace plimo::app::window
