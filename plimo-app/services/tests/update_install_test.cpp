// The window's update installation end to end: Debian's minisign makes the key pairs and signs
// packages that tar (or Python's tarfile, for hostile entries) builds; our loopback TLS peer
// serves the manifest and the package; a good package replaces the program's files in a copy of
// the program folder (and nothing else there) and the restarted program writes its marker, bad
// ones change nothing.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "plimo/app/services/net/http.hpp"
#include "plimo/app/services/update/install.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "support/https_peer.hpp"
#include "support/log_capture.hpp"

using namespace plimo;
using namespace plimo::app;
namespace fs = std::filesystem;
using apptest::HttpsPeer;

namespace {

std::string json_text(std::string_view s) {
  std::string out;
  base::json::Writer w(out);
  w.string(s);
  return out;
}

// A file's content as tree() shows it: short ones whole.
std::string shown(const std::string& bytes) {
  return bytes.size() <= 80
             ? bytes
             : std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
}

// Every file under a folder with its content, links as "-> target".
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = shown(testsupport::slurp(it->path()));
    } else {
      out[rel] = "/";
    }
  }
  return out;
}

// The tree without the hidden folders of a staged update.
std::map<std::string, std::string> tree_but_staging(const fs::path& root) {
  std::map<std::string, std::string> out = tree(root);
  std::erase_if(out, [](const auto& e) { return e.first.starts_with(kUpdateStagingPrefix); });
  return out;
}

