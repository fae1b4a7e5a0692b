#include <mutex>

#include "plimo/app/runtime/facecam_source.hpp"
#include "plimo/app/runtime/runtime_links.hpp"
#include "plimo/app/services/facecam/runtime_transport.hpp"
#include "plimo/facecam/arkit.hpp"
#include "plimo/facecam/live.hpp"
#include "plimo/facecam/preview.hpp"
#include "plimo/facecam/refine.hpp"
#include "plimo/facecam/runtime_dir.hpp"
#include "plimo/facecam/runtime_install.hpp"

namespace plimo::app {
namespace {

// The face-tracking runtime's folder, installation and download, the settings the tracker reads
// live, and the webcam source.
class FacecamFaceTracking final : public FaceTracking {
 public:
  // A download that has ended is joined with the runtime that started it.
  ~FacecamFaceTracking() override { facecam::runtime_download_reap(); }
  void publish_settings(const core::Settings& settings, const core::DataPaths& paths) override {
    {
      std::lock_guard lock(m_);
      source_ = {settings.face.camera.runtime_manifest, settings.face.camera.runtime_key};
    }
    const core::FaceCamera& camera = settings.face.camera;
    facecam::facecam_preview_set_mode(camera.preview);
    facecam::facecam_gains_set(facecam::arkit_gains_from_map(camera.gains));
    std::optional<std::filesystem::path> refine;
    if (camera.refine) refine = paths.data_dir / "facemodel" / "face_refine.json";
    facecam::facecam_refine_set_path(refine);
    facecam::facecam_identity_store_set_path(paths.data_dir / facecam::kIdentityStoreFile, facecam::kFacecamSlots);
  }
  void set_runtime_folder(const std::filesystem::path& folder) override { facecam::set_runtime_home(folder); }
  void install_prepared_runtime(const std::filesystem::path& data_dir) override { facecam::runtime_install(data_dir); }
  bool runtime_installed(const std::filesystem::path& data_dir) override { return facecam::runtime_ready(data_dir); }
  void stop_runtime_download_retries() override { facecam::runtime_download_stop_retrying(); }
  std::optional<sources::SourceHandle> spawn_source(const core::FaceCamera& camera,
                                                    const std::filesystem::path& people_store,
                                                    sources::EventSender frames) override {
    return spawn_facecam_source(camera, people_store, std::move(frames));
  }
  void start_runtime_download(const std::filesystem::path& facecam_dir) override {
    // A checked runtime already waits for the installed one to be free: the next start swaps it
    // in, and downloading it again would change nothing.
    if (facecam::runtime_next_waiting(facecam_dir.parent_path())) return;
    facecam::DownloadOptions options;
    {
      std::lock_guard lock(m_);
      options.source = source_;
    }
    (void)facecam::runtime_start_download(facecam_dir, https_runtime_transport(), std::move(options));
  }

 private:
  std::mutex m_;
  facecam::RuntimeSource source_ = facecam::default_runtime_source();
};

}  // namespace

std::shared_ptr<FaceTracking> facecam_face_tracking() { return std::make_shared<FacecamFaceTracking>(); }

}  // namespace plimo::app
