// The page's commands: the shell commands the access table grants, the refusals, the program's
// own commands, and the context the shell is handed.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "plimo/app/commands/dispatch.hpp"
#include "plimo/app/window/identity.hpp"
#include "plimo/app/window/window.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/version.hpp"
#include "plimo/core/config/data_paths.hpp"

namespace plimo::app::window {
namespace {

// Stands in for the real window: it records window actions and reports whatever maximized is set
// to, so a test can see what the dispatcher passed on without a display.
class FakeShell final : public platform::WindowShell {
 public:
  int run() override { return 0; }
  void quit(int) override {}
  void present() override {}
  void emit(const std::string&, const std::string&) override {}
  void window_action(platform::WindowAction a) override { actions.push_back(a); }
  bool is_maximized() override { return maximized; }
  void message_box(bool, const std::string&, const std::string&) override {}
  // Answers at once with no path, as if nothing was picked, so a caller waiting on the callback is
  // not left hanging.
  void pick(platform::PickRequest, std::function<void(std::optional<std::string>)> done) override {
    done(std::nullopt);
  }
  std::vector<platform::WindowAction> actions;
  bool maximized = false;
};

// A refusal and a missing answer both leave ok false; called is what tells them apart.
struct Answer {
  bool called = false;
  bool ok = false;
  std::string text;
};

// The callback writes into a local by reference, so this helper is only for commands answered
// before the dispatcher returns. A command that answers later, from another thread, needs a
// promise, as in the test with the command layer.
Answer call(const Dispatcher& d, const std::string& name, const std::string& args = "{}") {
  Answer a;
  d(platform::WindowCommand{name, args, [&a](bool ok, std::string text) {
                              a.called = true;
                              a.ok = ok;
                              a.text = std::move(text);
                            }});
  return a;
}

TEST(WindowCommands, WindowControlsRunAndAnswer) {
  const WindowContext ctx = build_window_context(EmbeddedAssets::builtin());
  FakeShell shell;
  Dispatcher d(ctx, &shell);
  struct Case {
    const char* name;
    platform::WindowAction action;
  };
  const Case cases[] = {
      {"plugin:window|minimize", platform::WindowAction::Minimize},
      {"plugin:window|maximize", platform::WindowAction::Maximize},
      {"plugin:window|unmaximize", platform::WindowAction::Unmaximize},
      {"plugin:window|toggle_maximize", platform::WindowAction::ToggleMaximize},
      {"plugin:window|close", platform::WindowAction::Close},
      {"plugin:window|start_dragging", platform::WindowAction::StartDragging},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without clearing, the previous case's action would still be in the list and the comparison
    // with a single action would fail.
    shell.actions.clear();
    const Answer a = call(d, c.name);
    ASSERT_TRUE(a.called);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.text, "null");
    // Comparing the whole list also catches an action that is sent twice.
    EXPECT_EQ(shell.actions, std::vector<platform::WindowAction>{c.action});
  }
  // Both states are asked for, so an answer that ignores the shell cannot pass.
  shell.maximized = true;
  EXPECT_EQ(call(d, "plugin:window|is_maximized").text, "true");
  shell.maximized = false;
  EXPECT_EQ(call(d, "plugin:window|is_maximized").text, "false");
  for (const char* name : {"plugin:event|listen", "plugin:event|unlisten"}) {
    const Answer a = call(d, name, R"({"event":"telemetry"})");
    EXPECT_TRUE(a.ok) << name;
  }
}

TEST(WindowCommands, OtherShellCommandsAreRefusedByTheTable) {
  const WindowContext ctx = build_window_context(EmbeddedAssets::builtin());
  FakeShell shell;
  Dispatcher d(ctx, &shell);
  // The list mixes well-formed commands that are not granted with broken names.
  // "plugin:window|close|x" begins with a granted command and "plugin:WINDOW|close" differs only
  // in case, so matching by prefix or without regard to case would let them through.
  for (const char* name :
       {"plugin:window|set_title", "plugin:window|set_size", "plugin:window|show", "plugin:window|hide",
        "plugin:window|set_focus", "plugin:window|start_resize_dragging", "plugin:window|unminimize",
        "plugin:window|create", "plugin:webview|create_webview_window", "plugin:updater|check",
        "plugin:updater|download_and_install", "plugin:event|emit", "plugin:app|app_hide", "plugin:window|",
        "plugin:window", "plugin:", "plugin:window|close|x", "plugin:WINDOW|close"}) {
    SCOPED_TRACE(name);
    const Answer a = call(d, name);
    ASSERT_TRUE(a.called);
    EXPECT_FALSE(a.ok);
    // The refusal repeats the name exactly as it was sent, even when it is only "plugin:".
    EXPECT_EQ(a.text, "Command " + std::string(name) + " not allowed by ACL");
  }
  // A refused command must stop before the shell; an error answer alone would not show that the
  // window was left untouched.
  EXPECT_TRUE(shell.actions.empty());
}

TEST(WindowCommands, TheTableGrantsOnlyWindowMainAndLocalContent) {
  const CommandAccessTable t = page_command_access();
  EXPECT_TRUE(t.denied.empty());
  EXPECT_TRUE(t.permits("plugin:window|close", "main", true));
  // Near misses of "main" in case, length and trailing space. The "*" here is a label being asked
  // about, not a pattern, so it must not match either.
  for (const char* label : {"Main", "main2", "mai", "", "main ", "*", "other"}) {
    EXPECT_FALSE(t.permits("plugin:window|close", label, true)) << label;
  }
  // The right label is not enough: the same command from content that is not local is refused.
  EXPECT_FALSE(t.permits("plugin:window|close", "main", false));
  // Goes through every granted command, so a new one with a wider grant fails here even if no
  // other test names it.
  for (const auto& [key, grants] : t.allowed) {
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_TRUE(grants[0].local);
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(grants[0].webviews.empty());
  }
  // A denial wins over a grant.
  CommandAccessTable denying = t;
  // The pattern "ma*" covers "main", so the denial applies although the grant for close is still
  // in the table. Minimize has no denial and stays permitted, which shows that denials count per
  // command.
  denying.denied["plugin:window|close"].push_back(CommandGrant{true, {"ma*"}, {}});
  EXPECT_FALSE(denying.permits("plugin:window|close", "main", true));
  EXPECT_TRUE(denying.permits("plugin:window|minimize", "main", true));
}

TEST(WindowCommands, WithTheCommandLayerAppInfoNamesTheFolders) {
  const WindowContext ctx = build_window_context(EmbeddedAssets::builtin());
  AppState state;
  // Set before the command is sent, since the expected scenes and logs folders lie under this data
  // folder.
  state.paths = core::data_paths_in("/tmp/plimo-window-info/data");
  commands::Registry registry(state);
  commands::CommandRunner runner(1);
  commands::Dispatcher program(registry, runner);
  Dispatcher d(ctx, nullptr);
  // With the program's dispatcher attached, app_info is answered by the command layer and names
  // the folders; without it, the same command gives the name and version checked in the next test.
  d.set_commands(&program);
  // The answer may come from the runner after the call has returned, so it is handed over through
  // a promise instead of the call helper.
  std::promise<std::pair<bool, std::string>> answered;
  d(platform::WindowCommand{"app_info", "{}", [&answered](bool ok, std::string text) {
                              answered.set_value({ok, std::move(text)});
                            }});
  auto f = answered.get_future();
  // The wait has a limit so that a lost answer fails the test instead of blocking it in get().
  ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto [ok, text] = f.get();
  ASSERT_TRUE(ok) << text;
  // The text is compared whole, so the order of the keys and the absence of spaces are part of
  // what is checked.
  EXPECT_EQ(text, R"({"version":")" + std::string(base::kVersion) +
                      R"(","data_dir":"/tmp/plimo-window-info/data","scenes_dir":"/tmp/plimo-window-info/data/scenes",)"
                      R"("logs_dir":"/tmp/plimo-window-info/data/logs","portable":false})");
  // Stopped by hand while the registry, the state and the promise still exist, so no command can
  // run on after them.
  runner.stop();
}

