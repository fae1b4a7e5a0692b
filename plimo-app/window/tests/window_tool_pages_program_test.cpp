// The Devices, Props, Monitor, Logs, Face, Rigwise and About pages in the real window on a private
// X server, driven with xdotool on the controls found by role and name on the display's
// accessibility bus, and read through the clipboard as a person would, against the
// scene the window reopens: its VMC input fed by the program's test signal and its face tracker
// fed by a video file (tiny face models on the real ONNX Runtime). Each page shows what the
// command line and the local API show; a path chosen in the native dialog from the Devices page
// is saved, the dialog titled with what it picks; the monitor counts what oscsend sent; the Face page's preview is
// drawn. A page that failed to render, or the error banner, fails. Screenshots are kept in the test folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "plimo/app/testsupport/headless_instance.hpp"
#include "plimo/app/window/window.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/core/config/actor.hpp"
#include "plimo/core/config/scene_store.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "support/face_fixture.hpp"
#include "support/xvfb.hpp"

namespace plimo::app::window {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;
using testsupport::slurp;
using testsupport::wait_until;

const json::Value* find_key(const json::Value& v, std::string_view key) {
  if (const json::Object* o = v.if_object()) {
    if (const json::Value* hit = o->find(key)) return hit;
    for (const auto& [k, x] : *o) {
      if (const json::Value* hit = find_key(x, key)) return hit;
    }
  }
  return nullptr;
}

std::string text_of(const json::Value* v) {
  return v != nullptr && v->if_string() != nullptr ? std::string(*v->if_string()) : std::string();
}

class WindowToolPages : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_TRUE(x.started()) << "Xvfb did not start";
    for (const char* tool : {"xclip", "oscsend"}) {
      if (!testsupport::find_program(tool)) GTEST_SKIP() << tool << " is not set up (scripts/setup)";
    }
    data = dir_ / "data";
    face = test::make_face_fixture(dir_, data);
    if (!face.skip.empty()) GTEST_SKIP() << face.skip;
    ASSERT_EQ(face.error, "");
    fs::create_directories(data / "scenes");
    in_port = testsupport::free_port();
    core::Settings s = core::settings_default();
    s.api.port = testsupport::free_port();
    s.vmc_in.enabled = true;
    s.vmc_in.listeners = {core::VmcInListener{1, "VMC In", in_port}};
    s.face.enabled = true;
    s.face.source = core::FaceSource::Camera;
    s.face.camera.file = face.video.string();
    ASSERT_TRUE(core::settings_save(data / "settings.json", s));
    core::Scene scene;
    scene.name = "Demo";
    core::Actor actor;
    actor.id = 1;
    actor.name = "Demo";
    actor.body = core::BodySource{core::SourceBackend::VmcIn, 1, ""};
    actor.face = 3;
    actor.outputs = {core::OutputTarget{std::nullopt, testsupport::free_port()}};
    scene.actors.push_back(actor);
    ASSERT_TRUE(core::scene_save(core::scene_file_path(data / "scenes", "Demo"), scene));
    // The window reopens the scene open last.
    std::ofstream(data / "state.json") << R"({"last_scene": "Demo"})"
                                       << "\n";
  }

  app::test::ProgramRun cli(std::vector<std::string> args) {
    args.insert(args.begin(), {"--data-dir", data.string()});
    return app::test::run_plimo(dir_, std::move(args));
  }
  // A GET of the local API through `plimo request`; null when it failed.
  json::Value api(const std::string& path) {
    auto r = cli({"request", "GET", path});
    auto v = json::parse(r.out);
    return r.status == 0 && v ? *v : json::Value();
  }
  // Clicks a control found by its role and name.
  void click(const std::string& role, const std::string& name) {
    EXPECT_TRUE(x.click(role, name, dir_)) << role << " '" << name << "'\n" << x.dump(dir_);
  }
  std::string copy_selection() { return x.copy_selection(dir_); }
  // The page's whole text, selected and copied as a person would after clicking its heading.
  std::string page_text(const std::string& heading) {
    (void)x.click("heading", heading, dir_, {}, 10s);
    return copy_selection();
  }
  // Opens a page from the navigation and waits until its text satisfies `ok`; the text. The item is
  // clicked again with every read: on a loaded machine a click can come before the page takes input.
  std::string open_page(const std::string& label, const std::function<bool(const std::string&)>& ok,
                        std::chrono::seconds limit = 120s) {
    std::string text;
    EXPECT_TRUE(wait_until(
        [&] {
          (void)x.click("push button", label, dir_, "페이지", 10s);
          text = page_text(label);
          return ok(text);
        },
        limit))
        << text;
    // The app is drawn (a script error that ended it leaves no navigation) and shows no error banner.
    EXPECT_NE(text.find("정보"), std::string::npos) << text;
    EXPECT_EQ(text.find("닫기"), std::string::npos) << text;
    return text;
  }
  void shot(const std::string& name) { (void)x.run({"import", "-window", id, (dir_ / name).string()}, dir_); }
  // A visible dialog of the program's.
  std::string dialog() {
    std::string found;
    wait_until(
        [&] {
          auto ids = x.run({"xdotool", "search", "--onlyvisible", "--class", "plimo"}, dir_);
          std::istringstream in(ids.out);
          for (std::string w; in >> w;) {
            auto type = x.run({"xprop", "-id", w, "_NET_WM_WINDOW_TYPE"}, dir_);
            if (type.out.find("_NET_WM_WINDOW_TYPE_DIALOG") != std::string::npos) {
              found = w;
              return true;
            }
          }
          return false;
        },
        90s);
    return found;
  }
  bool visible(const std::string& w) {
    auto ids = x.run({"xdotool", "search", "--onlyvisible", "--class", "plimo"}, dir_);
    std::istringstream in(ids.out);
    for (std::string v; in >> v;) {
      if (v == w) return true;
    }
    return false;
  }

  test::Xvfb x;
  fs::path data;
  test::FaceFixture face;
  std::uint16_t in_port = 0;
  std::string id;
};

