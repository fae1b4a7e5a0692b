// The face-tracking and calibration commands.
#include "plimo/app/commands/face_commands.hpp"

#include <utility>

#include "plimo/app/commands/scene_commands.hpp"
#include "plimo/app/runtime/facecal.hpp"
#include "plimo/app/runtime/views/facecam.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/facecam/cameras.hpp"
#include "plimo/facecam/live.hpp"
#include "plimo/facecam/preview.hpp"
#include "plimo/facecam/runtime_install.hpp"

namespace plimo::app::commands {

namespace {

// Adapts calls that only succeed or fail: success answers null, failure passes the text on.
CommandResult done(base::Status<std::string> status) {
  if (!status) return base::unexpected(std::move(status).error());
  return json::Value();
}

// The writers produce text; the dispatcher takes a value.
CommandResult parsed(const std::string& text) {
  // A parse failure is reported as the command's error instead of being thrown.
  auto v = json::parse(text);
  if (!v) return base::unexpected(v.error().text());
  return std::move(*v);
}

}  // namespace

// Standard Base64 with '=' padding and no line breaks, as a data URL needs.
std::string base64_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each group of three bytes, rounded up: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Packs three bytes into 24 bits and cuts them into four 6-bit indexes: "Man" becomes "TWFu".
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left gives two characters and "==", two give three and "=": "M" becomes "TQ==" and
  // "Ma" becomes "TWE=". The second byte is read only when it exists.
  if (rest > 0) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

CommandResult facecam_status() {
  const facecam::FacecamStatus status = facecam::facecam_status_snapshot();
  return facecam_status_to_value(status);
}

CommandResult facecam_cameras() {
  json::Array out;
  for (std::string& name : facecam::list_cameras()) out.emplace_back(std::move(name));
  return json::Value(std::move(out));
}

// The caller passes the seq of the picture it already has. It gets null when that is still the
// latest or there is no image, so polling does not encode and send the same picture again.
CommandResult facecam_preview(std::uint64_t since) {
  const facecam::PreviewPicture picture = facecam::facecam_preview_take();
  if (picture.seq == since || !picture.jpeg || picture.jpeg->empty()) return json::Value();
  std::string url = "data:image/jpeg;base64,";
  url += base64_encode(*picture.jpeg);
  json::Object o;
  o.reserve(2);
  o.insert_or_assign("seq", picture.seq);
  o.insert_or_assign("url", std::move(url));
  return json::Value(std::move(o));
}

// Registering names a face by its current track, as there is no person id yet; updating and
// unregistering go by person id.
CommandResult facecam_register(std::uint32_t track_id, std::string name, std::uint64_t slot) {
  facecam::IdentityRequest r;
  r.kind = facecam::IdentityRequestKind::Register;
  r.track_id = track_id;
  r.name = std::move(name);
  r.slot = slot;
  return done(facecam::facecam_identity_command(std::move(r)));
}

// Replaces both name and slot, so a caller changing one must send the other as well.
CommandResult facecam_update(std::string person_id, std::string name, std::uint64_t slot) {
  facecam::IdentityRequest r;
  r.kind = facecam::IdentityRequestKind::Update;
  r.person_id = std::move(person_id);
  r.name = std::move(name);
  r.slot = slot;
  return done(facecam::facecam_identity_command(std::move(r)));
}

CommandResult facecam_unregister(std::string person_id) {
  facecam::IdentityRequest r;
  r.kind = facecam::IdentityRequestKind::Unregister;
  r.person_id = std::move(person_id);
  return done(facecam::facecam_identity_command(std::move(r)));
}

CommandResult facecam_runtime_status() { return facecam_runtime_status_to_value(facecam::runtime_status_report()); }

// Copies the face settings under the lock and releases it before starting the calibration, which
// then works on its own copy. Without an open scene it is refused.
CommandResult facecal_start(AppState& s, float seconds) {
  core::FaceSettings face;
  {
    api::RuntimeGuard rt = s.lock_runtime();
    if (!*rt) return base::unexpected(std::string(kNoSceneOpen));
    face = (*rt)->settings.face;
  }
  return done(face_calibration_start(seconds, std::move(face), s.paths.data_dir));
}

CommandResult facecal_status(AppState& s) {
  // The status view only writes JSON text, so it is written to a string and parsed back into a
  // value. The 128 bytes are a starting capacity, not a limit.
  std::string text;
  text.reserve(128);
  json::Writer w(text);
  views::face_calibration_status_to_json(w, face_calibration_status(s.paths.data_dir));
  return parsed(text);
}

// Answers null in every case; whether a calibration was running is not reported.
CommandResult facecal_cancel() {
  face_calibration_cancel();
  return json::Value();
}

// Maps a name to its command and returns an empty optional for names that belong elsewhere.
std::optional<CommandResult> face_command(Call& c) {
  const std::string_view n = c.spec.name;
  // Both std::get and at() throw on a wrong type or index, so the arguments must already match the
  // command's spec.
  auto u64 = [&](std::size_t i) { return std::get<std::uint64_t>(c.args.at(i)); };
  // Moves the string out of the call, so each text argument can be read only once.
  auto text = [&](std::size_t i) { return std::get<std::string>(std::move(c.args.at(i))); };
  if (n == "facecam_status") return facecam_status();
  if (n == "facecam_cameras") return facecam_cameras();
  if (n == "facecam_preview") return facecam_preview(u64(0));
  if (n == "facecam_register") return facecam_register(static_cast<std::uint32_t>(u64(0)), text(1), u64(2));
  if (n == "facecam_update") return facecam_update(text(0), text(1), u64(2));
  if (n == "facecam_unregister") return facecam_unregister(text(0));
  if (n == "facecam_runtime_status") return facecam_runtime_status();
  if (n == "facecal_start") return facecal_start(c.registry.s(), std::get<float>(c.args.at(0)));
  if (n == "facecal_status") return facecal_status(c.registry.s());
  if (n == "facecal_cancel") return facecal_cancel();
  return std::nullopt;
}

}  // namespace plimo::app::commands
