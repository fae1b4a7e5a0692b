#pragma once
// The window's web frontend, built into ui/dist and compiled into the program: one blob of
// brotli-compressed files and a sorted index of their paths. Nothing of it is read from disk at
// run time, and an entry is decompressed only when it is asked for.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/platform/window_shell.hpp"

namespace plimo::app::window {

struct AssetEntry {
  std::string_view path;  // "/index.html", "/assets/..."
  std::span<const std::uint8_t> compressed;
  std::uint32_t size = 0;  // decompressed
};

class EmbeddedAssets {
 public:
  // The table compiled into this program.
  static const EmbeddedAssets& builtin();
  // A table over an index and a blob in the packer's layout; malformed entries are left out.
  EmbeddedAssets(std::span<const std::uint8_t> index, std::span<const std::uint8_t> blob);

  // In path order.
  const std::vector<AssetEntry>& entries() const { return entries_; }
  // Exact path only.
  const AssetEntry* find(std::string_view path) const;
  // The file's bytes; none when the data does not decompress to its recorded size.
  static std::optional<std::string> decompress(const AssetEntry& entry);

 private:
  std::vector<AssetEntry> entries_;
};

// "text/html" and the like (no parameters: the web view takes the whole text as the type), by the name's extension.
std::string_view content_type_for(std::string_view path);

// The answer to a request of the web view: "plimo://app/<path>" with a path of the table, the
// file's bytes with its content type and the content-security policy. A path with "..", an
// escape, a query or fragment, another host, or one not in the table gets 404.
platform::SchemeReply serve_asset(const EmbeddedAssets& assets, std::string_view uri);

}  // namespace plimo::app::window
