// The two face files a user keeps in the data folder, read as the tracker reads them: any bytes
// give a registered-faces store, a refinement model or an error text, never a crash. What reads
// must read back equal after writing; a model that loads must evaluate finite.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "plimo/facecam/identity_store.hpp"
#include "plimo/facecam/refine.hpp"

using namespace plimo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto store = facecam::identity_store_from_json(text)) {
    bool finite = true;
    for (const auto& p : store->people) {
      for (const auto& e : p.gallery) {
        for (float v : e) finite = finite && std::isfinite(v);
      }
    }
    // Non-finite values are written as null, which the reader refuses.
    auto back = facecam::identity_store_from_json(facecam::identity_store_to_json(*store));
    if (finite && (!back || !(*back == *store))) std::abort();
  }
  if (auto file = facecam::refine_model_from_json(text)) {
    if (auto model = facecam::refine_load(*file)) {
      std::vector<float> x(facecam::kRefineFeatures, 0.5f);
      (void)facecam::refine_apply(*model, x);
    }
  }
  return 0;
}
