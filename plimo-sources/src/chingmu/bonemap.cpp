/*
 * Keeps the segment table of one human on one host in a JSON file, so that names and parents found
 * once can be used again. Saving numbers the sensors from the human id, adds the humanoid bone
 * name where a segment name matches one, and reports any failure as text. Loading builds a table
 * of fixed length from the file and gives it back when enough of its names match humanoid bones;
 * every failure on that way gives nullopt. Both sides get the path from the same name function, so
 * host and human must be the same in both calls.
 */
#include "plimo/sources/chingmu/bonemap.hpp"

#include <limits>
#include <utility>

#include "plimo/base/json_record.hpp"
#include "plimo/base/unicode.hpp"
#include "plimo/core/config/json_file.hpp"
#include "plimo/core/recording/session.hpp"

namespace plimo::sources::chingmu {

namespace json = base::json;

namespace {

// A segment without a parent is saved with parentIndex -1 and no parentSensor; loading takes any
// parentIndex outside the table as no parent.
struct Row {
  std::uint64_t boneIndex = 0;
  std::optional<std::int32_t> sensor;
  std::optional<std::int32_t> parentSensor;
  std::optional<std::int64_t> parentIndex;
  std::string name;
  std::optional<std::string> vmcName;
};

struct File {
  std::uint32_t schemaVersion = 0;
  std::string generatedAt;
  std::string host;
  std::uint32_t humanId = 0;
  std::int32_t baseSensor = 0;
  std::vector<Row> rows;
};

inline constexpr auto kRow = json::record<Row>(
    "Row", json::required("boneIndex", &Row::boneIndex), json::field("sensor", &Row::sensor),
    json::field("parentSensor", &Row::parentSensor), json::field("parentIndex", &Row::parentIndex),
    json::field("name", &Row::name), json::field("vmcName", &Row::vmcName).omit_when(json::is_none<std::string>));

inline constexpr auto kFile = json::record<File>(
    "File", json::field("schemaVersion", &File::schemaVersion), json::field("generatedAt", &File::generatedAt),
    json::field("host", &File::host), json::field("humanId", &File::humanId),
    json::field("baseSensor", &File::baseSensor), json::required("rows", &File::rows, json::list(kRow)));

constexpr std::size_t kRows = core::kChingMuSegmentCount;

}  // namespace

std::string bone_map_file_name(std::string_view host, std::uint32_t human) {
  std::string out;
  std::size_t i = 0;
  while (i < host.size()) {
    const std::size_t at = i;
    const int cp = base::unicode::next_code_point(host, i);
    // The kept text is copied as the bytes from at to i, so a letter of several bytes stays whole,
    // while any other code point becomes one underscore.
    if (cp >= 0 && (base::unicode::is_alphanumeric(cp) || cp == '-' || cp == '.' || cp == '@' || cp == '_')) {
      out.append(host.substr(at, i - at));
    } else {
      out.push_back('_');
    }
  }
  out += "_human" + std::to_string(human) + ".bone_map.json";
  return out;
}

base::Status<std::string> bone_map_save(const std::filesystem::path& folder, std::string_view host, std::uint32_t human,
                                        std::span<const core::SegmentRow> rows) {
  // Human 2 gives base 600, so segment 5 is sensor 605. The sum is made in 64 bits because a large
  // human id would overflow 32 bits before the check below could refuse it.
  const std::int64_t base = 300 + 150 * static_cast<std::int64_t>(human);
  if (base + static_cast<std::int64_t>(rows.size()) > std::numeric_limits<std::int32_t>::max()) {
    return base::unexpected("bone map: human id " + std::to_string(human) + " out of range");
  }
  File f;
  f.schemaVersion = 1;
  f.generatedAt = core::utc_now_iso8601();
  f.host = std::string(host);
  f.humanId = human;
  f.baseSensor = static_cast<std::int32_t>(base);
  f.rows.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Row r;
    r.boneIndex = i;
    r.sensor = static_cast<std::int32_t>(base + static_cast<std::int64_t>(i));
    if (rows[i].parent) {
      r.parentIndex = *rows[i].parent;
      r.parentSensor = static_cast<std::int32_t>(base + *rows[i].parent);
    } else {
      r.parentIndex = -1;
    }
    r.name = rows[i].name;
    // The name is matched here once, and its standard spelling is stored beside the segment's own
    // name, which bone_map_load then prefers.
    if (const auto b = core::match_humanoid_bone(r.name); b && *b < vmc::kHumanBoneCount) {
      r.vmcName = std::string(vmc::human_bone_name(*b));
    }
    f.rows.push_back(std::move(r));
  }
  const std::filesystem::path path = folder / bone_map_file_name(host, human);
  auto saved = core::save_json_atomic(path, json::to_json_pretty(kFile, f));
  if (!saved) return base::unexpected("bone map save: " + saved.error().text());
  return base::Ok{};
}

std::optional<std::vector<core::SegmentRow>> bone_map_load(const std::filesystem::path& folder, std::string_view host,
                                                           std::uint32_t human) {
  const std::filesystem::path path = folder / bone_map_file_name(host, human);
  auto bytes = core::read_config_file(path, kBoneMapFileMaxBytes);
  if (!bytes || !bytes->has_value()) return std::nullopt;
  auto file = json::from_text(**bytes, kFile);
  if (!file) return std::nullopt;
  // The table has its full length whatever the file holds: segments the file lacks keep default
  // rows, and rows with an index past the end are skipped.
  std::vector<core::SegmentRow> rows(kRows);
  for (Row& r : file->rows) {
    if (r.boneIndex >= kRows) continue;
    core::SegmentRow& row = rows[r.boneIndex];
    // When an index comes twice the later row wins, and the reset keeps the earlier row's parent
    // from surviving in it.
    row.parent.reset();
    if (r.parentIndex && *r.parentIndex >= 0 && *r.parentIndex < static_cast<std::int64_t>(kRows)) {
      row.parent = static_cast<std::uint32_t>(*r.parentIndex);
    }
    if (r.vmcName && vmc::human_bone_from_name(*r.vmcName)) {
      row.name = std::move(*r.vmcName);
    } else {
      row.name = std::move(r.name);
    }
  }
  // Counts rows, not different bones, after the names have been chosen, so a vmcName can make a
  // row count whose own name matches nothing.
  int mapped = 0;
  for (const core::SegmentRow& row : rows) {
    if (const auto b = core::match_humanoid_bone(row.name); b && *b < vmc::kHumanBoneCount) ++mapped;
  }
  if (mapped < core::kChingMuMinMappedBones) return std::nullopt;
  return rows;
}

}  // namespace plimo::sources::chingmu
