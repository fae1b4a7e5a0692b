/*
 * Converts the references that tie actors and props to their tracking sources between JSON and C++
 * types. Each kind has three readers, for text, for a value that may be consumed and for a value
 * that must stay intact, and the three share one codec so that they accept the same shapes. The
 * writers add single entries to an object that the caller is building.
 */
#include "plimo/core/config/source_ref.hpp"

#include <utility>

#include "plimo/core/config/records.hpp"

namespace plimo::core {

using base::Result;
using json::ReadError;

std::string_view source_backend_text(SourceBackend b) { return records::kSourceBackend.name_of(b); }

// Goes through source_backend_text, so the value form and the streamed form below spell a backend
// alike.
json::Value source_backend_to_string(SourceBackend b) { return json::Value(source_backend_text(b)); }

Result<SourceBackend, ReadError> source_backend_from_json_text(std::string_view text) {
  return json::from_text(text, records::kSourceBackend);
}
Result<SourceBackend, ReadError> source_backend_from_value(json::Value&& v) {
  return json::from_value(std::move(v), records::kSourceBackend);
}
Result<SourceBackend, ReadError> source_backend_from_value_ref(const json::Value& v) {
  return json::from_value_ref(v, records::kSourceBackend);
}

void source_backend_to_json(json::Writer& w, SourceBackend b) {
  // Writes a key and its string but no braces: the caller must already have an object open in the
  // writer.
  w.key("backend");
  w.string(source_backend_text(b));
}
// Emits the same key and string as the compact form; any difference in layout has to come from the
// writer itself.
void source_backend_to_json_pretty(json::Writer& w, SourceBackend b) { source_backend_to_json(w, b); }
void source_backend_to_value(json::Object& o, SourceBackend b) {
  // Replaces an existing "backend" entry instead of failing or adding a second one.
  o.insert_or_assign("backend", source_backend_to_string(b));
}

namespace {
// Wrapping the codecs makes absence a result of its own: the outer Result carries a read error,
// and the inner optional says whether there is a source at all. Callers have to check both before
// using the value.
constexpr auto kOptPropSource = json::optional(records::kPropSourceId);
constexpr auto kOptBodySource = json::optional(records::kBodySource);
constexpr auto kOptRigwise = json::optional(records::kRigwiseActor);
}  // namespace

Result<std::optional<PropSourceId>, ReadError> prop_source_id_from_json(std::string_view text) {
  return json::from_text(text, kOptPropSource);
}
Result<std::optional<PropSourceId>, ReadError> prop_source_id_from_value(json::Value&& v) {
  return json::from_value(std::move(v), kOptPropSource);
}
Result<std::optional<PropSourceId>, ReadError> prop_source_id_from_value_ref(const json::Value& v) {
  return json::from_value_ref(v, kOptPropSource);
}

Result<std::optional<BodySource>, ReadError> body_source_from_json(std::string_view text) {
  return json::from_text(text, kOptBodySource);
}
Result<std::optional<BodySource>, ReadError> body_source_from_value(json::Value&& v) {
  return json::from_value(std::move(v), kOptBodySource);
}
Result<std::optional<BodySource>, ReadError> body_source_from_value_ref(const json::Value& v) {
  return json::from_value_ref(v, kOptBodySource);
}

Result<std::optional<RigwiseActor>, ReadError> rigwise_actor_from_json(std::string_view text) {
  return json::from_text(text, kOptRigwise);
}
Result<std::optional<RigwiseActor>, ReadError> rigwise_actor_from_value(json::Value&& v) {
  return json::from_value(std::move(v), kOptRigwise);
}
Result<std::optional<RigwiseActor>, ReadError> rigwise_actor_from_value_ref(const json::Value& v) {
  return json::from_value_ref(v, kOptRigwise);
}

// Uses the bare codec, so a successful read yields a mapping and there is no empty case to check,
// unlike with the readers above.
Result<RigwiseMapping, ReadError> rigwise_mapping_from_json(std::string_view text) {
  return json::from_text(text, records::kRigwiseMapping);
}
Result<RigwiseMapping, ReadError> rigwise_mapping_from_value(json::Value&& v) {
  return json::from_value(std::move(v), records::kRigwiseMapping);
}
Result<RigwiseMapping, ReadError> rigwise_mapping_from_value_ref(const json::Value& v) {
  return json::from_value_ref(v, records::kRigwiseMapping);
}

// Asks the record codec and not its optional wrapper, since the fields belong to the record.
std::size_t body_source_field_id(std::string_view key) { return records::kBodySource.field_id(key); }
std::size_t rigwise_actor_field_id(std::string_view key) { return records::kRigwiseActor.field_id(key); }

void rigwise_entry_to_value(json::Object& actor, const std::optional<RigwiseActor>& block) {
  // The key is set even when block is empty; it then holds what the optional codec produces for an
  // absent value, and any earlier entry is overwritten.
  actor.insert_or_assign("rigwise", kOptRigwise.to_value(block));
}

}  // namespace plimo::core