// The list an install writes, each file's size and hash taken from its copy under `from` by
// coreutils.
std::string manifest_of(std::string_view version, const fs::path& from, const std::vector<std::string>& files) {
  std::string out = "{\n  \"version\": \"" + std::string(version) + "\",\n  \"files\": [";
  for (std::size_t i = 0; i < files.size(); ++i) out += (i == 0 ? "\n    \"" : ",\n    \"") + files[i] + "\"";
  out += "\n  ],\n  \"entries\": [";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto sum = testsupport::run_program({"sha256sum", (from / files[i]).string()}, from);
    EXPECT_EQ(sum.status, 0) << sum.err;
    out += std::string(i == 0 ? "\n" : ",\n") + "    {\n      \"path\": \"" + files[i] +
           "\",\n      \"size\": " + std::to_string(fs::file_size(from / files[i])) + ",\n      \"sha256\": \"" +
           sum.out.substr(0, 64) + "\"\n    }";
  }
  return out + "\n  ]\n}\n";
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class UpdateInstallTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    PLIMO_REQUIRE_PEER(peer_);
    for (const char* k : {"k", "o"}) {
      auto gen =
          testsupport::run_program({"minisign", "-G", "-W", "-f", "-p", (dir_ / (std::string(k) + ".pub")).string(),
                                    "-s", (dir_ / (std::string(k) + ".sec")).string()},
                                   dir_);
      ASSERT_EQ(gen.status, 0) << gen.err;
    }
    key_file_ = slurp(dir_ / "k.pub");
    // The installed program: a folder with the program file and a library beside it.
    program_ = dir_ / "apps" / "plimo-1" / "plimo";
    testsupport::write_file(program_.parent_path(), "plimo", "#!/bin/sh\necho old > \"$MARKER\"\n");
    fs::permissions(program_, fs::perms::owner_all);
    testsupport::write_file(program_.parent_path(), "lib/libold.so", "old library");
    before_ = tree(program_.parent_path());
    // The new version: its program writes the marker with its arguments.
    const fs::path next = dir_ / "next";
    testsupport::write_file(next, "plimo", "#!/bin/sh\necho \"new $*\" > \"$MARKER\"\n");
    fs::permissions(next / "plimo", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    testsupport::write_file(next, "lib/libnew.so", std::string(300000, 'n'));
    auto tar = testsupport::run_program({"tar", "-C", next.string(), "-cf", (dir_ / "pkg.tar").string(), "."}, dir_);
    ASSERT_EQ(tar.status, 0) << tar.err;
  }

  std::string sign(const fs::path& file, const char* key = "k", bool legacy = false,
                   std::string_view comment = "plimo 9.0.0") {
    const fs::path sig = fs::path(file.string() + ".minisig");
    std::error_code ec;
    fs::remove(sig, ec);
    std::vector<std::string> argv{"minisign", "-S",
                                  "-s",       (dir_ / (std::string(key) + ".sec")).string(),
                                  "-m",       file.string(),
                                  "-x",       sig.string(),
                                  "-t",       std::string(comment)};
    if (legacy) argv.push_back("-l");
    auto r = testsupport::run_program(argv, dir_);
    EXPECT_EQ(r.status, 0) << r.err;
    return slurp(sig);
  }

  // The manifest at /plimo/updater.json and the package rule.
  void serve(const std::string& signature, const std::string& package_rule, std::string_view version = "9.0.0") {
    const std::string manifest = R"({"version": ")" + std::string(version) + R"(", "notes": "고침", "url": )" +
                                 json_text(peer_.url("/dl/pkg.tar")) + R"(, "signature": )" + json_text(signature) +
                                 "}";
    peer_.set_rules(R"([{"path": "/plimo/updater.json", "body": )" + json_text(manifest) + "}, " + package_rule + "]");
  }
  std::string file_rule(const fs::path& p, std::string_view extra = "") {
    return R"({"path": "/dl/pkg.tar", "file": )" + json_text(p.string()) + std::string(extra) + "}";
  }

  UpdaterConfig config() { return {peer_.url("/plimo/updater.json"), ""}; }

  // A signed package of the files under `from`, served as the next version.
  void serve_folder(const fs::path& from, std::string_view version = "9.0.0") {
    const fs::path tar = dir_ / (from.filename().string() + ".tar");
    auto made = testsupport::run_program({"tar", "-C", from.string(), "-cf", tar.string(), "."}, dir_);
    ASSERT_EQ(made.status, 0) << made.err;
    serve(sign(tar, "k", false, "plimo " + std::string(version)), file_rule(tar), version);
  }

  struct Outcome {
    base::Result<StagedUpdate, std::string> staged = base::unexpected(std::string());
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> progress;
  };
  Outcome stage(const InstallLimits& limits = {}) {
    Outcome out;
    auto offer = updater_check(config());
    if (!offer) {
      out.staged = base::unexpected("check: " + offer.error());
      return out;
    }
    if (!*offer) {
      out.staged = base::unexpected(std::string("check: none"));
      return out;
    }
    out.staged = update_stage(
        **offer, key_file_, program_,
        [&](std::uint64_t n, std::optional<std::uint64_t> t) { out.progress.emplace_back(n, t); }, limits);
    return out;
  }

  // The program folder as it was, and nothing else beside it.
  void expect_unchanged() {
    EXPECT_EQ(tree(program_.parent_path()), before_);
    EXPECT_EQ(names_in(program_.parent_path().parent_path()), std::set<std::string>{"plimo-1"});
  }

  testsupport::ScopedEnv ca_{kHttpCaFileEnv, apptest::test_ca().ca.c_str()};
  HttpsPeer peer_;
  std::string key_file_;
  fs::path program_;
  std::map<std::string, std::string> before_;
};

