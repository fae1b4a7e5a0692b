/*
 * Binds each settings section to its codec under a plain function name, so that a test can read or
 * write that section alone. A few templates do the work and macros stamp out the named functions
 * around them. Values go through json::from_value and json::from_value_ref, text through
 * read_text, enumeration texts through variant_step, and output through write_member or
 * insert_member. The key matchers only forward to field_id of a record. Nothing is kept between
 * calls, and the accepted keys, defaults and messages come from the shared records, so a change
 * there shows in these functions too.
 */
#include "settings_sections.hpp"

#include <type_traits>
#include <utility>

#include "plimo/core/config/records/settings.hpp"

namespace plimo::core {

using json::Compiled;
using json::ReadError;

namespace {

// The macros below pass decltype(codec), and read_text a deduced type. Stripping const and
// references lets either form work, since a reference type has no members to look up. A codec must
// name its result type as value_type.
template <class C>
using ValueOf = typename std::remove_cvref_t<C>::value_type;

// One value from a text reader that stays positioned after it.
template <class C>
ReadResult<ValueOf<C>> read_text(json::TextReader& r, const C& codec) {
  // Value-initialised, then filled in place by the codec. When the read fails, whatever was filled
  // in so far is dropped and only the error leaves the function.
  ValueOf<C> out{};
  if (!codec.read(r, out)) {
    // Must run before r.error() is taken, because the returned error has to carry the settled
    // position.
    r.settle_position();
    return base::unexpected(r.error());
  }
  // The end of the input is not checked here. Text after the value is left for the caller, which
  // lets a test read a block in the middle of a document.
  return out;
}

// Fills in the message alone; the other members of ReadError keep their defaults, as the variant
// steps have no text position to report.
ReadError error_of(std::string message) {
  ReadError e;
  e.message = std::move(message);
  return e;
}

// The variant step of an enumeration: the text first, then the payload.
template <class E>
ReadResult<E> variant_step(const json::EnumCodec<E>& codec, std::string_view text, const json::Value* payload) {
  // The position in names doubles as the enumerator's number, so the table must list the texts in
  // enumerator order, counting from 0. Comparison is exact, including case, and the first match
  // wins.
  for (std::size_t i = 0; i < codec.names.size(); ++i) {
    if (codec.names[i] == text) {
      // A missing payload and a JSON null are equally good. With the payload 5, a known text fails
      // here as an invalid type, while an unknown text never gets this far and fails below as an
      // unknown variant.
      if (payload != nullptr && !payload->is_null()) {
        return base::unexpected(error_of(json::invalid_type(json::describe(*payload), "unit")));
      }
      // A match at index 2 gives the enumerator whose value is 2. Reordering either the
      // enumeration or its names alone would silently change what a text means.
      return static_cast<E>(i);
    }
  }
  return base::unexpected(error_of(json::unknown_variant(text, codec.names)));
}

// C is deduced from the codec alone, because ValueOf<C> cannot take part in deduction; v converts
// to the codec's value type if it differs. The key has to go out before the value, inside an
// object that is already open.
template <class C>
void write_member(json::Writer& w, std::string_view key, const C& codec, const ValueOf<C>& v) {
  w.key(key);
  codec.write(w, v);
}

template <class C>
void insert_member(json::Object& o, std::string_view key, const C& codec, const ValueOf<C>& v) {
  // The key is copied into an owned string, so the object does not depend on the caller's view. A
  // second call with the same key overwrites the first value instead of failing or adding a
  // duplicate.
  o.insert_or_assign(std::string(key), codec.to_value(v));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Readers

#define PLIMO_SETTINGS_READERS(name, codec)                                          \
  ReadResult<ValueOf<decltype(codec)>> name##_from_value(json::Value&& v) {          \
    return json::from_value(std::move(v), codec);                                    \
  }                                                                                  \
  ReadResult<ValueOf<decltype(codec)>> name##_from_value_ref(const json::Value& v) { \
    return json::from_value_ref(v, codec);                                           \
  }                                                                                  \
  ReadResult<ValueOf<decltype(codec)>> name##_from_json_text(json::TextReader& r) { return read_text(r, codec); }

// Each line defines three functions. The codec argument is pasted as text, so Compiled<...>{}
// creates a temporary in each call that lasts until the read returns, while the k... names refer
// to shared constants.
PLIMO_SETTINGS_READERS(api_settings, Compiled<records::ApiSettingsDef>{})
PLIMO_SETTINGS_READERS(lab_settings, Compiled<records::LabSettingsDef>{})
PLIMO_SETTINGS_READERS(chingmu_server, records::kChingMuServer)
PLIMO_SETTINGS_READERS(goldilocks_mode, records::kGoldilocksMode)
PLIMO_SETTINGS_READERS(vicon_stream_mode, records::kViconStreamMode)
PLIMO_SETTINGS_READERS(face_source, records::kFaceSource)
PLIMO_SETTINGS_READERS(face_app, records::kFaceApp)
PLIMO_SETTINGS_READERS(face_devices, Compiled<records::FaceDevicesDef>{})
PLIMO_SETTINGS_READERS(face_processing, Compiled<records::FaceProcessingDef>{})
PLIMO_SETTINGS_READERS(face_settings, Compiled<records::FaceSettingsDef>{})
PLIMO_SETTINGS_READERS(face_camera, Compiled<records::FaceCameraDef>{})
PLIMO_SETTINGS_READERS(face_camera_gains, Compiled<records::FaceGainsDef>{})
PLIMO_SETTINGS_READERS(prop_settings, Compiled<records::PropSettingsDef>{})
PLIMO_SETTINGS_READERS(prop_configs, Compiled<records::PropConfigsDef>{})
PLIMO_SETTINGS_READERS(vmc_in_settings, Compiled<records::VmcInSettingsDef>{})
PLIMO_SETTINGS_READERS(vmc_in_listeners, Compiled<records::VmcInListenersDef>{})
PLIMO_SETTINGS_READERS(vicon_settings, Compiled<records::ViconSettingsDef>{})
PLIMO_SETTINGS_READERS(finger_settings, Compiled<records::FingerSettingsDef>{})
PLIMO_SETTINGS_READERS(output_settings, Compiled<records::OutputSettingsDef>{})
PLIMO_SETTINGS_READERS(goldilocks_settings, Compiled<records::GoldilocksSettingsDef>{})
PLIMO_SETTINGS_READERS(chingmu_settings, Compiled<records::ChingMuSettingsDef>{})
PLIMO_SETTINGS_READERS(optitrack_settings, Compiled<records::OptiTrackSettingsDef>{})
PLIMO_SETTINGS_READERS(vrchat_settings, Compiled<records::VrChatSettingsDef>{})
PLIMO_SETTINGS_READERS(preview_settings, Compiled<records::PreviewSettingsDef>{})
PLIMO_SETTINGS_READERS(update_settings, Compiled<records::UpdateSettingsDef>{})
PLIMO_SETTINGS_READERS(decision_settings, Compiled<records::DecisionSettingsDef>{})
PLIMO_SETTINGS_READERS(recording_settings, Compiled<records::RecordingSettingsDef>{})

#undef PLIMO_SETTINGS_READERS

ReadResult<SourceBackend> source_backend_from_json_text(json::TextReader& r) {
  // Written by hand because PLIMO_SETTINGS_READERS would also define the two value forms, which
  // source_ref.hpp already provides.
  return read_text(r, records::kSourceBackend);
}

// The owning form keeps text and payload in its own parameters and lends them to variant_step as a
// view and a pointer. That is enough, since the result is an enumerator or an error with its own
// message. An empty optional becomes a null pointer.
#define PLIMO_VARIANT_STEPS(name, codec)                                                               \
  ReadResult<ValueOf<decltype(codec)>> name##_variant_from_value(std::string text,                     \
                                                                 std::optional<json::Value> payload) { \
    return variant_step(codec, text, payload ? &*payload : nullptr);                                   \
  }                                                                                                    \
  ReadResult<ValueOf<decltype(codec)>> name##_variant_from_value_ref(std::string_view text,            \
                                                                     const json::Value* payload) {     \
    return variant_step(codec, text, payload);                                                         \
  }

