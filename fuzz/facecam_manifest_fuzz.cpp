// The face-tracking runtime manifest and its signature as the download worker reads them from
// the network: any bytes give a manifest or an error text, never a crash. The input is the
// manifest, optionally followed by a line "--sig--" and a signature file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "plimo/base/json_write.hpp"
#include "plimo/facecam/manifest.hpp"
#include "plimo/facecam/runtime_install.hpp"

using namespace plimo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view sig;
  if (const auto at = text.find("\n--sig--\n"); at != std::string_view::npos) {
    sig = text.substr(at + 9);
    text = text.substr(0, at);
  }
  auto m = facecam::manifest_from_json(text);
  if (m) {
    (void)facecam::manifest_problem(*m, "https://dl.example/plimo/facecam/runtime.json");
    // What reads must read the same again from its array form.
    const std::string again =
        "[" + std::to_string(m->version) + "," + base::json::to_compact(base::json::Value(m->url)) + "," +
        base::json::to_compact(base::json::Value(m->sha256)) + "," + std::to_string(m->size) + "]";
    auto back = facecam::manifest_from_json(again);
    if (!back || !(*back == *m)) std::abort();
  }
  (void)facecam::minisign_verify(text, sig, facecam::kDefaultPublicKey);
  (void)facecam::minisign_verify(text, sig, sig);
  (void)facecam::https_origin_prefix(text);
  return 0;
}
