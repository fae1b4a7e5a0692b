#pragma once
// The face-tracking runtime's web requests over the program's HTTPS client: the manifest and its
// signature through http_request, the archive through http_get_stream (a Range request when it
// resumes; redirects only within the same server).
#include <memory>

#include "plimo/facecam/runtime_install.hpp"

namespace plimo::app {

std::shared_ptr<facecam::RuntimeTransport> https_runtime_transport();

// Where the runtime comes from: the built-in manifest address and key, each replaced by the
// environment variable of the same role when that is set (tests, the maker's own staging
// server). Neither is reachable through the local API.
inline constexpr const char* kFacecamManifestEnv = "PLIMO_FACECAM_MANIFEST_URL";
inline constexpr const char* kFacecamKeyEnv = "PLIMO_FACECAM_RUNTIME_KEY";
facecam::RuntimeSource facecam_runtime_source();

}  // namespace plimo::app