TEST_F(UpdateInstallTest, ASignedPackageReplacesTheProgramsFilesAndTheProgramStartsAgain) {
  for (bool legacy : {true, false}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    serve(sign(dir_ / "pkg.tar", "k", legacy), file_rule(dir_ / "pkg.tar"));
    Outcome o = stage();
    ASSERT_TRUE(o.staged) << o.staged.error();
    const std::uint64_t size = fs::file_size(dir_ / "pkg.tar");
    ASSERT_FALSE(o.progress.empty());
    EXPECT_EQ(o.progress.back().first, size);
    for (std::size_t i = 0; i < o.progress.size(); ++i) {
      EXPECT_EQ(o.progress[i].second, std::optional<std::uint64_t>(size));
      if (i > 0) {
        EXPECT_GT(o.progress[i].first, o.progress[i - 1].first);
      }
    }
    // The package was asked for as bytes.
    bool asked = false;
    for (const auto& r : peer_.requests()) {
      if (r.path == "/dl/pkg.tar") {
        asked = r.header("accept") == std::optional<std::string>("application/octet-stream");
      }
    }
    EXPECT_TRUE(asked);
    // Until the program ends, the running folder only holds the hidden staged package.
    EXPECT_EQ(tree_but_staging(program_.parent_path()), before_);
    EXPECT_EQ(names_in(program_.parent_path().parent_path()), std::set<std::string>{"plimo-1"});
    if (legacy) {
      update_discard(*o.staged);
      expect_unchanged();
      continue;
    }
    ASSERT_TRUE(update_apply(*o.staged));
    // The package's files, the old library that no install of ours listed, and the new list.
    std::map<std::string, std::string> want = tree(dir_ / "next");
    want["lib/libold.so"] = "old library";
    want[".plimo.files.json"] = shown(manifest_of("9.0.0", dir_ / "next", {"lib/libnew.so", "plimo"}));
    EXPECT_EQ(tree(program_.parent_path()), want);
    EXPECT_EQ(names_in(program_.parent_path().parent_path()), std::set<std::string>{"plimo-1"});

    // The restart replaces a process by the new program with the same arguments.
    const fs::path marker = dir_ / "marker";
    ::setenv("MARKER", marker.c_str(), 1);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      update_restart(program_);
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::unsetenv("MARKER");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The script echoes its arguments: this test program's own, after its name.
    const std::string cmdline = slurp("/proc/self/cmdline");
    std::string args;
    for (std::size_t at = cmdline.find('\0') + 1; at < cmdline.size();) {
      const std::size_t end = cmdline.find('\0', at);
      args += (args.empty() ? "" : " ") + cmdline.substr(at, end - at);
      at = end + 1;
    }
    EXPECT_EQ(slurp(marker), "new " + args + "\n");
  }
}

