// The face tracker's status and registration: both go through the process-wide face-camera
// state, never through the runtime.
#include "plimo/app/api/routes/facecam.hpp"

#include <string>
#include <utility>

#include "plimo/app/runtime/views/facecam.hpp"
#include "plimo/base/json_record.hpp"
#include "plimo/facecam/live.hpp"
#include "record_body.hpp"

namespace plimo::app::api {

namespace {

struct FacecamRegister {
  std::uint32_t track_id = 0;
  std::string name;
  std::uint64_t slot = 0;
};
const auto kFacecamRegister =
    json::record<FacecamRegister>("FacecamRegister", json::required("track_id", &FacecamRegister::track_id),
                                  json::required("name", &FacecamRegister::name),
                                  json::required("slot", &FacecamRegister::slot))
        .refusing_unknown_keys();

}  // namespace

base::Result<json::Value, ApiError> get_facecam(ApiServer&, const ApiRequest&) {
  json::Value out = facecam_status_to_value(facecam::facecam_status_snapshot());
  // The pointer reaches into out, so the runtime report is added to the answer in place. A status
  // that is not an object would go out without it.
  if (json::Object* o = out.if_object()) {
    o->insert_or_assign("runtime", facecam_runtime_status_to_value(facecam::runtime_status_report()));
  }
  return out;
}

base::Result<json::Value, ApiError> register_facecam(ApiServer&, const ApiRequest& request) {
  auto body = record_body::read(request, kFacecamRegister);
  if (!body) return base::unexpected(std::move(body).error());
  facecam::IdentityRequest r;
  r.kind = facecam::IdentityRequestKind::Register;
  r.track_id = body->track_id;
  // The name is moved, not copied: body->name must not be read after this line, while the two
  // numbers stay usable.
  r.name = std::move(body->name);
  r.slot = body->slot;
  auto done = facecam::facecam_identity_command(std::move(r));
  // Every refusal of the identity command becomes a ValidationError that carries the command's own
  // text.
  if (!done) return base::unexpected(ApiError(ApiErrorCode::ValidationError, std::move(done).error()));
  json::Object out;
  out.insert_or_assign("registered", true);
  return json::Value(std::move(out));
}

}  // namespace plimo::app::api
