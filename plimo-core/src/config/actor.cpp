/*
 * Reads and writes actors as JSON text or value trees, handing each conversion and the field
 * lookup to the one record description records::kActor, so both directions share the same fields.
 */
#include "plimo/core/config/actor.hpp"

#include <utility>

#include "plimo/core/config/records.hpp"

namespace plimo::core {

using base::Result;
using json::ReadError;

Actor actor_default() { return Actor{}; }

std::size_t actor_field_id(std::string_view key) { return records::kActor.field_id(key); }

Result<Actor, ReadError> actor_from_json(std::string_view text) { return json::from_text(text, records::kActor); }
// Gives the caller's tree up to the reader; a tree still needed afterwards goes through
// actor_from_value_ref, which takes it const.
Result<Actor, ReadError> actor_from_value(json::Value&& v) { return json::from_value(std::move(v), records::kActor); }
// Differs from actor_from_value only in passing json::write_options() in place of the reader's
// default options.
Result<Actor, ReadError> actor_from_write(json::Value&& v) {
  return json::from_value(std::move(v), records::kActor, json::write_options());
}
Result<Actor, ReadError> actor_from_value_ref(const json::Value& v) { return json::from_value_ref(v, records::kActor); }

json::Value actor_to_value(const Actor& a) { return json::to_value(records::kActor, a); }
std::string actor_to_json(const Actor& a) { return json::to_json(records::kActor, a); }

}  // namespace plimo::core
