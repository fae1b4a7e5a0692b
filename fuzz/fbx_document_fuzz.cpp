// Character FBX files come from users and may be cut off, corrupt or hostile. Any bytes must
// read to a document or an error; a document that was read must write, and what it writes must
// read back to the same document and write the same bytes again. Every array of it decodes to its
// elements or an error, the same for both reads, within the file's inflate budget.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "plimo/core/recording/fbx/binary.hpp"

using namespace plimo::core;

namespace {

bool any_long_name(const std::vector<FbxDocNode>& nodes) {
  for (const FbxDocNode& n : nodes) {
    if (n.name.size() > 255 || any_long_name(n.children)) return true;
  }
  return false;
}

// Floats by their bits: a NaN read back is the same NaN.
bool same_value(const FbxDocValue& a, const FbxDocValue& b) {
  if (a.index() != b.index()) return false;
  if (const float* fa = std::get_if<float>(&a)) return std::memcmp(fa, &std::get<float>(b), sizeof(float)) == 0;
  if (const double* da = std::get_if<double>(&a)) return std::memcmp(da, &std::get<double>(b), sizeof(double)) == 0;
  return a == b;
}

bool same_nodes(const std::vector<FbxDocNode>& a, const std::vector<FbxDocNode>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const FbxDocNode& x = a[i];
    const FbxDocNode& y = b[i];
    if (x.name != y.name || x.end_record != y.end_record || x.properties.size() != y.properties.size()) return false;
    for (std::size_t k = 0; k < x.properties.size(); ++k) {
      if (!same_value(x.properties[k], y.properties[k])) return false;
    }
    if (!same_nodes(x.children, y.children)) return false;
  }
  return true;
}

void decode_arrays(const std::vector<FbxDocNode>& nodes, FbxInflateBudget& budget, std::vector<std::string>& results) {
  for (const FbxDocNode& n : nodes) {
    for (const FbxDocValue& v : n.properties) {
      const FbxArray* a = std::get_if<FbxArray>(&v);
      if (!a) continue;
      auto values = fbx_array_as_f64(*a, budget);
      if (values && values->size() != a->count) std::abort();
      if (!values && values.error().empty()) std::abort();
      results.push_back(values ? std::to_string(values->size()) : values.error());
    }
    decode_arrays(n.children, budget, results);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto first = fbx_read_file(std::span<const std::uint8_t>(data, size));
  if (!first) {
    if (first.error().empty()) std::abort();
    return 0;
  }
  auto written = fbx_write_file(*first);
  if (!written) {
    // Replacing invalid UTF-8 in a name can make it longer than a record can hold.
    if (written.error() != "노드 이름이 너무 길어요" || !any_long_name(first->nodes)) std::abort();
    return 0;
  }
  auto second = fbx_read_file(*written);
  if (!second) std::abort();
  if (second->version != first->version || second->footer_id != first->footer_id) std::abort();
  if (!same_nodes(first->nodes, second->nodes)) std::abort();
  auto again = fbx_write_file(*second);
  if (!again || *again != *written) std::abort();

  // Both decode under the first file's budget, so their results must agree.
  auto budget_first = FbxInflateBudget::for_doc(*first);
  auto budget_second = FbxInflateBudget::for_doc(*first);
  std::vector<std::string> a, b;
  decode_arrays(first->nodes, budget_first, a);
  decode_arrays(second->nodes, budget_second, b);
  if (a != b || budget_first.left() != budget_second.left()) std::abort();
  return 0;
}
