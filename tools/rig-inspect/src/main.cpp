// rig-inspect CHAR.fbx [--override ROLE=ID|none]... [--fingers] [--surfaces] [--controls C.json]
// [--calibration FRAMES.json] [--proxy OUT.json] [--take TAKE.ptk]: prints the character rig that
// the rig builder makes of a binary FBX file (roles, issues and rest setup), and on request its
// finger roles, skinned surfaces and solver inputs (with the given or the default controls, and
// from calibration frames), as JSON, with what a take's FBX export would refuse of the character
// (of that take with --take); --proxy also writes the proxy body of its surfaces to OUT.json.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "plimo/base/json_write.hpp"
#include "plimo/base/text_escape.hpp"
#include "plimo/core/recording/fbx/binary.hpp"
#include "plimo/core/recording/fbx/retarget.hpp"
#include "plimo/core/recording/fbx/take_export.hpp"
#include "plimo/core/recording/ptk.hpp"
#include "plimo/platform/files.hpp"
#include "plimo/rig/character.hpp"
#include "rig_json.hpp"
#include "solver_json.hpp"
#include "surface_json.hpp"

namespace {

// Character files are tens of megabytes at most; this leaves room for large scenes.
constexpr std::uint64_t kMaxFileBytes = std::uint64_t{2} << 30;

void usage() {
  std::fputs(
      "usage: rig-inspect CHAR.fbx [--override ROLE=ID|none]... [--fingers] [--surfaces] [--controls C.json]\n"
      "                   [--calibration FRAMES.json] [--proxy OUT.json] [--take TAKE.ptk]\n",
      stderr);
}

// ROLE=ID or ROLE=none.
bool parse_override(std::string_view text, plimo::rig::RoleOverrides& out) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  const std::string role(text.substr(0, eq));
  const std::string_view value = text.substr(eq + 1);
  if (value == "none") {
    out.insert_or_assign(role, std::nullopt);
    return true;
  }
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), id);
  if (ec != std::errc() || end != value.data() + value.size() || value.empty()) return false;
  out.insert_or_assign(role, id);
  return true;
}

// What `plimo export-fbx --character` refuses of this file, by the export's own checks and in its
// words: [{"code", "message"}], the code null for a refusal that has none. With a take, what the
// export itself answers for that take (nothing when it takes it).
void write_export_issues(plimo::base::json::Writer& w, const std::string& path, std::span<const std::uint8_t> file,
                         const plimo::core::PtkTake* take) {
  std::vector<plimo::core::FbxIssue> issues;
  if (take != nullptr) {
    auto done = plimo::core::take_to_fbx(*take, plimo::core::FbxExportOptions{std::nullopt, path});
    if (!done && done.error().kind == plimo::core::FbxExportError::Kind::Mismatch) {
      issues = std::move(done).error().issues;
    } else if (!done) {
      issues.push_back({plimo::core::fbx_export_error_text(done.error()), {}});
    }
  } else if (auto doc = plimo::core::fbx_read_file(file)) {
    issues = plimo::core::fbx_character_export_issues(*doc);
  } else {
    issues.push_back({"캐릭터 FBX를 읽지 못했어요: " + doc.error(), {}});
  }
  w.key("exportIssues");
  w.begin_array();
  for (const plimo::core::FbxIssue& i : issues) {
    w.begin_object();
    w.key("code");
    if (i.code.empty()) {
      w.null();
    } else {
      w.string(i.code);
    }
    w.key("message");
    w.string(i.message);
    w.end_object();
  }
  w.end_array();
}

