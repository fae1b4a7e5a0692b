#pragma once
// References from the configuration to live tracking data: the backend kinds, a prop's source,
// an actor's body source and the self-retarget block of an actor.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "plimo/base/json.hpp"
#include "plimo/base/result.hpp"

namespace plimo::base::json {
class Writer;
}

namespace plimo::core {

namespace json = base::json;

// Index order is the file order: chingmu 0 ... rigwise 4.
enum class SourceBackend : std::uint8_t { Chingmu, Optitrack, Vicon, VmcIn, Rigwise };

// "chingmu", "optitrack", "vicon", "vmc_in" or "rigwise".
std::string_view source_backend_text(SourceBackend b);
// The same text as a JSON string value.
json::Value source_backend_to_string(SourceBackend b);

base::Result<SourceBackend, json::ReadError> source_backend_from_json_text(std::string_view text);
base::Result<SourceBackend, json::ReadError> source_backend_from_value(json::Value&& v);
base::Result<SourceBackend, json::ReadError> source_backend_from_value_ref(const json::Value& v);

// The member "backend" of an object being written (the writer's style decides the layout).
void source_backend_to_json(json::Writer& w, SourceBackend b);
void source_backend_to_json_pretty(json::Writer& w, SourceBackend b);
// Inserts (or replaces) the member "backend" of an object value being built.
void source_backend_to_value(json::Object& o, SourceBackend b);

// The tracked object that drives a prop. Both fields must be given.
struct PropSourceId {
  SourceBackend backend = SourceBackend::Chingmu;
  std::uint32_t id = 0;
  friend bool operator==(const PropSourceId&, const PropSourceId&) = default;
};

// The tracked body that drives an actor; name is a label, left out when empty.
struct BodySource {
  SourceBackend backend = SourceBackend::Chingmu;
  std::uint32_t id = 0;
  std::string name;
  friend bool operator==(const BodySource&, const BodySource&) = default;
};

// Role name -> bone object id chosen by the user (or none), in byte order of the role names.
using RigwiseMapping = std::map<std::string, std::optional<std::int64_t>>;

// Self-retarget block of an actor. controls is kept exactly as read (any JSON); the control
// tree is built from it by the self-retarget runtime.
struct RigwiseActor {
  std::uint32_t human = 0;
  std::string character;
  RigwiseMapping mapping;
  json::Value controls;
  // The body source the actor had before Rigwise drove it, given back when the block goes;
  // left out of the file when none.
  std::optional<BodySource> body_before = std::nullopt;
  friend bool operator==(const RigwiseActor&, const RigwiseActor&) = default;
};

// Readers of the three entry forms; JSON null gives none.
base::Result<std::optional<PropSourceId>, json::ReadError> prop_source_id_from_json(std::string_view text);
base::Result<std::optional<PropSourceId>, json::ReadError> prop_source_id_from_value(json::Value&& v);
base::Result<std::optional<PropSourceId>, json::ReadError> prop_source_id_from_value_ref(const json::Value& v);

base::Result<std::optional<BodySource>, json::ReadError> body_source_from_json(std::string_view text);
base::Result<std::optional<BodySource>, json::ReadError> body_source_from_value(json::Value&& v);
base::Result<std::optional<BodySource>, json::ReadError> body_source_from_value_ref(const json::Value& v);

base::Result<std::optional<RigwiseActor>, json::ReadError> rigwise_actor_from_json(std::string_view text);
base::Result<std::optional<RigwiseActor>, json::ReadError> rigwise_actor_from_value(json::Value&& v);
base::Result<std::optional<RigwiseActor>, json::ReadError> rigwise_actor_from_value_ref(const json::Value& v);

base::Result<RigwiseMapping, json::ReadError> rigwise_mapping_from_json(std::string_view text);
base::Result<RigwiseMapping, json::ReadError> rigwise_mapping_from_value(json::Value&& v);
base::Result<RigwiseMapping, json::ReadError> rigwise_mapping_from_value_ref(const json::Value& v);

// backend 0, id 1, name 2, any other key 3.
std::size_t body_source_field_id(std::string_view key);
// human 0, character 1, mapping 2, controls 3, any other key 4.
std::size_t rigwise_actor_field_id(std::string_view key);

// Inserts "rigwise" into an actor's object value: the block's four members, or null.
void rigwise_entry_to_value(json::Object& actor, const std::optional<RigwiseActor>& block);

}  // namespace plimo::core
