/*
 * Scenes are kept as one file each in a folder, and listed, created, renamed, duplicated, imported
 * and deleted here by name. A name is first reduced to a file-safe stem or matched to an existing
 * file, then the path is checked, and new files are written with a call that refuses to overwrite.
 * The early check gives a clear answer; the refusing write covers a file that appears in between.
 * Failures come back as text for the user.
 */
#include "plimo/core/config/scene_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "plimo/base/unicode.hpp"
#include "plimo/core/config/state.hpp"

namespace plimo::core {

namespace fs = std::filesystem;
using base::unexpected;

namespace {

std::string quoted_name_text(std::string_view name, std::string_view rest) {
  std::string out = "'";
  out += name;
  out += "' ";
  out += rest;
  return out;
}

std::string already_exists_text(std::string_view safe_name) {
  return quoted_name_text(safe_name, "씬이 이미 있습니다.");
}
std::string missing_text(std::string_view name) { return quoted_name_text(name, "씬이 없어요."); }

enum class Entry { Free, Taken, Unknown };

// Whether anything (a file, a folder, even a dangling link) holds path's name. Unknown when
// that cannot be told; ec then holds why.
Entry entry_at(const fs::path& path, std::error_code& ec) {
  struct stat st {};
  // lstat doesn't follow links, so the link itself counts as the holder of the name.
  if (::lstat(path.c_str(), &st) == 0) return Entry::Taken;
  // A missing scenes folder also reports ENOENT, so names in it count as free.
  if (errno == ENOENT) return Entry::Free;
  ec = std::error_code(errno, std::system_category());
  return Entry::Unknown;
}

bool is_file_exists(const ConfigError& e) { return e.kind == ConfigError::Kind::Io && e.io == std::errc::file_exists; }

// Writes scene as a new file under the first free name that candidate(n) gives for n = 0, 1,
// 2, ...; the scene's name becomes that name. Gives the name.
template <class Candidate>
StoreResult save_under_first_free_name(const fs::path& scenes_dir, Scene scene, Candidate&& candidate) {
  // The loop has no upper bound: it ends only because candidates keep changing with n until one is
  // free, or because an error returns. A candidate that stopped varying would spin forever.
  for (std::uint64_t n = 0;; ++n) {
    std::string name = candidate(n);
    fs::path path = scene_file_path(scenes_dir, name);
    std::error_code ec;
    switch (entry_at(path, ec)) {
      case Entry::Taken:
        continue;
      case Entry::Unknown:
        return unexpected(ConfigError::io_error(path, ec).text());
      case Entry::Free:
        // Leaves only the switch, whereas the continue above moves on to the next n.
        break;
    }
    // Set before serializing, so the name stored inside the file matches the name it was saved
    // under.
    scene.name = name;
    auto saved = save_json_atomic_new(path, scene_to_json_pretty(scene));
    if (saved) return name;
    if (is_file_exists(saved.error())) continue;  // taken meanwhile
    return unexpected(saved.error().text());
  }
}

// Reads the scene of name; a missing file is an error here (scene_load alone would give the
// default scene for it).
base::Result<Scene, std::string> load_existing(const fs::path& scenes_dir, std::string_view name) {
  // An unresolvable name and a name whose file is absent give the same message.
  const std::optional<fs::path> named = scene_file_named(scenes_dir, name);
  if (!named) return unexpected(missing_text(name));
  const fs::path& path = *named;
  std::error_code ec;
  Entry e = entry_at(path, ec);
  if (e == Entry::Free) return unexpected(missing_text(name));
  if (e == Entry::Unknown) return unexpected(ConfigError::io_error(path, ec).text());
  auto scene = scene_load(path);
  if (!scene) return unexpected(scene.error().text());
  return std::move(scene).value();
}

std::optional<std::chrono::system_clock::time_point> modified_time(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Seconds and nanoseconds are added at full precision, then cast to the clock's own tick, which
  // may be coarser.
  auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

}  // namespace

// Letters and digits of any script survive, as do space, hyphen, dot and underscore; every other
// code point becomes one underscore, so "a/b" gives "a_b". The result is never empty: "..." is
// stripped to nothing and becomes "scene".
std::string safe_file_stem(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t i = 0;
  while (i < name.size()) {
    std::size_t start = i;
    // Advances i past the code point, so start to i covers its bytes, which are copied unchanged.
    int c = base::unicode::next_code_point(name, i);
    if (c == ' ' || c == '-' || c == '.' || c == '_' || base::unicode::is_alphanumeric(c)) {
      out.append(name.substr(start, i - start));
    } else {
      out += '_';
    }
  }
  // Blanks, then dots, from both ends, and again while either is left at an end: a name like
  // "a. ." must not become "a. ", whose own file-safe form (and so its file) would differ.
  std::string_view s = out;
  for (;;) {
    std::size_t before = s.size();
    s = base::unicode::trim(s);
    while (!s.empty() && s.front() == '.') s.remove_prefix(1);
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    // A pass that removes nothing ends the loop. "a. ." goes to "a. " and then to "a", and a third
    // pass confirms it.
    if (s.size() == before) break;
  }
  if (s.empty()) return "scene";
  return std::string(s);
}

// Prevents a name from reaching another scene's file. A name that equals its own safe form is
// accepted without looking at the disk, so the file may still be absent. One such as "a/b" is
// accepted only if the loaded scene stores that very name.
std::optional<fs::path> scene_file_named(const fs::path& scenes_dir, std::string_view name) {
  const std::string_view trimmed = base::unicode::trim(name);
  if (trimmed.empty()) return std::nullopt;
  fs::path path = scene_file_path(scenes_dir, trimmed);
  if (safe_file_stem(trimmed) == trimmed) return path;
  auto scene = scene_load(path);
  if (scene && base::unicode::trim(scene->name) == trimmed) return path;
  return std::nullopt;
}

// Success means the name is free, and the value is the safe stem to use; an existing file is
// reported as an error.
StoreResult scene_file_exists(const fs::path& scenes_dir, std::string_view new_name) {
  std::string_view trimmed = base::unicode::trim(new_name);
  if (trimmed.empty()) return unexpected(std::string("이름을 입력하세요."));
  std::string safe = safe_file_stem(trimmed);
  fs::path path = scene_file_path(scenes_dir, safe);
  std::error_code ec;
  switch (entry_at(path, ec)) {
    case Entry::Free:
      return safe;
    case Entry::Taken:
      return unexpected(already_exists_text(safe));
    case Entry::Unknown:
      break;
  }
  return unexpected(ConfigError::io_error(path, ec).text());
}

std::vector<SceneFileEntry> scene_files_list(const fs::path& scenes_dir) {
  std::vector<SceneFileEntry> entries;
  for (std::string& name : list_scene_names(scenes_dir)) {
    SceneFileEntry entry;
    fs::path path = scene_file_path(scenes_dir, name);
    entry.modified = modified_time(path);
    // A scene that can't be loaded stays in the list with its error text, so one bad file doesn't
    // hide the others.
    auto scene = scene_load(path);
    if (scene) {
      for (const Actor& a : scene->actors) {
        entry.actors.push_back(a.name);
        // Only the first output's port is listed, and an actor without outputs adds none, so ports
        // and actors don't line up by index.
        if (!a.outputs.empty()) entry.ports.push_back(a.outputs.front().port);
      }
    } else {
      entry.error = scene.error().text();
    }
    entry.name = std::move(name);
    entries.push_back(std::move(entry));
  }
  // Newest first, with entries of unknown time at the end. Two unknown times compare as equal,
  // which keeps the ordering consistent, and the stable sort leaves ties in listing order.
  std::stable_sort(entries.begin(), entries.end(), [](const SceneFileEntry& a, const SceneFileEntry& b) {
    if (!a.modified || !b.modified) return a.modified.has_value() && !b.modified.has_value();
    return *a.modified > *b.modified;
  });
  return entries;
}

StoreResult scene_files_create(const fs::path& scenes_dir, std::string_view name) {
  auto safe = scene_file_exists(scenes_dir, name);
  if (!safe) return safe;
  Scene scene = scene_default();
  scene.name = *safe;
  auto saved = save_json_atomic_new(scene_file_path(scenes_dir, *safe), scene_to_json_pretty(scene));
  if (!saved) {
    // Another process can take the name after the check above; the user then sees the same message
    // as if it had been taken from the start.
    if (is_file_exists(saved.error())) return unexpected(already_exists_text(*safe));
    return unexpected(saved.error().text());
  }
  return safe;
}

// The new file is written before the old one is removed, so a failed write leaves the original in
// place. The order must stay that way.
StoreResult scene_files_rename(const DataPaths& paths, std::string_view given, std::string_view new_name) {
  const std::optional<fs::path> source = scene_file_named(paths.scenes, given);
  if (!source) return unexpected(missing_text(given));
  const std::string_view current = base::unicode::trim(given);
  // The same name, or one whose file-safe form is that name (blanks or dots a file name drops), is
  // no rename; another name of the same file is taken, not answered as renamed.
  const std::string_view wanted = base::unicode::trim(new_name);
  // With the current name "a", asking for "a." succeeds without touching the disk.
  if (wanted == current || safe_file_stem(wanted) == current) return std::string(current);
  auto safe = scene_file_exists(paths.scenes, new_name);
  if (!safe) return safe;

  auto scene = load_existing(paths.scenes, current);
  if (!scene) return unexpected(std::move(scene).error());
  scene->name = *safe;
  fs::path target = scene_file_path(paths.scenes, *safe);
  auto saved = save_json_atomic_new(target, scene_to_json_pretty(*scene));
  if (!saved) {
    if (is_file_exists(saved.error())) return unexpected(already_exists_text(*safe));
    return unexpected(saved.error().text());
  }

  // Uses the path resolved at the start, since the old name alone need not be the file's stem.
  if (::unlink(source->c_str()) != 0) {
    return unexpected(std::error_code(errno, std::system_category()).message());
  }

  auto state = app_state_file_load(paths.state);
  // The state may name the file by another of its scene's names.
  if (state && state->last_scene && scene_file_path(paths.scenes, *state->last_scene) == *source) {
    state->last_scene = *safe;
    (void)app_state_file_save(paths.state, *state);
  }
  return safe;
}

StoreResult scene_files_duplicate(const fs::path& scenes_dir, std::string_view name) {
  auto scene = load_existing(scenes_dir, name);
  if (!scene) return unexpected(std::move(scene).error());
  // The suffix number starts at 2: n = 0 gives "A 복사본", n = 1 gives "A 복사본 2".
  return save_under_first_free_name(scenes_dir, std::move(scene).value(), [&](std::uint64_t n) {
    std::string candidate(base::unicode::trim(name));
    candidate += " 복사본";
    if (n > 0) {
      candidate += ' ';
      candidate += std::to_string(n + 1);
    }
    return candidate;
  });
}

base::Status<std::string> scene_files_delete(const fs::path& scenes_dir, std::string_view name) {
  const std::optional<fs::path> path = scene_file_named(scenes_dir, name);
  if (!path) return unexpected(missing_text(name));
  if (::unlink(path->c_str()) == 0) return base::Ok{};
  // scene_file_named can return a path without checking that a file is there, so absence may only
  // show up here.
  if (errno == ENOENT) return unexpected(missing_text(name));
  return unexpected(std::error_code(errno, std::system_category()).message());
}

StoreResult scene_files_add(const fs::path& scenes_dir, Scene scene) {
  // Copied first because the scene is moved into the call below while the lambda still needs its
  // name.
  std::string base = scene.name;
  // The scene's own name is tried first. For "A" the next ones are "A (imported)", then "A
  // (imported) 2" at n = 2.
  return save_under_first_free_name(scenes_dir, std::move(scene), [&](std::uint64_t n) {
    if (n == 0) return base;
    std::string candidate = base + " (imported)";
    if (n > 1) {
      candidate += ' ';
      candidate += std::to_string(n);
    }
    return candidate;
  });
}

std::string scene_read_error(std::string_view name, const ConfigError& error) {
  std::string out = quoted_name_text(name, "씬 파일을 읽지 못했어요: ");
  out += error.text();
  return out;
}

}  // namespace plimo::core
