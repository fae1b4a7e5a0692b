#include "plimo/app/runtime/runtime_links.hpp"

#include <utility>

#include "plimo/base/log.hpp"
#include "plimo/base/text_escape.hpp"
#include "plimo/core/config/validate.hpp"
#include "plimo/platform/known_folders.hpp"
#include "plimo/sources/chingmu/host.hpp"
#include "runtime_internal.hpp"

namespace plimo::app {

// Without the self-retarget runtime no hub is ever made, so nothing below is reached with a
// live link; the controls keep their scale as they are.
std::optional<RigwiseLink> RigwiseRuntime::spawn(sources::EventSender, const std::filesystem::path&,
                                                 const std::filesystem::path&) {
  return std::nullopt;
}

// Without webcam face tracking there is nothing to publish to, no runtime to fetch and no
// webcam source: a wanted webcam source simply never runs.
void FaceTracking::publish_settings(const core::Settings&, const core::DataPaths&) {}
void FaceTracking::set_runtime_folder(const std::filesystem::path&) {}
void FaceTracking::install_prepared_runtime(const std::filesystem::path&) {}
bool FaceTracking::runtime_installed(const std::filesystem::path&) { return true; }
void FaceTracking::start_runtime_download(const std::filesystem::path&) {}
void FaceTracking::stop_runtime_download_retries() {}
std::optional<sources::SourceHandle> FaceTracking::spawn_source(const core::FaceCamera&, const std::filesystem::path&,
                                                                sources::EventSender) {
  return std::nullopt;
}

void RigwiseProblemLog::note(const std::map<std::uint32_t, std::string>& problems,
                             std::span<const core::ActorStatus> actors, base::MonoTime now) {
  std::erase_if(seen_, [&](const auto& entry) { return !problems.contains(entry.first); });
  for (const auto& [id, why] : problems) {
    Seen& seen = seen_[id];
    if (seen.why != why) seen = Seen{why, now, false};
    if (seen.said || now - seen.since < kSettle) continue;
    seen.said = true;
    std::string name;
    for (const core::ActorStatus& a : actors) {
      if (a.id == id) name = a.name;
    }
    base::log_warn(kRuntimeLogTarget,
                   std::to_string(id) + "번 액터 '" + base::escape_controls(name) + "': " + base::escape_controls(why));
  }
}

RuntimeServices runtime_services_default() {
  RuntimeServices s;
  s.rigwise = rigwise_runtime_live();
  s.face_tracking = facecam_face_tracking();
  s.own_executable = [] { return platform::executable_path(); };
  s.chingmu_host = [](const core::ChingMuSettings& settings, sources::chingmu::ChingMuInputs inputs,
                      sources::EventSender frames, const std::filesystem::path& exe) {
    return sources::chingmu::spawn_chingmu_host_source(settings, std::move(inputs), std::move(frames), exe);
  };
  s.host_lookup = [](std::string_view host) { return core::resolve_host_port(host, 0); };
  return s;
}

}  // namespace plimo::app