// Only enumeration codecs fit here, as variant_step deduces E from json::EnumCodec<E>.
PLIMO_VARIANT_STEPS(source_backend, records::kSourceBackend)
PLIMO_VARIANT_STEPS(chingmu_server, records::kChingMuServer)
PLIMO_VARIANT_STEPS(goldilocks_mode, records::kGoldilocksMode)
PLIMO_VARIANT_STEPS(vicon_stream_mode, records::kViconStreamMode)
PLIMO_VARIANT_STEPS(face_source, records::kFaceSource)
PLIMO_VARIANT_STEPS(face_app, records::kFaceApp)

#undef PLIMO_VARIANT_STEPS

ReadResult<SourceBackend> source_backend_variant_id(std::string_view text) {
  // With no payload to object to, an unknown text is the only way this can fail.
  return variant_step(records::kSourceBackend, text, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Key matchers

std::size_t settings_field_id(std::string_view key) { return records::kSettings.field_id(key); }
// With 8 fields, known keys give 0 to 7 and any other key gives 8, so compare the result with the
// field count before using it as an index.
std::size_t output_settings_field_id(std::string_view key) { return records::kOutputSettings.field_id(key); }
std::size_t goldilocks_settings_field_id(std::string_view key) { return records::kGoldilocksSettings.field_id(key); }
std::size_t chingmu_settings_field_id(std::string_view key) { return records::kChingMuSettings.field_id(key); }
std::size_t optitrack_settings_field_id(std::string_view key) { return records::kOptiTrackSettings.field_id(key); }
std::size_t vicon_settings_field_id(std::string_view key) { return records::kViconSettings.field_id(key); }
std::size_t face_settings_field_id(std::string_view key) { return records::kFaceSettings.field_id(key); }
std::size_t face_camera_field_id(std::string_view key) { return records::kFaceCamera.field_id(key); }
// Matches the keys of one device, whereas the face_devices readers handle the whole list.
std::size_t face_device_field_id(std::string_view key) { return records::kFaceDevice.field_id(key); }
std::size_t face_processing_field_id(std::string_view key) { return records::kFaceProcessing.field_id(key); }
std::size_t prop_settings_field_id(std::string_view key) { return records::kPropSettings.field_id(key); }
std::size_t prop_config_field_id(std::string_view key) { return records::kPropConfig.field_id(key); }
std::size_t vmc_in_listener_field_id(std::string_view key) { return records::kVmcInListener.field_id(key); }
std::size_t finger_settings_field_id(std::string_view key) { return records::kFingerSettings.field_id(key); }
std::size_t vrchat_settings_field_id(std::string_view key) { return records::kVrChatSettings.field_id(key); }
std::size_t decision_settings_field_id(std::string_view key) { return records::kDecisionSettings.field_id(key); }

// ---------------------------------------------------------------------------------------------
// Section writers

#define PLIMO_SECTION_WRITERS(name, key, codec, Type)                                     \
  void name##_to_json(json::Writer& w, const Type& v) { write_member(w, key, codec, v); } \
  void name##_to_value(json::Object& o, const Type& v) { insert_member(o, key, codec, v); }

// The key is spelled out here and is not derived from the function name: finger_settings goes
// under "fingers" and prop_settings under "props". Text and value forms share one key and codec
// per line. A type containing a comma, such as std::map<std::string, float>, would be split into
// two macro arguments and needs an alias.
PLIMO_SECTION_WRITERS(vicon_settings, "vicon", Compiled<records::ViconSettingsDef>{}, ViconSettings)
PLIMO_SECTION_WRITERS(vmc_in_settings, "vmc_in", Compiled<records::VmcInSettingsDef>{}, VmcInSettings)
PLIMO_SECTION_WRITERS(face_settings, "face", Compiled<records::FaceSettingsDef>{}, FaceSettings)
PLIMO_SECTION_WRITERS(face_devices, "devices", Compiled<records::FaceDevicesDef>{}, std::vector<FaceDevice>)
PLIMO_SECTION_WRITERS(face_processing, "processing", Compiled<records::FaceProcessingDef>{}, FaceProcessing)
PLIMO_SECTION_WRITERS(preview_settings, "preview", Compiled<records::PreviewSettingsDef>{}, PreviewSettings)
PLIMO_SECTION_WRITERS(finger_settings, "fingers", Compiled<records::FingerSettingsDef>{}, FingerSettings)
PLIMO_SECTION_WRITERS(prop_settings, "props", Compiled<records::PropSettingsDef>{}, PropSettings)
PLIMO_SECTION_WRITERS(vrchat_settings, "vrchat", Compiled<records::VrChatSettingsDef>{}, VrChatSettings)
PLIMO_SECTION_WRITERS(recording_settings, "recording", Compiled<records::RecordingSettingsDef>{}, RecordingSettings)
PLIMO_SECTION_WRITERS(api_settings, "api", Compiled<records::ApiSettingsDef>{}, ApiSettings)
PLIMO_SECTION_WRITERS(update_settings, "update", Compiled<records::UpdateSettingsDef>{}, UpdateSettings)
PLIMO_SECTION_WRITERS(decision_settings, "decision", Compiled<records::DecisionSettingsDef>{}, DecisionSettings)
PLIMO_SECTION_WRITERS(lab_settings, "lab", Compiled<records::LabSettingsDef>{}, LabSettings)
PLIMO_SECTION_WRITERS(goldilocks_settings, "goldilocks", Compiled<records::GoldilocksSettingsDef>{}, GoldilocksSettings)

#undef PLIMO_SECTION_WRITERS

void face_devices_to_json_pretty(json::Writer& w, const std::vector<FaceDevice>& v) { face_devices_to_json(w, v); }
// Layout is up to the writer passed in; this call adds no formatting of its own.
void face_processing_to_json_pretty(json::Writer& w, const FaceProcessing& v) { face_processing_to_json(w, v); }

// Uses the same codec as the vicon_stream_mode readers, so both directions share one table of
// texts.
void vicon_stream_mode_to_value(json::Object& o, ViconStreamMode m) {
  insert_member(o, "stream_mode", records::kViconStreamMode, m);
}

// The key is written even when scale is empty, so the optional codec must always follow it with a
// value, null in that case. Leaving out the value would break the object.
void local_scale_to_json(json::Writer& w, const std::optional<float>& scale) {
  write_member(w, "local_scale", json::optional(json::F32Codec{}), scale);
}

}  // namespace plimo::core
