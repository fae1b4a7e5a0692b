/*
 * Answers the web view's requests from files linked into the program. The constructor turns the
 * index into a path-sorted table of views, find searches it, and serve_asset checks the address,
 * looks the path up, decompresses the entry and adds the headers. Entries point into the index and
 * blob they were built from, so both must outlive the table; the linked data lasts as long as the
 * program.
 */
#include "plimo/app/window/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>

#include "plimo/app/window/identity.hpp"

extern "C" {
// Only the addresses of these symbols matter: each end minus its start gives the length in
// builtin().
extern const unsigned char plimo_ui_assets_blob[];
extern const unsigned char plimo_ui_assets_blob_end[];
extern const unsigned char plimo_ui_assets_index[];
extern const unsigned char plimo_ui_assets_index_end[];
}

namespace plimo::app::window {
namespace {

// Reads four bytes, lowest first: 01 02 00 00 gives 513. There is no bounds check, so callers make
// sure that at + 4 lies within the span.
std::uint32_t word(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

platform::SchemeReply not_found() {
  platform::SchemeReply r;
  r.status = 404;
  r.content_type = "text/plain";
  r.body = "not found";
  return r;
}

}  // namespace

// Layout: the four-byte mark, a count, then 20-byte records of five words (path offset, path
// length, data offset, data length, decompressed size), then the path text. A bad header or a
// cut-off record table leaves the table empty.
EmbeddedAssets::EmbeddedAssets(std::span<const std::uint8_t> index, std::span<const std::uint8_t> blob) {
  if (index.size() < 8 || std::memcmp(index.data(), "PLAI", 4) != 0) return;
  const std::uint64_t count = word(index, 4);
  // Worked out in 64 bits so that a huge count cannot wrap past the size check. Three records end
  // at 8 + 60 = 68, where the path text begins.
  const std::uint64_t table_end = 8 + count * 20;
  if (table_end > index.size()) return;
  const std::span<const std::uint8_t> text = index.subspan(static_cast<std::size_t>(table_end));
  entries_.reserve(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 8 + i * 20;
    const std::uint64_t path_off = word(index, at);
    const std::uint64_t path_len = word(index, at + 4);
    const std::uint64_t data_off = word(index, at + 8);
    const std::uint64_t data_len = word(index, at + 12);
    // Path offsets count from the path text, data offsets from the blob. The 64-bit sums cannot
    // wrap, and a bad record is skipped without losing the others.
    if (path_off + path_len > text.size() || data_off + data_len > blob.size()) continue;
    AssetEntry e;
    e.path = std::string_view(reinterpret_cast<const char*>(text.data() + path_off), path_len);
    e.compressed = blob.subspan(static_cast<std::size_t>(data_off), static_cast<std::size_t>(data_len));
    e.size = word(index, at + 16);
    entries_.push_back(e);
  }
  // The packer sorts; a table that is not sorted is sorted here so lookups stay right.
  std::sort(entries_.begin(), entries_.end(), [](const AssetEntry& a, const AssetEntry& b) { return a.path < b.path; });
}

const EmbeddedAssets& EmbeddedAssets::builtin() {
  // Built on the first call and shared from then on; the language makes that first construction
  // happen once even with several threads.
  static const EmbeddedAssets table(
      std::span<const std::uint8_t>(plimo_ui_assets_index,
                                    static_cast<std::size_t>(plimo_ui_assets_index_end - plimo_ui_assets_index)),
      std::span<const std::uint8_t>(plimo_ui_assets_blob,
                                    static_cast<std::size_t>(plimo_ui_assets_blob_end - plimo_ui_assets_blob)));
  return table;
}

const AssetEntry* EmbeddedAssets::find(std::string_view path) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                             [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  // lower_bound gives the first path not less than the wanted one, which may be a different path,
  // so equality is checked.
  if (it == entries_.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::string> EmbeddedAssets::decompress(const AssetEntry& entry) {
  std::string out(entry.size, '\0');
  std::size_t size = out.size();
  const BrotliDecoderResult r = BrotliDecoderDecompress(entry.compressed.size(), entry.compressed.data(), &size,
                                                        reinterpret_cast<std::uint8_t*>(out.data()));
  // The buffer has exactly the recorded size: longer data makes the decoder fail, and shorter data
  // shows in size.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || size != entry.size) return std::nullopt;
  return out;
}

std::string_view content_type_for(std::string_view path) {
  struct Kind {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html"},        {".js", "text/javascript"}, {".css", "text/css"},
      {".json", "application/json"}, {".svg", "image/svg+xml"},  {".png", "image/png"},
      {".webp", "image/webp"},       {".woff2", "font/woff2"},   {".ico", "image/x-icon"},
  };
  // Compares the end of the path, case-sensitively. "/a.json" does not end in ".js", so the order
  // of the table does not matter.
  for (const Kind& k : kinds) {
    if (ends_with(path, k.ext)) return k.type;
  }
  return "application/octet-stream";
}

platform::SchemeReply serve_asset(const EmbeddedAssets& assets, std::string_view uri) {
  // The prefix ends in a slash, so a host that merely starts with "app" does not match.
  if (uri.substr(0, kPagePrefix.size()) != kPagePrefix) return not_found();
  std::string_view path = uri.substr(kPagePrefix.size() - 1);  // keeps the leading "/"
  // Our names need no escapes, queries or fragments; refusing them keeps one spelling per file.
  if (path.find_first_of("%?#\\") != std::string_view::npos) return not_found();
  // Looks for whole segments, so a name such as "/a..b" still reaches the lookup.
  if (path == "/.." || path.find("/../") != std::string_view::npos || ends_with(path, "/..") ||
      path.find("/./") != std::string_view::npos || path.find("//") != std::string_view::npos) {
    return not_found();
  }
  const AssetEntry* entry = assets.find(path);
  if (entry == nullptr) return not_found();
  auto bytes = EmbeddedAssets::decompress(*entry);
  // A listed file that fails to decompress answers 500, which tells it apart from an unknown path.
  if (!bytes) {
    platform::SchemeReply r = not_found();
    r.status = 500;
    r.body = "asset damaged";
    return r;
  }
  platform::SchemeReply r;
  r.status = 200;
  r.content_type = std::string(content_type_for(path));
  r.body = std::move(*bytes);
  r.headers = {{"Content-Security-Policy", std::string(kContentSecurityPolicy)},
               {"X-Content-Type-Options", "nosniff"},
               {"Cache-Control", "no-store"}};
  return r;
}

}  // namespace plimo::app::window
