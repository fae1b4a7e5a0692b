#pragma once
// The face-tracking runtime's web requests over the program's HTTPS client: the manifest and its
// signature through http_request, the archive through http_get_stream (a Range request when it
// resumes; redirects only within the same server).
#include <memory>

#include "plimo/facecam/runtime_install.hpp"

namespace plimo::app {

std::shared_ptr<facecam::RuntimeTransport> https_runtime_transport();

}  // namespace plimo::app
