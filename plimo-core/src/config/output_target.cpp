/*
 * Lists of output targets are read from and written to JSON through one shared record description,
 * so the readers and writers agree on the format. Reading starts from text or a parsed value;
 * writing always places the list under the key "outputs".
 */
#include "plimo/core/config/output_target.hpp"

#include <utility>

#include "plimo/core/config/records.hpp"

namespace plimo::core {

using base::Result;
using json::ReadError;

Result<std::vector<OutputTarget>, ReadError> output_target_from_json(std::string_view text) {
  return json::from_text(text, records::kOutputTargets);
}
Result<std::vector<OutputTarget>, ReadError> output_target_from_value(json::Value&& v) {
  return json::from_value(std::move(v), records::kOutputTargets);
}
Result<std::vector<OutputTarget>, ReadError> output_target_from_value_ref(const json::Value& v) {
  return json::from_value_ref(v, records::kOutputTargets);
}

void output_targets_write_json(json::Writer& w, const std::vector<OutputTarget>& targets) {
  w.key("outputs");
  records::kOutputTargets.write(w, targets);
}
void output_targets_write_json_pretty(json::Writer& w, const std::vector<OutputTarget>& targets) {
  output_targets_write_json(w, targets);
}
void output_targets_to_value(json::Object& o, const std::vector<OutputTarget>& targets) {
  // An "outputs" member already in the object is replaced.
  o.insert_or_assign("outputs", records::kOutputTargets.to_value(targets));
}

}  // namespace plimo::core
