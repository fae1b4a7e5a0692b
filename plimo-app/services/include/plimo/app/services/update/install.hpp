#pragma once
// The window's update installation: our own manifest at the updater endpoint names the newest
// version, its package (a tar of the program's files) and the package's minisign signature. The
// package is downloaded with progress, checked against the updater's public key, unpacked with
// bounds into a hidden folder in the program's folder and, once the program has ended the normal
// way (settings saved, engine stopped), its files are renamed into place; then the program starts
// again. The program may share its folder with other files (~/.local/bin): an update replaces
// only the files the package holds and removes only those an earlier update put there (listed
// in a file beside the program), never another; a folder where that cannot be done safely is
// refused before anything changes, and a failure while files move puts the old ones back.
//
// Manifest: {"version": "1.3.0", "url": "https://...", "signature": "<.minisig file text>",
// "notes": "..."}; "notes" may be missing.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "plimo/base/json.hpp"
#include "plimo/base/result.hpp"

namespace plimo::app {

// The maker's update manifest.
inline constexpr std::string_view kUpdaterEndpoint = "https://plimo-lab.github.io/plimo/updater.json";
// The base64 text of the minisign public-key file whose secret key signs release packages.
inline constexpr std::string_view kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNzI0QTRERkQ5MDk3NEVCQQpSV1M2VHBlUS9VMUtjalI5MWYyTU5heFRlVl"
    "UxeENvQWRwMUdUZmc0M2xYU0huTmRiSmtpNVo5Vwo=";
// Replace the endpoint and the key (a private build's own server and key pair, tests).
inline constexpr const char* kUpdaterUrlEnv = "PLIMO_UPDATER_URL";
inline constexpr const char* kUpdaterPubkeyEnv = "PLIMO_UPDATER_PUBKEY";

// The updater section of the window shell's configuration, from the built-in values only:
// {"endpoints": [endpoint], "pubkey": key, "windows": {"installMode": "passive"}}.
base::json::Value updater_config_section();

struct UpdaterConfig {
  std::string endpoint;
  std::string pubkey;  // base64 of the public-key file
};
// The built-in values with the environment's replacements.
UpdaterConfig updater_config_from_env();
// The key file text; fails when the endpoint is not https or the key is no minisign key file.
base::Result<std::string, std::string> updater_config_check(const UpdaterConfig& config);

struct UpdateOffer {
  std::string version;
  std::string url;
  std::string signature;
  std::string notes;
};
// Asks the endpoint. None when its version is not newer than the running one.
base::Result<std::optional<UpdateOffer>, std::string> updater_check(const UpdaterConfig& config);
// The offer in a manifest answer (also when it is not newer).
base::Result<UpdateOffer, std::string> update_offer_from_manifest(const base::json::Value& manifest);

struct InstallLimits {
  std::uint64_t max_package_bytes = 512ull << 20;
  std::uint64_t max_entries = 4096;
  std::uint64_t max_file_bytes = 512ull << 20;
  std::uint64_t max_total_bytes = 1ull << 30;
};

// Bytes received so far and the announced size.
using InstallProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

// A package unpacked in the program's folder, waiting for the program to end.
struct StagedUpdate {
  std::filesystem::path program_file;  // the running program
  std::filesystem::path staged;        // the unpacked package, a hidden folder beside the program
  std::string version;
};

// The hidden names of a staged package (and its download) in the program's folder.
inline constexpr std::string_view kUpdateStagingPrefix = ".plimo-update-";
// The list of files an install put beside the program: "." + the program's name + this, a JSON
// object {"version": text, "files": [relative paths], "entries": [{"path", "size", "sha256"}]},
// each entry what that file was when it was put in place (lists of earlier versions have none).
inline constexpr std::string_view kUpdateManifestSuffix = ".files.json";
std::filesystem::path update_manifest_path(const std::filesystem::path& program_file);

// Downloads the package into `file` (created new; an existing name is refused) with progress and
// checks its minisign signature against the key file. On failure `file` is the caller's to delete.
base::Status<std::string> update_download(const UpdateOffer& offer, std::string_view key_file,
                                          const std::filesystem::path& file, const InstallProgress& progress,
                                          std::uint64_t max_bytes);

// Downloads, checks and unpacks. The texts say what went wrong; a status outside 2xx gives
// "`Download request failed with status: <code> <reason>`". Nothing is left behind on failure.
base::Result<StagedUpdate, std::string> update_stage(const UpdateOffer& offer, std::string_view key_file,
                                                     const std::filesystem::path& program_file,
                                                     const InstallProgress& progress, const InstallLimits& limits = {});

// Moves the package's files into place, removes the files of the earlier install that the
// package no longer holds while each is still what that install put there (its listed size and
// hash, owned by this user; anything else is kept and logged), writes the new list and deletes
// the staged folder. Refuses (changing
// nothing) when a name of the package is taken by something that is not a file, when a folder on
// the way is a link, or when the earlier list cannot be trusted; on failure the program folder is
// as it was and the staged folder is deleted.
base::Status<std::string> update_apply(const StagedUpdate& staged);
// Deletes a staged folder that will not be applied.
void update_discard(const StagedUpdate& staged);
// Replaces this process by the program file with this process's arguments; none of our
// descriptors but 0 to 2 passes on. Returns only on failure, with the reason.
std::string update_restart(const std::filesystem::path& program_file);

// The one installation of the process: begun, staged and finished at exit.
class UpdateInstaller {
 public:
  // False when an installation runs or waits for the program to end.
  bool begin();
  // The installation ended without a staged update.
  void abandon();
  void set_staged(StagedUpdate staged);
  bool staged() const;
  std::optional<StagedUpdate> take_staged();

 private:
  mutable std::mutex mu_;
  bool busy_ = false;
  std::optional<StagedUpdate> staged_;
};
UpdateInstaller& update_installer();

// Called last on the program's normal way out: applies a staged update and starts the program
// again. Returns when nothing was staged, or after a failure (logged; the old program stays).
void update_finish_at_exit();

}  // namespace plimo::app
