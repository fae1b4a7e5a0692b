// The local API, PATH, account, update, code-agent and decision-key commands.
#include "plimo/app/commands/connect_commands.hpp"

#include <filesystem>
#include <memory>
#include <utility>

#include "plimo/app/api/auth.hpp"
#include "plimo/app/commands/gui_host.hpp"
#include "plimo/app/runtime/views/app_views.hpp"
#include "plimo/app/services/account/credential_store.hpp"
#include "plimo/app/services/agents/register.hpp"
#include "plimo/app/services/gui/account.hpp"
#include "plimo/app/services/update/install.hpp"
#include "plimo/app/services/update/update.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/base/log.hpp"
#include "plimo/base/unicode.hpp"
#include "plimo/core/config/update_cache.hpp"
#include "plimo/platform/known_folders.hpp"
#include "plimo/platform/user_path.hpp"

namespace plimo::app::commands {

namespace fs = std::filesystem;

namespace {

// Answers the page's commands for the local API and its token, the program's PATH entry, the
// account, code agents, decision keys and program updates. connect_command compares the command's
// name, calls one helper here and gives back its result, or none so that the caller can try the
// next group. The helpers turn a service's own result into a CommandResult: a failure becomes the
// error text, and a view that a service writes as JSON text is parsed back into a value. Update
// changes also go out as events, so other listeners get the same status as the caller. The API and
// updater are read from the registry, whose presence Dispatcher::run checks beforehand from the
// command's spec.
constexpr std::string_view kApiLog = "plimo::api";
constexpr std::string_view kConnectLog = "plimo::gui::connect";

json::Value text_or_null(const std::optional<std::string>& t) { return t ? json::Value(*t) : json::Value(nullptr); }

// A text some writer made as JSON, back as a value.
CommandResult parsed(const std::string& text) {
  // A text that does not parse becomes the command's error, so a faulty writer shows up as a
  // refused command, not as an exception.
  auto v = json::parse(text);
  if (!v) return base::unexpected(v.error().text());
  return std::move(*v);
}

CommandResult api_status(const api::ApiServer& server) {
  const api::ApiInfo info = api::api_info(server);
  json::Object o;
  o.insert_or_assign("enabled", info.enabled);
  o.insert_or_assign("port", std::uint64_t{info.port});
  o.insert_or_assign("running", info.running);
  o.insert_or_assign("url", text_or_null(info.url));
  o.insert_or_assign("error", text_or_null(info.error));
  o.insert_or_assign("token_file", info.token_file);
  return json::Value(std::move(o));
}

CommandResult api_token_rotate(api::ApiServer& server) {
  // The new token is made first and handed to the server only on success; when that fails, the
  // server goes on with the token it had. The log line names the file, not the token.
  auto token = api::api_token_generate(server.token_path());
  if (!token) return base::unexpected(std::move(token.error()));
  base::log_info(kApiLog, "로컬 API 토큰을 새로 만들었어요: " + server.token_path().string());
  api::api_server_use_token(server, *token);
  return json::Value(std::move(*token));
}

CommandResult cli_path_status() {
  const platform::UserPathStatus s =
      platform::user_path_check(platform::executable_path(), platform::UserPathEnv::from_process());
  // An empty link text means there is none and is shown as null, not as an empty string.
  views::CliPathStatus v{s.dir, s.installed, s.shadowed_by,
                         s.link.empty() ? std::nullopt : std::optional<std::string>(s.link), s.link_dir_on_path};
  auto text = views::cli_path_status_to_json(v);
  if (!text) return base::unexpected(std::move(text.error()));
  return parsed(*text);
}

// Adds or removes the program, then reads the status afresh, so the page gets what the check finds
// after the change and not what was asked for. A failed change answers its error with no status.
CommandResult cli_path_set(bool on) {
  const auto program = platform::executable_path();
  const auto env = platform::UserPathEnv::from_process();
  auto done = on ? platform::user_path_add(program, env) : platform::user_path_remove(program, env);
  if (!done) return base::unexpected(std::move(done.error()));
  return cli_path_status();
}

CommandResult account_view(const AccountView& v) { return parsed(account_view_to_json(v)); }

CommandResult account_answer(AccountAnswer answer) {
  if (!answer) return base::unexpected(std::move(answer.error()));
  return account_view(*answer);
}

CommandResult account_done(AccountDone done) {
  if (!done) return base::unexpected(std::move(done.error()));
  return json::Value(nullptr);
}

// Writes every agent's row into one JSON array and parses it once; with no agents the answer is an
// empty array, not null.
CommandResult agents_list(const AppState& s) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const AgentStatus& a : agents_status_list(s.paths.data_dir)) views::agent_status_to_json(w, a);
  w.end_array();
  return parsed(out);
}