// Writes text to path (created or truncated; never through a link at the name).
std::error_code write_file(const std::string& path, std::string_view text) {
  auto fd = plimo::platform::open_write_nofollow(path, 0644, O_TRUNC);
  if (!fd) return fd.error();
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd->get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::generic_category()};
    }
    done += std::size_t(n);
  }
  return fd->close();
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  plimo::rig::RoleOverrides overrides;
  bool fingers = false;
  bool surfaces = false;
  std::string controls_path, frames_path, proxy_path, take_path;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      usage();
      return 0;
    }
    if (arg == "--fingers") {
      fingers = true;
      continue;
    }
    if (arg == "--surfaces") {
      surfaces = true;
      continue;
    }
    if (arg == "--controls" || arg == "--calibration" || arg == "--proxy" || arg == "--take") {
      if (i + 1 >= argc) {
        usage();
        return 2;
      }
      (arg == "--controls" ? controls_path
       : arg == "--proxy"  ? proxy_path
       : arg == "--take"   ? take_path
                           : frames_path) = argv[++i];
      continue;
    }
    if (arg == "--override" || arg.starts_with("--override=")) {
      std::string_view value;
      if (arg == "--override") {
        if (i + 1 >= argc) {
          usage();
          return 2;
        }
        value = argv[++i];
      } else {
        value = arg.substr(std::string_view("--override=").size());
      }
      if (!parse_override(value, overrides)) {
        std::fprintf(stderr, "rig-inspect: not ROLE=ID or ROLE=none: %s\n",
                     plimo::base::escape_controls(value).c_str());
        return 2;
      }
    } else if (path.empty() && !arg.starts_with("--")) {
      path = arg;
    } else {
      usage();
      return 2;
    }
  }
  if (path.empty()) {
    usage();
    return 2;
  }
  auto bytes = plimo::platform::read_regular_file(path, kMaxFileBytes);
  if (!bytes) {
    std::fprintf(stderr, "rig-inspect: %s: %s\n", plimo::base::escape_controls(path).c_str(),
                 plimo::platform::read_error_text(bytes.error()).c_str());
    return 1;
  }
  auto rig = plimo::rig::rig_load_character(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), overrides);
  if (!rig) {
    // Detection errors carry override keys and role names, which come from outside.
    std::fprintf(stderr, "rig-inspect: %s\n", plimo::base::escape_controls(rig.error()).c_str());
    return 1;
  }
  const bool solver = !controls_path.empty() || !frames_path.empty();
  plimo::rig::Controls controls = plimo::rig::controls_default();
  std::string frames_text;
  const auto read_text = [&](const std::string& p, std::string& out) {
    auto text = plimo::platform::read_regular_file(p, kMaxFileBytes);
    if (!text) {
      std::fprintf(stderr, "rig-inspect: %s: %s\n", plimo::base::escape_controls(p).c_str(),
                   plimo::platform::read_error_text(text.error()).c_str());
      return false;
    }
    out.assign(text->begin(), text->end());
    return true;
  };
  if (!controls_path.empty()) {
    std::string text;
    if (!read_text(controls_path, text)) return 1;
    auto read = plimo::rig::controls_from_text(text);
    if (!read) {
      std::fprintf(stderr, "rig-inspect: %s: %s\n", plimo::base::escape_controls(controls_path).c_str(),
                   plimo::base::escape_controls(read.error()).c_str());
      return 1;
    }
    controls = std::move(*read);
  }
  if (!frames_path.empty() && !read_text(frames_path, frames_text)) return 1;
  std::optional<plimo::core::PtkTake> take;
  if (!take_path.empty()) {
    auto loaded = plimo::core::ptk_load(take_path);
    if (!loaded) {
      std::fprintf(stderr, "rig-inspect: %s: %s\n", plimo::base::escape_controls(take_path).c_str(),
                   plimo::base::escape_controls(loaded.error().text()).c_str());
      return 1;
    }
    take = std::move(*loaded);
  }
  plimo::base::json::Value solver_inputs;
  if (solver) {
    auto inputs = plimo::tools::solver_inputs_json(*rig, controls, frames_text);
    if (!inputs) {
      std::fprintf(stderr, "rig-inspect: %s\n", plimo::base::escape_controls(inputs.error()).c_str());
      return 1;
    }
    solver_inputs = std::move(*inputs);
  }
  // Bone names come from the file: nothing in them may act on a terminal.
  const std::span<const std::uint8_t> file(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  if (!proxy_path.empty()) {
    auto proxy = plimo::tools::proxy_json(*rig, file);
    if (!proxy) {
      std::fprintf(stderr, "rig-inspect: %s\n", plimo::base::escape_controls(proxy.error()).c_str());
      return 1;
    }
    if (const auto ec = write_file(proxy_path, *proxy)) {
      std::fprintf(stderr, "rig-inspect: %s: %s\n", plimo::base::escape_controls(proxy_path).c_str(),
                   ec.message().c_str());
      return 1;
    }
  }
  const std::string json =
      plimo::base::json_text_for_terminal(plimo::tools::character_rig_json(*rig, [&](plimo::base::json::Writer& w) {
        write_export_issues(w, path, file, take ? &*take : nullptr);
        if (fingers) plimo::tools::write_fingers(w, *rig);
        if (surfaces) plimo::tools::write_surfaces(w, *rig, file);
        if (solver) {
          w.key("solverInputs");
          w.value(solver_inputs);
        }
      }));
  std::fwrite(json.data(), 1, json.size(), stdout);
  return 0;
}
