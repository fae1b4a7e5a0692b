/*
 * Instantiates the JSON codecs of the settings records and offers the root operations on a whole
 * Settings: streaming read, compact write, value tree and revision. The string form of
 * settings_to_json wraps the appending one, and settings_revision hashes the text from that same
 * writer. The revision therefore changes with whatever changes the compact JSON, including field
 * order or number format, and not only with the values.
 */
#include "plimo/core/config/settings_codec.hpp"

#include <cstdint>
#include <utility>

#include "plimo/base/hash.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/core/config/records/settings.hpp"

// The one place where the settings records are compiled; everything else calls these.
template struct plimo::base::json::Compiled<plimo::core::records::OutputSettingsDef>;
// An explicit instantiation definition emits the members of the template into this object file.
// Nested records are listed next to the root, so each of these codecs can be linked on its own.
template struct plimo::base::json::Compiled<plimo::core::records::GoldilocksSettingsDef>;
template struct plimo::base::json::Compiled<plimo::core::records::ChingMuSettingsDef>;
template struct plimo::base::json::Compiled<plimo::core::records::OptiTrackSettingsDef>;
template struct plimo::base::json::Compiled<plimo::core::records::ViconSettingsDef>;
template struct plimo::base::json::Compiled<plimo::core::records::VmcInListenerDef>;
template struct plimo::base::json::Compiled<plimo::core::records::VmcInListenersDef>;
template struct plimo::base::json::Compiled<plimo::core::records::VmcInSettingsDef>;
template struct plimo::base::json::Compiled<plimo::core::records::FaceGainsDef>;
template struct plimo::base::json::Compiled<plimo::core::records::FaceCameraDef>;
template struct plimo::base::json::Compiled<plimo::core::records::FaceDeviceDef>;
template struct plimo::base::json::Compiled<plimo::core::records::FaceDevicesDef>;
template struct plimo::base::json::Compiled<plimo::core::records::FaceProcessingDef>;
template struct plimo::base::json::Compiled<plimo::core::records::FaceSettingsDef>;
template struct plimo::base::json::Compiled<plimo::core::records::PreviewSettingsDef>;
template struct plimo::base::json::Compiled<plimo::core::records::FingerSettingsDef>;
template struct plimo::base::json::Compiled<plimo::core::records::PropConfigDef>;
template struct plimo::base::json::Compiled<plimo::core::records::PropConfigsDef>;
template struct plimo::base::json::Compiled<plimo::core::records::PropSettingsDef>;
template struct plimo::base::json::Compiled<plimo::core::records::VrChatSettingsDef>;
template struct plimo::base::json::Compiled<plimo::core::records::RecordingSettingsDef>;
template struct plimo::base::json::Compiled<plimo::core::records::ApiSettingsDef>;
template struct plimo::base::json::Compiled<plimo::core::records::UpdateSettingsDef>;
template struct plimo::base::json::Compiled<plimo::core::records::DecisionSettingsDef>;
template struct plimo::base::json::Compiled<plimo::core::records::LabSettingsDef>;
template struct plimo::base::json::Compiled<plimo::core::records::SettingsDef>;

namespace plimo::core {

namespace {

constexpr json::Compiled<records::SettingsDef> kSettingsCodec{};

}  // namespace

// Reads from a reader the caller owns, so the settings can be one part of a longer text. The
// record is filled in a local object, and a failed read returns the error without the half-filled
// settings.
ReadResult<Settings> settings_from_json_text(json::TextReader& r) {
  Settings out{};
  if (!kSettingsCodec.read(r, out)) {
    // The position is settled before the error is taken out, so the returned error is the reader's
    // state after that step.
    r.settle_position();
    return base::unexpected(r.error());
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Root writers and the revision

void settings_to_json(const Settings& s, std::string& out) {
  json::Writer w(out, json::Style::Compact);
  kSettingsCodec.write(w, s);
}

std::string settings_to_json(const Settings& s) {
  std::string out;
  settings_to_json(s, out);
  return out;
}

json::Value settings_to_value(const Settings& s) { return kSettingsCodec.to_value(s); }

// Gives 16 lowercase hex digits of a 64-bit FNV-1a hash over the compact JSON. It tells versions
// apart cheaply but, being a short non-cryptographic hash, does not prove that two settings are
// equal.
std::string settings_revision(const Settings& s) {
  std::string text;
  settings_to_json(s, text);
  std::uint64_t h = base::fnv1a64(text);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  // Fills from the last digit backwards, four bits at a time, so leading zeros are kept and the
  // length is fixed. A hash of 0x1f puts 'f' at index 15 and '1' at index 14, giving
  // 000000000000001f.
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kHex[h & 0xF];
    h >>= 4;
  }
  return out;
}

}  // namespace plimo::core
