// The local tasks `connect` and `disconnect`, on the agent registration of plimo-app-services.
#include "plimo/app/tasks/agent_tasks.hpp"

#include <algorithm>

#include "plimo/app/common/paths.hpp"
#include "plimo/app/services/agents/register.hpp"
#include "plimo/base/log.hpp"
#include "plimo/base/text_escape.hpp"

namespace plimo::app {

namespace {

std::string padded(std::string_view s, std::size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

// Outside text, escaped; the entry that follows a request to put it in by hand keeps its lines.
std::string printable_error(std::string_view text) {
  const std::string request = std::string(kAgentAddByHand) + "\n";
  std::size_t at = text.find(request);
  if (at == std::string_view::npos) return base::escape_controls(text);
  at += request.size();
  std::string out = base::escape_controls(text.substr(0, at - 1));
  while (at <= text.size()) {
    const std::size_t nl = std::min(text.find('\n', at), text.size());
    out += '\n';
    out += base::escape_controls(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

std::string_view state_text(const AgentStatus& s) {
  if (s.connected && s.outdated) return "연결됨 (다른 경로, 다시 연결 필요)";
  if (s.connected) return "연결됨";
  if (s.installed) return "설치됨";
  return "설치 안 됨";
}

}  // namespace

base::Status<std::string> run_connect_task(const std::optional<std::string>& client,
                                           const std::optional<std::filesystem::path>& data_dir, std::ostream& out) {
  // These tasks set up no logging: only their own lines reach the console. They write nothing
  // into the data folder: only its path goes into the entry.
  base::set_log_level(base::LogLevel::Error);
  const core::DataPaths paths = choose_data_dir(data_dir, data_dir_places());
  if (!client) {
    out << "연결할 수 있는 코드 에이전트 (plimo connect <이름>)\n\n";
    for (const AgentStatus& s : agents_status_list(paths.data_dir)) {
      out << "  " << padded(s.id, 15) << " " << padded(s.name, 16) << " " << state_text(s) << "\n";
    }
    out.flush();
    return base::Ok{};
  }
  // What the user typed and what an agent's tool said are outside text.
  auto status = agent_register(*client, paths.data_dir);
  if (!status) return base::unexpected(printable_error(status.error()));
  out << status->name << "에 연결했어요. " << status->restart_hint << std::endl;
  return base::Ok{};
}

base::Status<std::string> run_disconnect_task(const std::string& client,
                                              const std::optional<std::filesystem::path>& data_dir, std::ostream& out) {
  base::set_log_level(base::LogLevel::Error);
  const core::DataPaths paths = choose_data_dir(data_dir, data_dir_places());
  auto status = agent_unregister(client, paths.data_dir);
  if (!status) return base::unexpected(printable_error(status.error()));
  out << status->name << "에서 Plimo를 뺐어요." << std::endl;
  return base::Ok{};
}

}  // namespace plimo::app
