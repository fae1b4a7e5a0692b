/*
 * Turns an editable FBX document into JSON text in one depth-first pass. The entry function writes
 * the version, footer and top-level nodes, each node recurses into its children, and each property
 * becomes an object whose shape follows the stored type. One writer appends to a single string
 * throughout, so key order and begin/end pairing follow the call order.
 */
#include "doc_json.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <type_traits>
#include <variant>

#include "inspect_json.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/base/utf8.hpp"

namespace plimo::tools {
namespace {

using base::json::Writer;

// The visitor picks its branch at compile time by the alternative's type, so a new alternative not
// named here lands in the last branch and must have count, encoding and data.
void value(Writer& w, const core::FbxDocValue& v) {
  w.begin_object();
  w.key("type");
  w.string(std::string(1, static_cast<char>(core::fbx_value_code(v))));
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, core::FbxBool>) {
          w.key("value");
          w.u64(x.byte);
        } else if constexpr (std::is_same_v<T, float>) {
          w.key("value");
          w.f32(x);
        } else if constexpr (std::is_same_v<T, double>) {
          w.key("value");
          w.f64(x);
        } else if constexpr (std::is_integral_v<T>) {
          w.key("value");
          w.i64(x);
        } else if constexpr (std::is_same_v<T, core::FbxString>) {
          // Object names hold "\0\x01" between name and class; JSON shows them escaped.
          w.key("value");
          // Only invalid UTF-8 takes the lossy conversion, so valid text keeps its bytes.
          w.string(base::utf8_valid(x.bytes) ? x.bytes : base::utf8_lossy(x.bytes));
        } else if constexpr (std::is_same_v<T, core::FbxBytes>) {
          w.key("bytes");
          w.u64(x.bytes.size());
          w.key("hex");
          // The dump stops at 64 bytes while "bytes" keeps the full size: 200 bytes give 128 hex
          // digits.
          w.string(hex_text(x.bytes.bytes().first(std::min<std::size_t>(x.bytes.size(), 64))));
        } else {
          w.key("count");
          w.u64(x.count);
          w.key("encoding");
          w.u64(x.encoding);
          w.key("bytes");
          w.u64(x.data.size());
        }
      },
      v);
  w.end_object();
}

// Recursion depth equals the nesting depth of the document.
void node(Writer& w, const core::FbxDocNode& n) {
  w.begin_object();
  w.key("name");
  w.string(n.name);
  w.key("properties");
  w.begin_array();
  for (const core::FbxDocValue& v : n.properties) value(w, v);
  w.end_array();
  w.key("children");
  w.begin_array();
  for (const core::FbxDocNode& c : n.children) node(w, c);
  w.end_array();
  w.key("end_record");
  w.boolean(n.end_record);
  w.end_object();
}

}  // namespace

std::string fbx_doc_json(const core::FbxDoc& doc) {
  std::string out;
  Writer w(out, base::json::Style::Pretty);
  w.begin_object();
  w.key("version");
  w.u64(doc.version);
  w.key("footer_id");
  w.string(hex_text(doc.footer_id));
  w.key("nodes");
  w.begin_array();
  for (const core::FbxDocNode& n : doc.nodes) node(w, n);
  w.end_array();
  w.end_object();
  out.push_back('\n');
  return out;
}

}  // namespace plimo::tools
