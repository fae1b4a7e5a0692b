// Application views.
#include "plimo/app/runtime/views/app_views.hpp"

#include <utility>

namespace plimo::app::views {

namespace {

// Null marks an absent text, which keeps it distinct from a present but empty one.
void write_text_or_null(json::Writer& w, const std::optional<std::string>& s) {
  if (s) {
    w.string(*s);
  } else {
    w.null();
  }
}

// A bucket without a value is written as null instead of being dropped, so the later buckets keep
// their positions: {1, none, 3} becomes three elements with null in the middle.
void write_buckets(json::Writer& w, const std::vector<std::optional<float>>& buckets) {
  w.begin_array();
  for (const std::optional<float>& v : buckets) {
    if (v) {
      w.f32(*v);
    } else {
      w.null();
    }
  }
  w.end_array();
}

}  // namespace

// An error status is passed on unchanged and no JSON is built for it. Otherwise the writer fills
// the local string, which is complete only after the object is closed.
base::Result<std::string, std::string> cli_path_status_to_json(const base::Result<CliPathStatus, std::string>& status) {
  if (!status) return base::unexpected(status.error());
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("dir");
  w.string(status->dir);
  w.key("installed");
  w.boolean(status->installed);
  w.key("shadowed_by");
  write_text_or_null(w, status->shadowed_by);
  w.key("link");
  write_text_or_null(w, status->link);
  w.key("on_path");
  w.boolean(status->on_path);
  w.end_object();
  return out;
}

// The time and the level are converted by helpers, while seq, target and message are copied as
// they are.
LogLine log_line_from_entry(const LogEntry& entry) {
  LogLine line;
  line.seq = entry.seq;
  line.at = log_entry_unix_seconds(entry);
  line.level = log_entry_level_name(entry.level);
  line.target = entry.target;
  line.message = entry.message;
  return line;
}

json::Value log_line_to_value(const LogLine& line) {
  json::Object o;
  o.reserve(5);
  o.insert_or_assign("seq", line.seq);
  o.insert_or_assign("at", line.at);
  o.insert_or_assign("level", line.level);
  o.insert_or_assign("target", line.target);
  o.insert_or_assign("message", line.message);
  return o;
}

// Keeps the order of the input; an empty span gives an empty array, not null.
json::Value log_lines_to_value(std::span<const LogLine> lines) {
  json::Array a;
  a.reserve(lines.size());
  for (const LogLine& l : lines) a.push_back(log_line_to_value(l));
  return a;
}

// Builds the same two keys as scene_issues_to_json, so a change to one form has to be made in the
// other as well.
json::Value scene_issues_to_value(std::span<const core::SceneIssue> issues) {
  json::Array a;
  a.reserve(issues.size());
  for (const core::SceneIssue& i : issues) {
    json::Object o;
    o.reserve(2);
    o.insert_or_assign("actor", i.actor ? json::Value(*i.actor) : json::Value());
    o.insert_or_assign("message", i.message);
    a.emplace_back(std::move(o));
  }
  return a;
}

void scene_issues_to_json(json::Writer& w, std::span<const core::SceneIssue> issues) {
  w.begin_array();
  for (const core::SceneIssue& i : issues) {
    w.begin_object();
    w.key("actor");
    // The test is for presence, not for the number, so an actor of 0 is written as 0 and only a
    // missing one as null.
    if (i.actor) {
      w.u64(*i.actor);
    } else {
      w.null();
    }
    w.key("message");
    w.string(i.message);
    w.end_object();
  }
  w.end_array();
}

// The optional fields keep their keys and get null when absent, so the set of keys is the same for
// each agent.
void agent_status_to_json(json::Writer& w, const AgentStatus& s) {
  w.begin_object();
  w.key("id");
  w.string(s.id);
  w.key("name");
  w.string(s.name);
  w.key("installed");
  w.boolean(s.installed);
  w.key("connected");
  w.boolean(s.connected);
  w.key("outdated");
  w.boolean(s.outdated);
  w.key("config_path");
  write_text_or_null(w, s.config_path);
  w.key("snippet");
  w.string(s.snippet);
  w.key("restart_hint");
  w.string(s.restart_hint);
  w.key("error");
  write_text_or_null(w, s.error);
  w.end_object();
}

// Starts with a key, so the caller must already have an object open in the writer and must close
// it afterwards.
void take_curve_series_to_json(json::Writer& w, std::span<const CurveSeries> series) {
  w.key("series");
  w.begin_array();
  for (const CurveSeries& s : series) {
    w.begin_object();
    w.key("id");
    w.string(s.id);
    w.key("min");
    // Both bucket lists go through the same writer, so gaps in min and max appear as null at their
    // own index.
    write_buckets(w, s.min);
    w.key("max");
    write_buckets(w, s.max);
    w.end_object();
  }
  w.end_array();
}

}  // namespace plimo::app::views