TEST_F(WindowToolPages, ToolPagesShowWhatTheCommandLineShows) {
  testsupport::LoopbackOnly loopback;
  testsupport::ChildProcess signal({PLIMO_EXE, "test-signal", "--to", "127.0.0.1:" + std::to_string(in_port)},
                                   app::test::program_options(dir_, "signal"));
  testsupport::ChildOptions o = app::test::program_options(dir_, "window");
  for (auto& [k, v] : test::window_env(x)) o.env[k] = v;
  test::add_onnx_sanitizer_env(o.env, dir_);
  // A data folder others can read: the start says so in a line with details, for the Logs page.
  fs::permissions(data, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  testsupport::ChildProcess window({PLIMO_EXE, "--data-dir", data.string()}, o);
  ASSERT_TRUE(
      wait_until([&] { return slurp(data / "logs" / "plimo.log").find(kPageLoadedLog) != std::string::npos; }, 90s))
      << slurp(dir_ / "window.err");
  auto found = x.wait_window("Plimo Dozedide", dir_);
  ASSERT_TRUE(found);
  id = *found;

  // Devices: the fed VMC source's state and the subjects it found, as GET /v1/sources has them.
  std::vector<std::string> subjects;
  ASSERT_TRUE(wait_until(
      [&] {
        subjects.clear();
        const json::Value v = api("/v1/sources");
        const json::Value* d = find_key(v, "discovered");
        if (d == nullptr || d->if_array() == nullptr) return false;
        for (const json::Value& e : *d->if_array()) {
          if (text_of(find_key(e, "backend")) != "vmc_in" && text_of(find_key(e, "kind")) != "vmc_in") continue;
          const json::Value* items = find_key(e, "items");
          if (items == nullptr || items->if_array() == nullptr) continue;
          for (const json::Value& i : *items->if_array()) subjects.push_back(text_of(find_key(i, "name")));
        }
        return !subjects.empty();
      },
      90s))
      << json::to_compact(api("/v1/sources"));
  std::string text = open_page("장치", [&](const std::string& t) {
    if (t.find("VMC 입력") == std::string::npos || t.find("받는 중") == std::string::npos) return false;
    for (const std::string& s : subjects) {
      if (t.find(s) == std::string::npos) return false;
    }
    return true;
  });

  // A path chosen in the native dialog lands in its field and is saved from there.
  const fs::path sdk = dir_ / "chingmu sdk" / "libCMVrpn.so";
  fs::create_directories(sdk.parent_path());
  std::ofstream(sdk) << "not a library";
  click("push button", "꺼진 채로 설정 보기");  // ChingMu's, the first card: it is off
  click("push button", "SDK 파일 찾아보기");
  const std::string chooser = dialog();
  ASSERT_FALSE(chooser.empty()) << slurp(dir_ / "window.err");
  // The dialog says what it picks, in the field's words.
  EXPECT_EQ(x.run({"xdotool", "getwindowname", chooser}, dir_).out, "SDK 파일 고르기\n");
  x.run({"xdotool", "windowfocus", "--sync", chooser, "key", "ctrl+l"}, dir_);
  x.run({"xdotool", "type", "--delay", "20", sdk.string()}, dir_);
  // The first Return may only close the name completion's list. On a loaded machine the typed
  // name can also come out otherwise (a completion taken midway, a folder opened instead), so
  // while the dialog stays it is typed again now and then.
  int passes = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        if (!visible(chooser)) return true;
        if (passes++ % 4 == 3) {
          x.run({"xdotool", "windowfocus", "--sync", chooser, "key", "ctrl+l", "key", "ctrl+a"}, dir_);
          x.run({"xdotool", "type", "--delay", "20", sdk.string()}, dir_);
        }
        x.run({"xdotool", "windowfocus", "--sync", chooser, "key", "Return"}, dir_);
        std::this_thread::sleep_for(500ms);
        return !visible(chooser);
      },
      180s))
      << passes << " tries";
  std::string field;
  ASSERT_TRUE(wait_until(
      [&] {
        click("entry", "SDK 파일");
        field = copy_selection();
        return field == sdk.string();
      },
      30s))
      << field;
  shot("devices.png");
  click("push button", "ChingMu 저장");
  EXPECT_TRUE(wait_until(
      [&] {
        return cli({"settings", "get", "chingmu"})
                   .out.find("\"dll_path\": " + json::to_compact(json::Value(sdk.string()))) != std::string::npos;
      },
      60s))
      << cli({"settings", "get", "chingmu"}).out;
  EXPECT_TRUE(wait_until([&] { return slurp(data / "settings.json").find(sdk.string()) != std::string::npos; }, 60s));

  // Props: the scene's props section and live props (none here).
  open_page("소품", [](const std::string& t) { return t.find("실시간") != std::string::npos; });
  EXPECT_EQ(page_text("소품").find("열린 씬이 없어요."), std::string::npos);

  // Monitor: started on a port from the page, it counts what oscsend sent.
  open_page("모니터", [](const std::string& t) { return t.find("테스트 신호") != std::string::npos; });
  const std::uint16_t monitor_port = testsupport::free_port();
  EXPECT_EQ(x.fill_field("받을 포트", std::to_string(monitor_port), dir_), std::to_string(monitor_port));
  click("push button", "시작");
  const std::regex packets(R"(패킷 (\d+))");
  auto counted = [&]() -> long {
    const std::string t = page_text("모니터");
    std::smatch m;
    return std::regex_search(t, m, packets) ? std::stol(m[1].str()) : -1;
  };
  auto send = [&] {
    testsupport::run_program(
        {"oscsend", "127.0.0.1", std::to_string(monitor_port), "/VMC/Ext/Blend/Val", "sf", "Joy", "0.5"}, dir_);
  };
  // The monitor is bound once the page shows its count: nothing sent from then on is lost.
  ASSERT_TRUE(wait_until([&] { return counted() == 0; }, 60s)) << page_text("모니터");
  constexpr int kSent = 5;
  for (int i = 0; i < kSent; ++i) send();
  long now = -1;
  EXPECT_TRUE(wait_until(
      [&] {
        now = counted();
        return now >= kSent;
      },
      60s))
      << now;
  EXPECT_EQ(now, kSent);
  shot("monitor.png");

  // Logs: the first lines of `plimo logs` are on the page as a user reads them: the level and the
  // part of the program in Korean, then the message, its source named in the pages' words. A
  // message that ends in the system's English words shows them in Korean: those lines are left
  // out here (the chromium check reads them from the tooltip).
  const std::map<std::string, std::string> level_words = {
      {"error", "오류"}, {"warn", "경고"}, {"info", "정보"}, {"debug", "자세히"}, {"trace", "추적"}};
  const std::map<std::string, std::string> part_words = {{"plimo", "프로그램"}, {"plimo_core", "엔진"}};
  const std::map<std::string, std::string> source_words = {{"vmc_in", "VMC 입력"}, {"face", "얼굴"}};
  auto logs = json::parse(cli({"--json", "logs", "--limit", "5000"}).out);
  ASSERT_TRUE(logs);
  const json::Value* lines = find_key(*logs, "lines");
  ASSERT_TRUE(lines != nullptr && lines->if_array() != nullptr && lines->if_array()->size() >= 3);
  std::vector<std::string> wanted;
  for (const json::Value& l : *lines->if_array()) {
    std::string message = text_of(find_key(l, "message"));
    if (message.find_first_of("\t\n\r") != std::string::npos) continue;
    const auto part = part_words.find(text_of(find_key(l, "target")));
    if (part == part_words.end()) continue;
    if (const auto details = message.rfind(" ("); details != std::string::npos && message.back() == ')') {
      const std::string inside = message.substr(details + 2, message.size() - details - 3);
      if (!inside.starts_with("source=")) continue;
      const auto source = source_words.find(inside.substr(7));
      if (source == source_words.end()) continue;
      message = message.substr(0, details) + " (소스: " + source->second + ")";
    }
    if (const auto colon = message.rfind(": ");
        colon != std::string::npos && std::all_of(message.begin() + static_cast<std::ptrdiff_t>(colon), message.end(),
                                                  [](char c) { return (c & 0x80) == 0; })) {
      continue;
    }
    // The page shows a message as a browser lays text out: runs of spaces as one.
    message.erase(std::unique(message.begin(), message.end(), [](char a, char b) { return a == ' ' && b == ' '; }),
                  message.end());
    while (message.ends_with(' ')) message.pop_back();
    std::string level = text_of(find_key(l, "level"));
    for (char& c : level) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto word = level_words.find(level);
    wanted.push_back((word != level_words.end() ? word->second : level) + "\t" + part->second + "\t" + message);
    if (wanted.size() == 10) break;
  }
  std::string missing;
  open_page("로그", [&](const std::string& t) {
    missing.clear();
    for (const std::string& w : wanted) {
      if (t.find(w) == std::string::npos) missing += w + "\n";
    }
    return missing.empty();
  });
  EXPECT_EQ(missing, "") << "lines of `plimo logs` the page does not show";
  // A screen reader names the lines' cells by what is shown, never by the program's own words
  // (kept in the tooltip): the time, the level, the part of the program and the data folder's
  // line with its details.
  EXPECT_TRUE(x.find("table cell", "프로그램", dir_, "로그 줄", 30s)) << x.dump(dir_);
  EXPECT_TRUE(x.find("table cell", "정보", dir_, "로그 줄", 5s)) << x.dump(dir_);
  EXPECT_TRUE(x.find("table cell", "오전 *", dir_, "로그 줄", 5s) ||
              x.find("table cell", "오후 *", dir_, "로그 줄", 5s))
      << x.dump(dir_);
  EXPECT_TRUE(x.find("table cell", "데이터 폴더를 다른 사용자가 볼 수 없게 바꿨어요 (파일: *", dir_, "로그 줄", 30s))
      << x.dump(dir_);
  EXPECT_FALSE(x.find("table cell", "plimo", dir_, {}, 2s)) << x.dump(dir_);
  EXPECT_FALSE(x.find("table cell", "데이터 폴더를 다른 사용자가 볼 수 없게 바꿨어요 (path=*", dir_, {}, 2s))
      << x.dump(dir_);

  // Face: running on the video at its size, the faces GET /v1/facecam lists, and the preview drawn.
  json::Value facecam;
  std::vector<std::string> faces;
  ASSERT_TRUE(wait_until(
      [&] {
        facecam = api("/v1/facecam");
        const json::Value* people = find_key(facecam, "people");
        faces.clear();
        if (people == nullptr || people->if_array() == nullptr) return false;
        for (const json::Value& p : *people->if_array()) {
          const std::string person = text_of(find_key(p, "person_id"));
          const json::Value* track = find_key(p, "track_id");
          faces.push_back(!person.empty() ? person
                                          : "#" + std::to_string(static_cast<long>(track ? track->as_f64() : -1)));
        }
        return !faces.empty();
      },
      120s))
      << json::to_compact(facecam);
  const std::string size = std::to_string(test::kFaceVideoWidth) + "x" + std::to_string(test::kFaceVideoHeight);
  open_page(
      "얼굴",
      [&](const std::string& t) {
        if (t.find("켜짐") == std::string::npos || t.find(face.video.string()) == std::string::npos ||
            t.find(size) == std::string::npos) {
          return false;
        }
        for (const std::string& f : faces) {
          if (t.find("\n" + f + "\t") == std::string::npos && t.find(f + "\t") != 0) return false;
        }
        return true;
      },
      120s);
  // The video's green square as the window draws the preview.
  const std::string count_green = R"(import sys
