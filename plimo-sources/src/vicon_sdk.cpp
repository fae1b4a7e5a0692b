/*
 * Finds the Vicon client library on disk, binds its functions by name and reads subject and
 * segment names through them. A load builds an ordered list of candidate paths, opens the first
 * that is a regular file and resolves the whole function table; the result is either a complete
 * ViconSdk or an error text. The function pointers depend on the library held in the same
 * ViconSdk, so that object has to outlive each client made with it.
 */
#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

#include "plimo/base/unicode.hpp"
#include "plimo/platform/known_folders.hpp"
#include "plimo/sources/vicon.hpp"

namespace plimo::sources {

namespace fs = std::filesystem;

// The position in this table is the index passed to resolve in vicon_sdk_load_from. Inserting or
// moving a name without changing those indices would bind a function to a field of another
// signature.
const std::array<const char*, 16> kViconFunctionNames = {"Client_Create",
                                                         "Client_Destroy",
                                                         "Client_Connect",
                                                         "Client_Disconnect",
                                                         "Client_IsConnected",
                                                         "Client_SetStreamMode",
                                                         "Client_EnableSegmentData",
                                                         "Client_GetFrame",
                                                         "Client_GetFrameNumber",
                                                         "Client_GetSubjectCount",
                                                         "Client_GetSubjectName",
                                                         "Client_GetSegmentCount",
                                                         "Client_GetSegmentName",
                                                         "Client_GetSegmentParentName",
                                                         "Client_GetSegmentLocalTranslation",
                                                         "Client_GetSegmentLocalRotationQuaternion"};

ViconSearchBases ViconSearchBases::of_process() { return {platform::executable_dir()}; }

// Lists the paths in order of preference: the configured one, the data folder, then the program's
// folder and its sdk subfolder. Nothing is checked for existence here, so the list may hold paths
// that lead nowhere.
std::vector<fs::path> vicon_find_dll(std::string_view dll_dir, const fs::path& data_dir,
                                     const ViconSearchBases& bases) {
  std::vector<fs::path> out;
  const std::string file(kViconLibraryFile);
  const std::string_view trimmed = base::unicode::trim(dll_dir);
  if (!trimmed.empty()) {
    const fs::path given{std::string(trimmed)};
    std::error_code ec;
    // The setting may name the folder or the library file itself. A folder gets the file name
    // appended; anything else, a missing path included, is taken as the file. The error_code form
    // makes a failed lookup count as "not a folder" instead of throwing.
    out.push_back(fs::is_directory(given, ec) ? given / file : given);
  }
  // An empty data folder would mean the working folder.
  if (!data_dir.empty()) out.push_back(data_dir / "sdk" / "vicon" / file);
  if (bases.program_dir && !bases.program_dir->empty()) {
    out.push_back(*bases.program_dir / file);
    out.push_back(*bases.program_dir / "sdk" / "vicon" / file);
  }
  return out;
}

namespace {

// Resolves every entry in table order; the first missing one ends the load.
template <class Fn>
bool resolve(const platform::DynLib& lib, std::size_t index, Fn& out, std::string& error) {
  const char* name = kViconFunctionNames[index];
  // Fn is deduced from the field passed as out, so the compiler can't tell whether the name at
  // this index really has that signature.
  auto f = lib.function<Fn>(name);
  if (!f) {
    error = std::string(name) + ": " + f.error();
    return false;
  }
  out = *f;
  return true;
}

}  // namespace

base::Result<ViconSdk, std::string> vicon_sdk_load_from(std::span<const fs::path> candidates) {
  const fs::path* found = nullptr;
  // Only the first regular file counts. If it then fails to open or lacks a function, the load
  // fails with that error and later candidates are not tried.
  for (const fs::path& c : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(c, ec) && !ec) {
      found = &c;
      break;
    }
  }
  if (found == nullptr) return base::unexpected(std::string(kViconNotFound));
  auto lib = platform::DynLib::open(*found);
  if (!lib) return base::unexpected(found->string() + ": " + lib.error());
  ViconSdk sdk;
  std::string error;
  const platform::DynLib& l = *lib;
  // The && chain stops at the first failure, so error names the first missing function and is not
  // overwritten by a later one.
  const bool ok = resolve(l, 0, sdk.create, error) && resolve(l, 1, sdk.destroy, error) &&
                  resolve(l, 2, sdk.connect, error) && resolve(l, 3, sdk.disconnect, error) &&
                  resolve(l, 4, sdk.is_connected, error) && resolve(l, 5, sdk.set_stream_mode, error) &&
                  resolve(l, 6, sdk.enable_segment_data, error) && resolve(l, 7, sdk.get_frame, error) &&
                  resolve(l, 8, sdk.get_frame_number, error) && resolve(l, 9, sdk.get_subject_count, error) &&
                  resolve(l, 10, sdk.get_subject_name, error) && resolve(l, 11, sdk.get_segment_count, error) &&
                  resolve(l, 12, sdk.get_segment_name, error) && resolve(l, 13, sdk.get_segment_parent_name, error) &&
                  resolve(l, 14, sdk.get_segment_local_translation, error) &&
                  resolve(l, 15, sdk.get_segment_local_rotation_quaternion, error);
  if (!ok) return base::unexpected(std::move(error));  // the library is released with `lib`
  sdk.path = *found;
  // The resolved pointers lead into this library, so its ownership moves into the result along
  // with them; releasing it earlier would leave them dangling.
  sdk.library = std::move(*lib);
  return sdk;
}