TEST(WindowCommands, ProgramCommandsAreAnsweredOrNotFound) {
  const WindowContext ctx = build_window_context(EmbeddedAssets::builtin());
  // No shell is needed, as neither command here acts on the window.
  Dispatcher d(ctx, nullptr);
  const Answer info = call(d, "app_info");
  ASSERT_TRUE(info.ok) << info.text;
  auto v = base::json::parse(info.text);
  ASSERT_TRUE(v);
  const base::json::Object* o = v->if_object();
  ASSERT_NE(o, nullptr);
  ASSERT_NE(o->find("name"), nullptr);
  ASSERT_NE(o->find("version"), nullptr);
  EXPECT_EQ(*o->find("name")->if_string(), "Plimo Dozedide");
  EXPECT_EQ(*o->find("version")->if_string(), base::kVersion);
  // A name without the "plugin:" prefix gets "not found" and not the access table's refusal, so
  // the page can tell an unknown program command from a forbidden shell command.
  const Answer missing = call(d, "scene_open");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text, "Command scene_open not found");
}

TEST(WindowCommands, ContextCarriesIdentityAndPackage) {
  const EmbeddedAssets& assets = EmbeddedAssets::builtin();
  const WindowContext ctx = build_window_context(assets);
  EXPECT_EQ(ctx.product_name, "Plimo Dozedide");
  EXPECT_EQ(ctx.executable_name, "plimo");
  // Written out instead of taken from base::kVersion, so a new version number has to be entered
  // here and in the package version below.
  EXPECT_EQ(ctx.version, "1.2.6");
  EXPECT_EQ(ctx.identifier, "com.plimo.dozedide");
  // Compares addresses: the context must point to the very table it was given, not to a copy.
  EXPECT_EQ(ctx.assets, &assets);
  EXPECT_EQ(ctx.package.name, "Plimo Dozedide");
  EXPECT_EQ(ctx.package.version, (Version{1, 2, 6, false}));
  EXPECT_TRUE(ctx.package.authors.empty());
  EXPECT_EQ(ctx.package.package_name, "plimo-app");
  // The reason and the log folder are put in unchanged, each set apart by a blank line.
  EXPECT_EQ(fatal_startup_text("원인", "/d/logs"),
            "Plimo Dozedide를 시작하지 못해서 종료해요.\n\n원인\n\n로그 폴더: /d/logs");
}

}  // namespace
}  // namespace plimo::app::window