from PIL import Image
im = Image.open(sys.argv[1]).convert('RGB')
print(sum(1 for r, g, b in im.getdata() if g > 180 and r < 90 and b < 90)))";
  long green = 0;
  EXPECT_TRUE(wait_until(
      [&] {
        shot("face.png");
        auto r = testsupport::run_program({"/usr/bin/python3", "-c", count_green, (dir_ / "face.png").string()}, dir_);
        green = r.status == 0 ? std::stol("0" + r.out.substr(0, r.out.find('\n'))) : 0;
        return green > 110 * 110 / 2;
      },
      60s))
      << green;

  // Rigwise: as many actors as GET /v1/rigwise lists (none here).
  json::Value rigwise;
  const json::Value* actors = nullptr;
  ASSERT_TRUE(wait_until(
      [&] {
        rigwise = api("/v1/rigwise");
        actors = find_key(rigwise, "actors");
        return actors != nullptr && actors->if_array() != nullptr;
      },
      60s))
      << [&] {
           const app::test::ProgramRun r = cli({"request", "GET", "/v1/rigwise"});
           const std::string err = slurp(dir_ / "window.err");
           return "status " + std::to_string(r.status) + "\n" + r.out + "\n" + r.err +
                  "\nwindow: " + err.substr(err.size() > 20000 ? err.size() - 20000 : 0);
         }();
  EXPECT_TRUE(actors->if_array()->empty()) << json::to_compact(rigwise);
  open_page("Rigwise", [](const std::string& t) { return t.find("Rigwise 액터가 없어요.") != std::string::npos; });

  // About: the version and the data folder of the program.
  const std::string version = cli({"--version"}).out;
  const std::string number =
      version.substr(version.find_last_of(' ') + 1, version.find('\n') - version.find_last_of(' ') - 1);
  open_page("정보", [&](const std::string& t) {
    return t.find(number) != std::string::npos && t.find(data.string()) != std::string::npos;
  });
  shot("about.png");
  window.stop(SIGTERM);
  signal.stop(SIGTERM);
}

}  // namespace
}  // namespace plimo::app::window