TEST_F(UpdateInstallTest, BadPackagesChangeNothing) {
  const fs::path pkg = dir_ / "pkg.tar";
  const std::string good_sig = sign(pkg);
  auto hostile = [&](const char* name, const std::string& entries) {
    const fs::path spec = write(std::string(name) + ".json", R"({"format": "tar", "entries": [)" + entries + "]}");
    const fs::path out = dir_ / name;
    auto r = testsupport::run_program(
        {"/usr/bin/python3", (fs::path(PLIMO_SOURCE_DIR) / "plimo-facecam/tests/tools/make_archive.py").string(),
         spec.string(), out.string()},
        dir_);
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  };
  const std::string plimo_entry = R"({"name": "plimo", "data": "#!/bin/sh\n", "mode": 493})";
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string error;
    InstallLimits limits{};
  };
  std::vector<Case> cases;
  cases.push_back({"another key's signature", [&] { serve(sign(pkg, "o"), file_rule(pkg)); },
                   "업데이트 꾸러미의 서명이 맞지 않아요: 다른 키로 만든 서명이에요"});
  cases.push_back({"a changed package",
                   [&] {
                     const fs::path changed = dir_ / "changed.tar";
                     fs::copy_file(pkg, changed, fs::copy_options::overwrite_existing);
                     std::string bytes = slurp(changed);
                     bytes[bytes.size() / 2] ^= 1;
                     write("changed.tar", bytes);
                     serve(good_sig, file_rule(changed));
                   },
                   "업데이트 꾸러미의 서명이 맞지 않아요: 서명이 내용과 맞지 않아요"});
  cases.push_back({"a changed trusted comment",
                   [&] {
                     std::string sig = good_sig;
                     const auto at = sig.find("plimo 9.0.0");
                     sig.replace(at, 11, "plimo 9.0.1");
                     serve(sig, file_rule(pkg));
                   },
                   "업데이트 꾸러미의 서명이 맞지 않아요: 서명의 신뢰 주석이 맞지 않아요"});
  cases.push_back({"404", [&] { serve(good_sig, R"({"path": "/dl/pkg.tar", "status": 404, "body": "no"})"); },
                   "`Download request failed with status: 404 Not Found`"});
  cases.push_back({"a cut-off download", [&] { serve(good_sig, file_rule(pkg, R"(, "cut_at": 70000)")); },
                   "본문 읽기 실패 (curl 18)"});
  cases.push_back({"an entry with ..",
                   [&] {
                     const fs::path a = hostile("dots.tar", plimo_entry + R"(, {"name": "../evil", "data": "x"})");
                     serve(sign(a), file_rule(a));
                   },
                   R"(업데이트 꾸러미를 풀지 못했어요: 허용되지 않는 이름이에요: "../evil")"});
  cases.push_back({"an absolute path",
                   [&] {
                     const fs::path a = hostile("abs.tar", plimo_entry + R"(, {"name": "/tmp/evil", "data": "x"})");
                     serve(sign(a), file_rule(a));
                   },
                   R"(업데이트 꾸러미를 풀지 못했어요: 허용되지 않는 이름이에요: "/tmp/evil")"});
  cases.push_back({"an outward link",
                   [&] {
                     const fs::path a =
                         hostile("link.tar", plimo_entry + R"(, {"name": "etc", "type": "symlink", "target": "/etc"})");
                     serve(sign(a), file_rule(a));
                   },
                   R"(업데이트 꾸러미를 풀지 못했어요: 링크는 받지 않아요: "etc")"});
  cases.push_back({"no program file",
                   [&] {
                     const fs::path a = hostile("noprog.tar", R"({"name": "readme", "data": "x"})");
                     serve(sign(a), file_rule(a));
                   },
                   "업데이트 꾸러미에 plimo 실행 파일이 없어요"});
  cases.push_back({"a package beyond the bound", [&] { serve(good_sig, file_rule(pkg)); },
                   "업데이트 꾸러미가 너무 커요", InstallLimits{.max_package_bytes = 100000}});
  cases.push_back({"a file beyond the bound", [&] { serve(good_sig, file_rule(pkg)); },
                   R"(업데이트 꾸러미를 풀지 못했어요: 파일이 너무 커요: "./lib/libnew.so")",
                   InstallLimits{.max_file_bytes = 1000}});
  cases.push_back({"no newer version", [&] { serve(good_sig, file_rule(pkg), "1.2.6"); }, "check: none"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    Outcome o = stage(c.limits);
    ASSERT_FALSE(o.staged);
    EXPECT_EQ(o.staged.error(), c.error);
    expect_unchanged();
  }
}

TEST_F(UpdateInstallTest, TheEndpointMustBeHttpsAndTheKeyAMinisignKeyFile) {
  EXPECT_TRUE(updater_config_check({"https://x/plimo/updater.json", std::string(kUpdaterPubkey)}));
  EXPECT_FALSE(updater_config_check({"http://127.0.0.1/plimo/updater.json", std::string(kUpdaterPubkey)}));
  EXPECT_FALSE(updater_config_check({"https://x/plimo/updater.json", "bm90IGEga2V5"}));
  // minisign writes the key id without leading zeros: a shorter comment line is a key file too,
  // a key line that is no Ed25519 key is not.
  auto encode = [&](const std::string& text) {
    auto r = testsupport::run_program({"sh", "-c", "printf %s \"$0\" | base64 -w0", text}, dir_);
    return r.out;
  };
  const std::string key_line = "RWS6TpeQ/U1KcjR91f2MNaxTeVU1xCoAdp1GTfg43lXSHnNdbJki5Z9W";
  EXPECT_TRUE(updater_config_check(
      {"https://x/u.json", encode("untrusted comment: minisign public key 24A4DFD90974EBA\n" + key_line + "\n")}));
  EXPECT_FALSE(
      updater_config_check({"https://x/u.json", encode("untrusted comment: minisign public key 2\nRWS6TpeQ\n")}));
  // The built-in key is a whole minisign public-key file: the comment naming the key id that the
  // key line carries.
  auto key = updater_config_check({std::string(kUpdaterEndpoint), std::string(kUpdaterPubkey)});
  ASSERT_TRUE(key);
  // minisign's own comment line has 55 characters, rsign's 56.
  const std::size_t nl = key->find('\n');
  ASSERT_NE(nl, std::string::npos);
  const std::string comment = key->substr(0, nl);
  const std::string line = key->substr(nl + 1, 56);
  EXPECT_EQ(key->size(), nl + 1 + 57);
  EXPECT_EQ(key->back(), '\n');
  EXPECT_TRUE(comment.starts_with("untrusted comment: minisign public key "));
  auto b64 =
      testsupport::run_program({"sh", "-c", "printf %s '" + line + "' | base64 -d | od -An -tx1 | tr -d ' \\n'"}, dir_);
  ASSERT_EQ(b64.status, 0);
  // "Ed", then the key id in little-endian order.
  ASSERT_EQ(b64.out.size(), 84u);
  EXPECT_EQ(b64.out.substr(0, 4), "4564");
  std::string id_le;
  for (int i = 7; i >= 0; --i) id_le += b64.out.substr(4 + 2 * static_cast<std::size_t>(i), 2);
  std::string shown = comment.substr(comment.size() - 16);
  for (char& c : shown) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(shown, id_le);
  EXPECT_EQ(base::json::to_compact(updater_config_section()),
            R"({"endpoints":["https://plimo-lab.github.io/plimo/updater.json"],"pubkey":")" +
                std::string(kUpdaterPubkey) + R"(","windows":{"installMode":"passive"}})");
}

