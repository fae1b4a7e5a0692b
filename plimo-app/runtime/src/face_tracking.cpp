#include <mutex>

#include "plimo/app/runtime/runtime_links.hpp"
#include "plimo/app/services/facecam/runtime_transport.hpp"
#include "plimo/facecam/runtime_dir.hpp"
#include "plimo/facecam/runtime_install.hpp"

namespace plimo::app {
namespace {

// The face-tracking runtime's folder, installation and download; the tracker's own settings and
// the webcam source are not part of this build yet.
class FacecamFaceTracking final : public FaceTracking {
 public:
  // A download that has ended is joined with the runtime that started it.
  ~FacecamFaceTracking() override { facecam::runtime_download_reap(); }
  void publish_settings(const core::Settings& settings, const core::DataPaths&) override {
    std::lock_guard lock(m_);
    source_ = {settings.face.camera.runtime_manifest, settings.face.camera.runtime_key};
  }
  void set_runtime_folder(const std::filesystem::path& folder) override { facecam::set_runtime_home(folder); }
  void install_prepared_runtime(const std::filesystem::path& data_dir) override { facecam::runtime_install(data_dir); }
  bool runtime_installed(const std::filesystem::path& data_dir) override { return facecam::runtime_ready(data_dir); }
  void start_runtime_download(const std::filesystem::path& facecam_dir) override {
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