base::Result<ViconSdk, std::string> vicon_sdk_load(std::string_view dll_dir, const fs::path& data_dir,
                                                   const ViconSearchBases& bases) {
  const std::vector<fs::path> candidates = vicon_find_dll(dll_dir, data_dir, bases);
  return vicon_sdk_load_from(candidates);
}

std::string vicon_name_from_buffer(std::span<const char> buffer) {
  // Reads up to the first NUL, or the whole buffer when there is none: {'H', 'i', 0, 'x'} gives
  // "Hi". Bytes that are not valid UTF-8 are replaced rather than refused.
  const void* nul = std::memchr(buffer.data(), 0, buffer.size());
  const std::size_t len =
      nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - buffer.data()) : buffer.size();
  return base::unicode::utf8_lossy(std::string_view(buffer.data(), len));
}

std::vector<std::string> vicon_subject_names(const ViconSdk& sdk, ViconClient client, std::uint32_t count) {
  std::vector<std::string> out;
  // The count comes from the library, so it is capped before it decides the reservation and the
  // number of calls.
  count = std::min(count, kViconMaxSubjects);
  out.reserve(count);
  std::array<char, kViconNameBytes> buf;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Cleared on each turn so that a shorter name can't pick up the tail of the one before it.
    buf.fill(0);
    const std::int32_t r = sdk.get_subject_name(client, i, static_cast<std::int32_t>(buf.size()), buf.data());
    // A name that can't be read is skipped, so the result may be shorter than count and a position
    // in it need not be the library's index.
    if (r == static_cast<std::int32_t>(kViconSuccess)) out.push_back(vicon_name_from_buffer(buf));
  }
  return out;
}

std::vector<std::string> vicon_segment_names(const ViconSdk& sdk, ViconClient client, const char* subject,
                                             std::uint32_t count) {
  std::vector<std::string> out;
  // Same scheme as vicon_subject_names: capped count, cleared buffer, unreadable names left out.
  // Callers should address segments by name, not by position.
  count = std::min(count, kViconMaxSegments);
  out.reserve(count);
  std::array<char, kViconNameBytes> buf;
  for (std::uint32_t i = 0; i < count; ++i) {
    buf.fill(0);
    const std::int32_t r = sdk.get_segment_name(client, subject, i, static_cast<std::int32_t>(buf.size()), buf.data());
    if (r == static_cast<std::int32_t>(kViconSuccess)) out.push_back(vicon_name_from_buffer(buf));
  }
  return out;
}

}  // namespace plimo::sources