TEST(UpdateInstaller, OneInstallationAtATime) {
  UpdateInstaller u;
  EXPECT_TRUE(u.begin());
  EXPECT_FALSE(u.begin());
  u.abandon();
  EXPECT_TRUE(u.begin());
  u.set_staged(StagedUpdate{"/x/plimo", "/x/.s", "9.0.0"});
  // A staged update waits for the program to end: no second one.
  EXPECT_FALSE(u.begin());
  EXPECT_TRUE(u.staged());
  EXPECT_TRUE(u.take_staged());
  EXPECT_TRUE(u.begin());
}

// Read-only mounts, in a mount namespace of a child process of its own: a read-only parent does
// not matter (nothing is written beside the program folder); a read-only program folder takes no
// package; a read-only sub-folder lets the package be staged, but moving its files fails half-way
// and the files already moved are put back.
TEST_F(UpdateInstallTest, ReadOnlyMountsLeaveTheProgramFolderAsItWas) {
  // "a.txt" goes into place before "lib/libnew.so" fails.
  testsupport::write_file(program_.parent_path(), "a.txt", "old a");
  testsupport::write_file(dir_ / "next", "a.txt", "new a");
  before_ = tree(program_.parent_path());
  serve_folder(dir_ / "next");
  struct Case {
    const char* what;
    fs::path mounted;
    std::optional<fs::path> writable;  // mounted again, writable, inside the read-only one
    std::string said;
  };
  const Case cases[] = {
      {"read-only parent", program_.parent_path().parent_path(), program_.parent_path(), "applied"},
      {"read-only folder", program_.parent_path(), std::nullopt,
       "stage: 프로그램 폴더에 업데이트를 받을 수 없어요 (Read-only file system)"},
      // A folder of its own mount: the move into it fails.
      {"read-only sub-folder", program_.parent_path() / "lib", std::nullopt,
       "apply: 프로그램 파일 lib/libnew.so을(를) 바꾸지 못해서 업데이트를 되돌렸어요 (Invalid cross-device link)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      auto say = [&](const std::string& text, int code) {
        (void)!::write(fds[1], text.data(), text.size());
        ::_exit(code);
      };
      if (::unshare(CLONE_NEWNS) != 0) say("no mount namespace", 77);
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(c.mounted.c_str(), c.mounted.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          ::mount(nullptr, c.mounted.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0 ||
          (c.writable && (::mount(c.writable->c_str(), c.writable->c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                          ::mount(nullptr, c.writable->c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr) != 0))) {
        say("no read-only mount", 77);
      }
      Outcome o = stage();
      if (!o.staged) say("stage: " + o.staged.error(), 0);
      auto applied = update_apply(*o.staged);
      say(applied ? std::string("applied") : "apply: " + applied.error(), 0);
    }
    ::close(fds[1]);
    std::string said;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << said;
    EXPECT_EQ(said, c.said);
    if (said == "applied") {
      EXPECT_EQ(slurp(program_.parent_path() / "a.txt"), "new a");
      EXPECT_EQ(names_in(program_.parent_path().parent_path()), std::set<std::string>{"plimo-1"});
      // Back to the old files for the next case.
      testsupport::remove_temp_dir(program_.parent_path());
      fs::create_directories(program_.parent_path());
      testsupport::write_file(program_.parent_path(), "plimo", "#!/bin/sh\necho old > \"$MARKER\"\n");
      fs::permissions(program_, fs::perms::owner_all);
      testsupport::write_file(program_.parent_path(), "lib/libold.so", "old library");
      testsupport::write_file(program_.parent_path(), "a.txt", "old a");
      continue;
    }
    expect_unchanged();
  }
}

// The program shares its folder with other programs and notes: an update replaces the files its
// package holds, removes those of the earlier update that the new package no longer holds, and
// leaves everything else alone.
TEST_F(UpdateInstallTest, OtherFilesInTheProgramFolderStay) {
  const fs::path bin = program_.parent_path();
  testsupport::write_file(bin, "mytool", "#!/bin/sh\n");
  testsupport::write_file(bin, "notes.txt", "mine");
  testsupport::write_file(bin, "share/mine.txt", "mine too");
  serve_folder(dir_ / "next");
  Outcome o = stage();
  ASSERT_TRUE(o.staged) << o.staged.error();
  ASSERT_TRUE(update_apply(*o.staged));
  std::map<std::string, std::string> want = tree(dir_ / "next");
  for (const char* kept : {"mytool", "notes.txt", "share", "share/mine.txt", "lib/libold.so"}) {
    want[kept] = tree(bin).at(kept);
  }
  want[".plimo.files.json"] = shown(manifest_of("9.0.0", dir_ / "next", {"lib/libnew.so", "plimo"}));
  EXPECT_EQ(tree(bin), want);
  EXPECT_EQ(slurp(bin / "notes.txt"), "mine");

  // The next version drops lib/libnew.so and brings share/new.txt: the dropped file of ours goes,
  // the neighbours stay.
  const fs::path later = dir_ / "later";
  testsupport::write_file(later, "plimo", "#!/bin/sh\necho later\n");
  fs::permissions(later / "plimo", fs::perms::owner_all);
  testsupport::write_file(later, "share/new.txt", "new");
  serve_folder(later, "9.1.0");
  o = stage();
  ASSERT_TRUE(o.staged) << o.staged.error();
  ASSERT_TRUE(update_apply(*o.staged));
  EXPECT_EQ(tree(bin), (std::map<std::string, std::string>{
                           {".plimo.files.json", shown(manifest_of("9.1.0", later, {"plimo", "share/new.txt"}))},
                           {"lib", "/"},
                           {"lib/libold.so", "old library"},
                           {"mytool", "#!/bin/sh\n"},
                           {"notes.txt", "mine"},
                           {"plimo", "#!/bin/sh\necho later\n"},
                           {"share", "/"},
                           {"share/mine.txt", "mine too"},
                           {"share/new.txt", "new"},
                       }));
}

// The list names what an earlier update put beside the program, but whatever lies at such a name
// now may be a user's or another program's: it goes only while it is the very file that update
// put there (its size, its hash, its owner), and anything kept is said in the log.
TEST_F(UpdateInstallTest, AListedFileGoesOnlyWhileItIsTheFileTheUpdatePutThere) {
  const fs::path bin = program_.parent_path();
  const std::string manifest = "." + program_.filename().string() + ".files.json";
  const fs::path later = dir_ / "later";
  testsupport::write_file(later, "plimo", "#!/bin/sh\necho later\n");
  fs::permissions(later / "plimo", fs::perms::owner_all);
  testsupport::write_file(later, "share/new.txt", "new");
  const std::string kept_line = "warn 이전 업데이트가 설치한 파일이 아닐 수 있어서 지우지 않았어요: ";
  struct Case {
    std::string what;
    std::function<void()> arrange;
    // What lies at each name after the update that no longer holds lib/libnew.so; none: gone.
    std::map<std::string, std::optional<std::string>> after;
    std::vector<std::string> logged;  // the reasons, by name
  };
  const std::string ours(300000, 'n');
  const std::vector<Case> cases = {
      {"untouched", [] {}, {{"lib/libnew.so", std::nullopt}}, {}},
      {"changed, same size",
       [&] { testsupport::write_file(bin, "lib/libnew.so", std::string(300000, 'm')); },
       {{"lib/libnew.so", std::string(300000, 'm')}},
       {"lib/libnew.so (설치한 뒤에 내용이 바뀌었어요)"}},
      {"changed size",
       [&] { testsupport::write_file(bin, "lib/libnew.so", ours + "\n"); },
       {{"lib/libnew.so", ours + "\n"}},
       {"lib/libnew.so (설치한 뒤에 크기가 바뀌었어요)"}},
      {"another user's",
       [&] { ASSERT_EQ(::chown((bin / "lib/libnew.so").c_str(), 65534, 65534), 0) << std::strerror(errno); },
       {{"lib/libnew.so", ours}},
       {"lib/libnew.so (다른 사용자의 파일이에요)"}},
      {"a list of an earlier form naming a user's files",
       [&] {
         testsupport::write_file(bin, "mytool", "#!/bin/sh\n");
         testsupport::write_file(bin, "notes.txt", "mine");
         testsupport::write_file(bin, manifest,
                                 R"({"version": "8", "files": ["lib/libnew.so", "mytool", "notes.txt", "plimo"]})");
       },
       {{"lib/libnew.so", ours}, {"mytool", "#!/bin/sh\n"}, {"notes.txt", "mine"}},
       {"lib/libnew.so (설치 목록에 크기와 해시가 없어요)", "mytool (설치 목록에 크기와 해시가 없어요)",
        "notes.txt (설치 목록에 크기와 해시가 없어요)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.what == "another user's" && ::geteuid() != 0) continue;  // only root can give a file away
    testsupport::remove_temp_dir(bin);
    testsupport::write_file(bin, "plimo", "#!/bin/sh\n");
    fs::permissions(program_, fs::perms::owner_all);
    serve_folder(dir_ / "next");
    Outcome o = stage();
    ASSERT_TRUE(o.staged) << o.staged.error();
    ASSERT_TRUE(update_apply(*o.staged));
    c.arrange();

    apptest::LogCapture log{"plimo::gui::connect"};
    serve_folder(later, "9.1.0");
    o = stage();
    ASSERT_TRUE(o.staged) << o.staged.error();
    ASSERT_TRUE(update_apply(*o.staged));
    for (const auto& [rel, content] : c.after) {
      if (content) {
        EXPECT_EQ(slurp(bin / rel), *content) << rel;
      } else {
        EXPECT_FALSE(fs::exists(fs::symlink_status(bin / rel))) << rel;
      }
    }
    EXPECT_EQ(slurp(bin / "share/new.txt"), "new");
    std::vector<std::string> want;
    for (const std::string& l : c.logged) want.push_back(kept_line + (bin / l).string());
    std::vector<std::string> got;
    testsupport::wait_until([&] {
      got.clear();
      for (const std::string& l : log.lines()) {
        if (l.starts_with(kept_line)) got.push_back(l);
      }
      return got.size() >= want.size();
    });
    EXPECT_EQ(got, want);
    // The new list speaks only for what this update put there.
    EXPECT_EQ(slurp(bin / manifest), manifest_of("9.1.0", later, {"plimo", "share/new.txt"}));
  }
}

// What cannot be done safely is refused when the package is staged and again when it would be
// applied, and the folder stays as it was.
TEST_F(UpdateInstallTest, UnsafeFoldersAreRefusedAndLeftAlone) {
  const fs::path bin = program_.parent_path();
  const fs::path outside = dir_ / "outside";
  testsupport::write_file(outside, "keep.txt", "keep");
  testsupport::write_file(outside, "libnew.so", "someone else's");
  serve_folder(dir_ / "next");
  const std::string manifest = "." + program_.filename().string() + ".files.json";
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a linked folder on the way",
       [&] {
         fs::rename(bin / "lib", dir_ / "lib-away");
         fs::create_directory_symlink(outside, bin / "lib");
       },
       "프로그램 폴더의 lib/libnew.so 자리에 파일이 아닌 것이 있어서 업데이트하지 않았어요"},
      {"a folder where the package has a file", [&] { fs::create_directories(bin / "lib" / "libnew.so"); },
       "프로그램 폴더의 lib/libnew.so 자리에 파일이 아닌 것이 있어서 업데이트하지 않았어요"},
      {"a link where the package has a file",
       [&] { fs::create_symlink(outside / "libnew.so", bin / "lib" / "libnew.so"); },
       "프로그램 폴더의 lib/libnew.so 자리에 파일이 아닌 것이 있어서 업데이트하지 않았어요"},
      {"a list that leaves the folder",
       [&] { testsupport::write_file(bin, manifest, R"({"files": ["../outside/keep.txt"]})"); },
       "설치 목록 " + (bin / manifest).string() + "을(를) 믿을 수 없어서 업데이트하지 않았어요 (형식이 맞지 않아요)"},
      {"a list that is no list", [&] { testsupport::write_file(bin, manifest, "not json"); },
       "설치 목록 " + (bin / manifest).string() + "을(를) 믿을 수 없어서 업데이트하지 않았어요 (형식이 맞지 않아요)"},
      {"a list whose record of a file is no record",
       [&] {
         testsupport::write_file(
             bin, manifest, R"({"files": ["lib/libold.so"], "entries": [{"path": "lib/libold.so", "size": "11"}]})");
       },
       "설치 목록 " + (bin / manifest).string() + "을(를) 믿을 수 없어서 업데이트하지 않았어요 (형식이 맞지 않아요)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    const auto arranged = tree(bin);
    Outcome o = stage();
    ASSERT_FALSE(o.staged);
    EXPECT_EQ(o.staged.error(), c.error);
    EXPECT_EQ(tree(bin), arranged);
    EXPECT_EQ(slurp(outside / "libnew.so"), "someone else's");
    EXPECT_EQ(slurp(outside / "keep.txt"), "keep");
    // Back to the plain folder.
    testsupport::remove_temp_dir(bin);
    fs::create_directories(bin);
    testsupport::write_file(bin, "plimo", "#!/bin/sh\necho old > \"$MARKER\"\n");
    fs::permissions(program_, fs::perms::owner_all);
    testsupport::write_file(bin, "lib/libold.so", "old library");
  }

  // Found only when the program ends: the same refusal, and the staged package is gone.
  Outcome o = stage();
  ASSERT_TRUE(o.staged) << o.staged.error();
  fs::create_directories(bin / "lib" / "libnew.so");
  const auto arranged = tree_but_staging(bin);
  auto applied = update_apply(*o.staged);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "프로그램 폴더의 lib/libnew.so 자리에 파일이 아닌 것이 있어서 업데이트하지 않았어요");
  EXPECT_EQ(tree(bin), arranged);

  // Entries of a list that no longer lead to a file of ours are passed over, never followed.
  fs::remove(bin / "lib" / "libnew.so");
  testsupport::write_file(bin, manifest, R"({"version": "1", "files": ["gone.txt", "lib", "via/keep.txt"]})");
  fs::create_directory_symlink(outside, bin / "via");
  o = stage();
  ASSERT_TRUE(o.staged) << o.staged.error();
  ASSERT_TRUE(update_apply(*o.staged));
  EXPECT_EQ(slurp(outside / "keep.txt"), "keep");
  EXPECT_TRUE(fs::is_directory(bin / "lib"));
  EXPECT_EQ(slurp(bin / manifest), manifest_of("9.0.0", dir_ / "next", {"lib/libnew.so", "plimo"}));
}

}  // namespace