// Shared by connecting and disconnecting: both answer the agent's new row in the form agents_list
// uses, so a page can replace just that row.
CommandResult agent_row(base::Result<AgentStatus, std::string> row) {
  if (!row) return base::unexpected(std::move(row.error()));
  std::string out;
  json::Writer w(out);
  views::agent_status_to_json(w, *row);
  return parsed(out);
}

// Stores the key without its surrounding blanks: "  abc " is kept as "abc". An empty or blank key
// means forget it, so "   " deletes the stored one and still answers null.
CommandResult decision_set_key(std::string_view provider, std::string_view key) {
  const CredentialStore store(decision_key_target(provider));
  const std::string_view trimmed = base::unicode::trim(key);
  if (trimmed.empty()) {
    store.cred_delete();
  } else if (auto written = store.cred_write(trimmed); !written) {
    return base::unexpected(std::move(written.error()));
  }
  return json::Value(nullptr);
}

CommandResult decision_key_status(std::string_view provider) {
  // The key itself is dropped at once: it never reaches the page or the log.
  const bool present = CredentialStore(decision_key_target(provider)).cred_read().has_value();
  return json::Value(present);
}

// Without a sink the event is dropped and the command goes on. The local shared_ptr keeps the sink
// alive during the call, even if set_events replaces it meanwhile.
void emit(Registry& r, std::string_view name, const std::string& payload) {
  if (auto events = r.events()) events->emit(name, payload);
}

// The event and the answer are made from one text, so the asking page and the listeners can't be
// told different states.
CommandResult update_answer(Registry& r, const UpdateStatus& status) {
  const std::string text = update_status_to_json(status);
  emit(r, "update", text);
  return parsed(text);
}

// Sets the skipped version, or clears it when version is none, and answers the new status. The
// lock ends with the inner block, so the status is built and the event sent without holding u.mu.
CommandResult update_skip(Registry& r, Updater& u, std::optional<std::string> version) {
  {
    std::lock_guard lock(u.mu);
    u.cache.skipped = std::move(version);
    // A failed write keeps the choice for this run.
    (void)core::update_file_write(u.cache_path, u.cache);
  }
  return update_answer(r, update_status_build(u));
}

bool recording(AppState& s) {
  api::RuntimeGuard slot = s.lock_runtime();
  // An empty slot means no scene's runtime is there, hence no recording; it must be tested before
  // the engine is reached. The slot is released on return.
  return *slot && (*slot)->engine.status()->recording.active;
}

