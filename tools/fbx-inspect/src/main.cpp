// fbx-inspect FILE [--doc]: prints what the FBX readers make of a binary FBX file, as JSON.
// Without --doc the read-only scene (FbxScene) of the character reader, with it the editable
// document's node tree.
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "doc_json.hpp"
#include "plimo/base/text_escape.hpp"
#include "plimo/fbx/scene.hpp"
#include "plimo/platform/files.hpp"
#include "scene_json.hpp"

namespace {

// Character files are tens of megabytes at most; this leaves room for large scenes.
constexpr std::uint64_t kMaxFileBytes = std::uint64_t{2} << 30;

void usage() { std::fputs("usage: fbx-inspect FILE [--doc]\n", stderr); }

// The document view: the editable FBX document's node tree.
int print_doc(const std::string& bytes) {
  auto doc = plimo::core::fbx_read_file(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!doc) {
    // An unknown property code is shown as the file's own byte.
    std::fprintf(stderr, "fbx-inspect: %s\n", plimo::base::escape_controls(doc.error()).c_str());
    return 1;
  }
  const std::string json = plimo::tools::fbx_doc_json(*doc);
  std::fwrite(json.data(), 1, json.size(), stdout);
  return 0;
}

int print_scene(const std::string& bytes) {
  auto scene = plimo::fbx::fbx_load_scene(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!scene) {
    std::fprintf(stderr, "fbx-inspect: %s\n", scene.error().text().c_str());
    return 1;
  }
  // Names come from the file: nothing in them may act on a terminal.
  const std::string json = plimo::base::json_text_for_terminal(plimo::tools::fbx_scene_json(*scene));
  std::fwrite(json.data(), 1, json.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  bool doc = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--doc") {
      doc = true;
    } else if (arg == "-h" || arg == "--help") {
      usage();
      return 0;
    } else if (path.empty() && !arg.starts_with("--")) {
      path = arg;
    } else {
      usage();
      return 2;
    }
  }
  if (path.empty()) {
    usage();
    return 2;
  }
  auto bytes = plimo::platform::read_regular_file(path, kMaxFileBytes);
  if (!bytes) {
    std::fprintf(stderr, "fbx-inspect: %s: %s\n", plimo::base::escape_controls(path).c_str(),
                 bytes.error().message().c_str());
    return 1;
  }
  return doc ? print_doc(*bytes) : print_scene(*bytes);
}