// Checks, downloads and stages an update, then asks the window to close. The refusals before
// begin() have claimed nothing and need no clean-up; after it, each failure has to give back what
// was claimed or staged.
CommandResult update_install(Registry& r) {
  const UpdaterConfig config = updater_config_from_env();
  auto key = updater_config_check(config);
  if (!key) return base::unexpected("업데이트를 준비하지 못했어요: " + key.error());
  const auto program = platform::executable_path();
  if (!program) return base::unexpected(std::string("업데이트를 준비하지 못했어요: 실행 파일 위치를 알 수 없어요"));
  auto offer = updater_check(config);
  if (!offer) return base::unexpected("업데이트 정보를 받지 못했어요: " + offer.error());
  // Two layers: the outer result says whether the check worked, the inner optional whether there
  // is anything newer. Both must hold before the offer is read below.
  if (!*offer) return base::unexpected(std::string("이미 최신 버전이에요."));
  // The install ends the program; a recording would be cut short.
  if (recording(r.s())) return base::unexpected(std::string(kUpdateRefusedWhileRecording));
  UpdateInstaller& installer = update_installer();
  // Lets one install run at a time; a second command is refused here before it downloads anything.
  if (!installer.begin()) return base::unexpected(std::string(kUpdateAlreadyRunning));
  base::log_info(kConnectLog, (*offer)->version + " 업데이트를 받아 설치해요");
  auto staged = update_stage(**offer, *key, *program, [&r](std::uint64_t received, std::optional<std::uint64_t> total) {
    // A JSON pair of bytes received and total: 1024 of 4096 gives [1024,4096], and an unknown
    // total gives [1024,null].
    std::string payload = "[" + std::to_string(received) + "," + (total ? std::to_string(*total) : "null") + "]";
    emit(r, "update-progress", payload);
  });
  if (!staged) {
    installer.abandon();
    return base::unexpected("업데이트를 설치하지 못했어요: " + staged.error());
  }
  // Handed over before quit(), because closing may end the program and the swap that follows needs
  // the staged update by then.
  installer.set_staged(std::move(*staged));
  // The window ends the normal way (settings saved, engine stopped); the swap and the restart
  // come after that.
  if (!r.quit()) {
    // quit() fails only when no quit function is set. The window then stays open, so the staged
    // update is taken back and discarded.
    if (auto dropped = installer.take_staged()) update_discard(*dropped);
    return base::unexpected(std::string("업데이트를 설치하지 못했어요: 창을 닫을 수 없어요"));
  }
  return json::Value(nullptr);
}

}  // namespace

// The spec fixes the order and types of the arguments: text(0) or std::get here must match what
// the command table declares, or the access throws.
std::optional<CommandResult> connect_command(Call& c) {
  const std::string_view n = c.spec.name;
  AppState& s = c.registry.s();
  // The API is dereferenced without a test, so the specs of these commands must list it as state.
  // The temporary shared_ptr lives until the call ends and keeps the server alive.
  if (n == "api_status") return api_status(*c.registry.api());
  if (n == "api_token") return json::Value(text_or_null(c.registry.api()->token()));
  if (n == "api_token_rotate") return api_token_rotate(*c.registry.api());
  if (n == "cli_path_set") return cli_path_set(std::get<bool>(c.args.at(0)));
  if (n == "cli_path_status") return cli_path_status();

  if (n == "account_get") return account_view(s.account->view());
  if (n == "account_sign_up") return account_answer(account_sign_up(*s.account, c.text(0), c.text(1)));
  if (n == "account_sign_in") return account_answer(account_sign_in(*s.account, c.text(0), c.text(1)));
  if (n == "account_verify_email") return account_answer(account_verify_email(*s.account, c.text(0)));
  if (n == "account_resend_code") return account_done(account_resend_code(*s.account));
  if (n == "account_cancel_verify") return account_view(account_cancel_verification(*s.account));
  if (n == "account_send_reset") return account_done(account_send_reset(*s.account, c.text(0)));
  if (n == "account_reset_password") {
    return account_answer(account_reset_password(*s.account, c.text(0), c.text(1), c.text(2)));
  }
  if (n == "account_sign_out") return account_view(account_sign_out(*s.account));

  if (n == "agents_list") return agents_list(s);
  if (n == "agent_connect") return agent_row(agent_register(c.text(0), fs::path(s.paths.data_dir)));
  if (n == "agent_disconnect") return agent_row(agent_unregister(c.text(0), fs::path(s.paths.data_dir)));
  if (n == "decision_set_key") return decision_set_key(c.text(0), c.text(1));
  if (n == "decision_key_status") return decision_key_status(c.text(0));

  // Only answers the caller; update_check and update_skip also send the update event.
  if (n == "update_status") return parsed(update_status_to_json(update_status_build(*c.registry.updater())));
  if (n == "update_check" || n == "update_skip") {
    const std::shared_ptr<Updater> u = c.registry.updater();
    if (!u) return base::unexpected(state_error_text("u", n));
    if (n == "update_check") return update_answer(c.registry, update_fetch_latest(*u));
    std::optional<std::string> version;
    // A missing or null version was read as monostate, so get_if finds no string, version stays
    // none and the skipped version is cleared.
    if (auto* v = std::get_if<std::string>(&c.args.at(0))) version = std::move(*v);
    return update_skip(c.registry, *u, std::move(version));
  }
  if (n == "update_install") return update_install(c.registry);
  return std::nullopt;
}

}  // namespace plimo::app::commands
