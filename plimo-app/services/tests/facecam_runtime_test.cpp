// The face-tracking runtime download end to end: our HTTPS client against a loopback TLS peer
// that serves the manifest, its minisign signature and the archive (ranges, redirects, cut-off
// answers); archives written by Python, bsdtar as the reference unpacker, and a model of the
// installed runtime run by the installed ONNX Runtime on a real ffmpeg frame, checked by numpy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "plimo/app/services/facecam/runtime_transport.hpp"
#include "plimo/app/services/net/http.hpp"
#include "plimo/base/clock.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/log.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/facecam/capture.hpp"
#include "plimo/facecam/manifest.hpp"
#include "plimo/facecam/ort.hpp"
#include "plimo/facecam/runtime_dir.hpp"
#include "plimo/facecam/runtime_install.hpp"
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

// Builds runtime packages with command line tools, serves them from a local HTTPS peer and checks
// what the downloader leaves on disk, in its status and in the log. For each test the fixture
// makes a key pair; a test then builds an archive, describes it in a manifest, signs that text,
// sets the peer's rules and starts a download. Results are read from a status shared by the whole
// process, which is why the fixture resets it first. Most tests download in the calling thread;
// the last download tests start the background worker and have to see it finish.
constexpr const char* kPython = "/usr/bin/python3";

fs::path facecam_tools() { return fs::path(PLIMO_SOURCE_DIR) / "plimo-facecam" / "tests" / "tools"; }

// Gives nothing when the library is not installed; archives then carry a short text in its place,
// and the test that loads the library skips that part.
std::optional<fs::path> ort_library() {
  const fs::path p = fs::path(PLIMO_SOURCE_DIR) / "tests/ort/node_modules/onnxruntime-node/bin/napi-v6/linux/x64" /
                     "libonnxruntime.so.1";
  // With an error code a missing or unreadable path counts as not there instead of throwing.
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  return p;
}

// Escapes quotes, backslashes and newlines, which is what paths, manifests and signature files
// need; Korean text passes through as UTF-8. Other control characters such as tabs are copied as
// they are and would make the JSON invalid.
std::string json_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Gives each test its own folder, peer and signing key. The helpers build on one another:
// archive() makes the zip, manifest_for() describes it, sign() signs that exact text and serve()
// publishes all three.
class FacecamRuntimeTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    PLIMO_REQUIRE_PEER(peer_);
    // The status belongs to the process, so the outcome of an earlier test would otherwise still
    // be on display.
    facecam::runtime_status_reset();
    data_ = dir_ / "data";
    fs::create_directories(data_);
    // The W option makes a secret key without a password, so neither this call nor a later signing
    // waits for input.
    auto gen = testsupport::run_program(
        {"minisign", "-G", "-W", "-f", "-p", (dir_ / "k.pub").string(), "-s", (dir_ / "k.sec").string()}, dir_);
    ASSERT_EQ(gen.status, 0) << gen.err;
    std::string pub = slurp(dir_ / "k.pub");
    // The first line of the key file is a comment and the settings want the bare key, so the text
    // after the first newline is kept and the trailing newlines are cut off below.
    key_ = pub.substr(pub.find('\n') + 1);
    while (!key_.empty() && key_.back() == '\n') key_.pop_back();
    // An error is kept as text instead of failing here; tests that need the models check that it
    // is empty and print it.
    made_models_ = run({kPython, (facecam_tools() / "make_models.py").string(), dir_.string()});
  }

  // Returns an empty string on success and otherwise the exit status with the error output, so
  // callers compare with an empty string and get the reason in the failure message.
  std::string run(std::vector<std::string> argv) {
    auto r = testsupport::run_program(std::move(argv), dir_);
    return r.status == 0 ? std::string() : "failed (" + std::to_string(r.status) + "): " + r.err;
  }

  // Returns the signature as text because every call reuses the same two file names. The signature
  // covers the exact bytes of the message, so the same string has to be served afterwards.
  std::string sign(std::string_view message, const fs::path& secret) {
    const fs::path m = write("msg.bin", message);
    const fs::path sig = dir_ / "msg.bin.minisig";
    std::error_code ec;
    // Removes the signature of an earlier call, so that a failed run cannot hand back the old one.
    fs::remove(sig, ec);
    auto r = testsupport::run_program(
        {"minisign", "-S", "-s", secret.string(), "-m", m.string(), "-x", sig.string(), "-t", "plimo facecam runtime"},
        dir_);
    EXPECT_EQ(r.status, 0) << r.err;
    return slurp(sig);
  }

  // An archive holding a complete runtime (the real library and the test model as all four
  // models when available), with `extra` entries after it and `skip` left out.
  fs::path archive(std::string_view name, std::string_view extra = "", std::string_view skip = "",
                   bool real_library = false) {
    const auto lib = real_library ? ort_library() : std::nullopt;
    const fs::path model = dir_ / "dense.onnx";
    // The entries are put together as JSON text for the Python script that writes the zip, in the
    // order given here.
    std::string entries = R"({"name": "ort/", "type": "dir"},)";
    entries += lib ? R"({"name": "ort/libonnxruntime.so.1", "source": )" + json_text(lib->string()) + "},"
                   : std::string(R"({"name": "ort/libonnxruntime.so.1", "data": "library"},)");
    entries += R"({"name": "models/", "type": "dir"})";
    // Each model name gets a copy of the same small test model, so any of them can be loaded and
    // compared with that one source file.
    for (std::string_view m : facecam::kModelFiles) {
      if (m == skip) continue;
      entries += R"(, {"name": "models/)" + std::string(m) + R"(", "source": )" + json_text(model.string()) + "}";
    }
    // The extra text is one or more JSON entries without a leading comma; the comma is added here.
    if (!extra.empty()) entries += ", " + std::string(extra);
    const fs::path out = dir_ / name;
    const fs::path spec = write(std::string(name) + ".json", R"({"format": "zip", "entries": [)" + entries + "]}");
    const std::string made =
        run({kPython, (facecam_tools() / "make_archive.py").string(), spec.string(), out.string()});
    // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns a path.
    EXPECT_TRUE(made.empty()) << made;
    return out;
  }

  static std::string sha256_of(const fs::path& p) {
    // The tool prints the digest first, as 64 hex digits, followed by the file name.
    auto r = testsupport::run_program({"sha256sum", p.string()}, p.parent_path());
    return r.out.substr(0, 64);
  }

  std::string manifest_for(const fs::path& archive_file, std::uint32_t version, const std::string& url) {
    // Two cases below edit this text by searching for the version and sha256 fields, so its
    // spacing must stay as it is.
    return "{\"version\": " + std::to_string(version) + ", \"url\": " + json_text(url) +
           ", \"sha256\": " + json_text(sha256_of(archive_file)) +
           ", \"size\": " + std::to_string(fs::file_size(archive_file)) + "}";
  }

  // Rules serving a signed manifest and the archive under /rt/archive.zip.
  void serve(const std::string& manifest, const std::string& signature, const std::string& archive_rule) {
    // The archive rule is a JSON object without a leading comma. Each path without a rule answers
    // 404, which some cases use on purpose.
    peer_.set_rules("[{\"path\": \"/plimo/facecam/runtime.json\", \"body\": " + json_text(manifest) +
                    "}, {\"path\": \"/plimo/facecam/runtime.json.minisig\", \"body\": " + json_text(signature) + "}" +
                    (archive_rule.empty() ? "" : ", " + archive_rule) + "]");
  }

  facecam::DownloadOptions options() {
    facecam::DownloadOptions o;
    o.source = {peer_.url("/plimo/facecam/runtime.json"), key_};
    // Says that the installed runtime may be replaced at once; the busy test answers no instead.
    o.may_swap = [] { return true; };
    o.retry_first = std::chrono::seconds(0);  // one attempt; the retry test asks for its pauses
    return o;
  }

  // Runs the whole download in the calling thread. The outcome is read from the shared status,
  // since the call itself hands nothing back here.
  facecam::RuntimeStatus download(const facecam::DownloadOptions& o) {
    auto transport = https_runtime_transport();
    facecam::runtime_download(data_ / "facecam", *transport, o);
    return facecam::runtime_status();
  }

  void install_old_runtime() {
    // A complete runtime of version 2 with contents that are easy to recognise, so a test can tell
    // whether an update replaced it or left it alone.
    testsupport::write_file(data_ / "facecam", "ort/libonnxruntime.so.1", "old lib");
    for (std::string_view m : facecam::kModelFiles) testsupport::write_file(data_ / "facecam/models", m, "old");
    testsupport::write_file(data_ / "facecam", "version.txt", "2");
  }

  // Collects the Range headers in the order of the requests. A request for a whole file has none
  // and is left out.
  std::vector<std::string> ranges_asked() {
    std::vector<std::string> out;
    for (const auto& r : peer_.requests()) {
      if (auto v = r.header("range")) out.push_back(*v);
    }
    return out;
  }

  // Makes the HTTPS client accept the certificate of the local peer by pointing it to the test CA.
  // As a member it is in place before SetUp and before the first request.
  testsupport::ScopedEnv ca_{kHttpCaFileEnv, apptest::test_ca().ca.c_str()};
  HttpsPeer peer_;
  fs::path data_;
  std::string key_;
  // Empty when the test models were made, otherwise the reason why not.
  std::string made_models_;
};

TEST_F(FacecamRuntimeTest, InstallsAVerifiedRuntimeWhoseModelRunsOnAnFfmpegFrame) {
  ASSERT_TRUE(made_models_.empty()) << made_models_;
  // The only archive here with the real library, as this is the one test that loads what it
  // installed.
  const fs::path a = archive("rt.zip", "", "", true);
  // The manifest's address redirects within the same server first.
  const std::string manifest = manifest_for(a, 3, peer_.url("/rt/latest.zip"));
  // The signature is made over the same manifest string that is served. The first archive address
  // answers with a redirect, and the file itself lies under the second.
  serve(manifest, sign(manifest, dir_ / "k.sec"),
        R"({"path": "/rt/latest.zip", "status": 302, "headers": [["Location", "/rt/3.zip"]]},
           {"path": "/rt/3.zip", "file": )" +
            json_text(a.string()) + "}");
  apptest::LogCapture log{facecam::kRuntimeLogTarget};
  const auto status = download(options());
  // After a success the progress counters are back at 0 and neither an error nor a retry is left.
  EXPECT_EQ(status, (facecam::RuntimeStatus{"ready", 0, 0, std::nullopt, std::nullopt})) << status.error.value_or("");
  EXPECT_EQ(slurp(data_ / "facecam/version.txt"), "3");
  // What bsdtar makes of the same archive, plus the version file.
  const fs::path ref = dir_ / "ref";
  fs::create_directories(ref);
  ASSERT_EQ(run({"bsdtar", "-xf", a.string(), "-C", ref.string()}), "");
  // The archive has no version file; the installer writes it, so the reference needs one for a
  // fair comparison.
  testsupport::write_file(ref, "version.txt", "3");
  for (const auto& entry : fs::recursive_directory_iterator(ref)) {
    const fs::path rel = fs::relative(entry.path(), ref);
    ASSERT_TRUE(fs::exists(data_ / "facecam" / rel)) << rel;
    // Folders need only exist, while files must match byte for byte.
    if (entry.is_regular_file()) {
      EXPECT_EQ(slurp(data_ / "facecam" / rel), slurp(entry.path())) << rel;
    }
  }
  // The work folders and the partial file lie beside the runtime folder, and a finished install
  // has to clear them all.
  for (const char* left : {"facecam.next", "facecam.staging", "facecam.old", "facecam-runtime-3.zip.part"}) {
    EXPECT_FALSE(fs::exists(data_ / left)) << left;
  }
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "info 얼굴 추적 파일을 받았어요: " + (data_ / "facecam").string());

  // The installed runtime runs its model on a frame that real ffmpeg delivered.
  const auto lib = ort_library();
  // Placed after the install checks, so those have already run on a machine without the library or
  // ffmpeg.
  if (!lib || !testsupport::find_program("ffmpeg")) GTEST_SKIP() << "no ONNX Runtime in tests/ort or no ffmpeg";
  facecam::CaptureRequest req;
  // A picture generated by ffmpeg itself, so no camera is needed. Its small size keeps a frame at
  // 64 * 48 * 3 = 9216 bytes.
  req.input = "testsrc2=size=64x48:rate=30";
  req.format = "lavfi";
  auto cap = facecam::capture_start(req);
  ASSERT_TRUE(cap) << cap.error();
  std::string frame(64 * 48 * 3, '\0');
  // A pipe may deliver a frame in pieces, so reading goes on until all bytes are there. A result
  // of 0 or below means that ffmpeg ended or the read failed, and the test stops instead of
  // looping.
  for (std::size_t got = 0; got < frame.size();) {
    const ssize_t n = ::read(cap->output().get(), frame.data() + got, frame.size() - got);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  std::vector<float> input(8);
  for (std::size_t i = 0; i < input.size(); ++i) {
    // Takes eight bytes spread over the frame, at 1000, 1037 and so on up to 1259, and scales them
    // to 0 to 1. Without the unsigned cast, bytes above 127 would turn negative where char is
    // signed.
    input[i] = static_cast<float>(static_cast<unsigned char>(frame[1000 + i * 37])) / 255.0f;
  }
  // Eight floats of four bytes make the 32 bytes. Writing them raw gives the Python side exactly
  // the same input, with no rounding through text.
  const fs::path input_file = write("input.f32", std::string(reinterpret_cast<const char*>(input.data()), 32));
  auto ctx = facecam::OrtContext::create(data_ / "facecam" / facecam::kOrtLibrary);
  ASSERT_TRUE(ctx) << ctx.error();
  // One thread: the library's own pool synchronises in ways ThreadSanitizer cannot follow.
  (*ctx)->set_intra_op_threads(1);
  auto session = (*ctx)->session_build(data_ / "facecam/models/face_blendshapes.onnx");
  ASSERT_TRUE(session) << session.error();
  // Two rows of four values; the product must equal the eight inputs.
  const std::int64_t shape[] = {2, 4};
  auto out = session->run(input, shape);
  ASSERT_TRUE(out) << out.error();
  // The installed model is a copy of dense.onnx, so evaluating that file in Python gives the
  // values to expect.
  auto numpy = testsupport::run_program(
      {kPython, (facecam_tools() / "dense_eval.py").string(), (dir_ / "dense.onnx").string(), input_file.string()},
      dir_);
  ASSERT_EQ(numpy.status, 0) << numpy.err;
  auto want = base::json::parse(numpy.out);
  ASSERT_TRUE(want);
  for (const char* name : {"cls_8", "bbox_8"}) {
    auto got = facecam::ort_output_by_name(*out, name);
    ASSERT_TRUE(got) << got.error();
    const auto& w = *want->if_object()->find(name)->if_array();
    ASSERT_EQ(got->size(), w.size());
    // A small tolerance, because the two sides may add up in a different order and round
    // differently in the last digits.
    for (std::size_t i = 0; i < w.size(); ++i) EXPECT_NEAR((*got)[i], w[i].as_f64(), 1e-5) << name << i;
  }
  // A loaded library keeps the runtime busy: a newer one would wait in facecam.next.
  EXPECT_TRUE(facecam::runtime_busy());
}

TEST_F(FacecamRuntimeTest, RefusesWhatIsNotTheMakersRuntime) {
  ASSERT_TRUE(made_models_.empty()) << made_models_;
  // Three archives: a sound one, one with a symbolic link pointing out of the folder, and one that
  // lacks a single required model.
  const fs::path good = archive("good.zip");
  const fs::path linked = archive("linked.zip", R"({"name": "ort/evil", "type": "symlink", "target": "/etc"})");
  const fs::path incomplete = archive("incomplete.zip", "", "sface.onnx");
  // A second valid key pair. Its signatures are well formed, so the key is the one thing wrong
  // with them.
  auto other = testsupport::run_program(
      {"minisign", "-G", "-W", "-f", "-p", (dir_ / "o.pub").string(), "-s", (dir_ / "o.sec").string()}, dir_);
  ASSERT_EQ(other.status, 0);
  const std::string file_rule = R"({"path": "/rt/a.zip", "file": )" + json_text(good.string()) + "}";
  const std::string url = peer_.url("/rt/a.zip");
  struct Case {
    std::string what;
    std::function<void()> serve;
    // Only the beginning is compared, since some messages go on with details from a parser or from
    // the connection.
    std::string error;  // the start of the error text
    // The usual limit of 1 GiB; one case lowers it to 1000 bytes so that a normal archive is
    // already too large.
    std::uint64_t max_archive = 1ull << 30;
  };
  // Gives back a function that signs and serves when its case runs, not while the table is built.
  // It copies the manifest and the rule, because the arguments are often temporaries that are gone
  // by then.
  auto signed_by_us = [&](const std::string& m, const std::string& archive_rule) {
    return [=, this] { serve(m, sign(m, dir_ / "k.sec"), archive_rule); };
  };
  const std::string good_manifest = manifest_for(good, 3, url);
  // The rows follow the path of a download: manifest, signature, contents of the manifest,
  // transfer, digest, unpacking. In the rows that sign a faulty manifest the signature is valid,
  // so the refusal must come from the check the row is named after. The name localhost leads to
  // the same peer, which shows that the host name is compared, not the machine it reaches.
  const std::vector<Case> cases = {
      {"manifest missing", [&] { peer_.set_rules("[]"); }, "목록을 받지 못했어요 (HTTP 404)"},
      {"signature missing",
       [&] {
         peer_.set_rules("[{\"path\": \"/plimo/facecam/runtime.json\", \"body\": " + json_text(good_manifest) + "}]");
       },
       "목록의 서명을 받지 못했어요 (HTTP 404)"},
      {"signed by another key", [&] { serve(good_manifest, sign(good_manifest, dir_ / "o.sec"), file_rule); },
       "목록의 서명이 맞지 않아요: 다른 키로 만든 서명이에요"},
      {"changed after signing",
       [&] {
         std::string changed = good_manifest;
         // Swaps the version in place; the searched text is 12 characters long. The signature
         // served next still belongs to the unchanged manifest.
         changed.replace(changed.find("\"version\": 3"), 12, "\"version\": 4");
         serve(changed, sign(good_manifest, dir_ / "k.sec"), file_rule);
       },
       "목록의 서명이 맞지 않아요: 서명이 내용과 맞지 않아요"},
      {"version 1", signed_by_us(manifest_for(good, 1, url), file_rule), "목록의 버전이 올바르지 않아요: 1"},
      {"version 0", signed_by_us(manifest_for(good, 0, url), file_rule), "목록의 버전이 올바르지 않아요: 0"},
      {"another server", signed_by_us(manifest_for(good, 3, peer_.url_on("localhost", "/rt/a.zip")), file_rule),
       "목록의 주소가 올바르지 않아요"},
      {"plain http",
       signed_by_us(manifest_for(good, 3, "http://127.0.0.1:" + std::to_string(peer_.port()) + "/rt/a.zip"), file_rule),
       "목록의 주소가 올바르지 않아요"},
      {"not json", signed_by_us("{\"version\": 3,", file_rule), "목록을 읽지 못했어요: "},
      {"too large for the program", signed_by_us(good_manifest, file_rule), "받을 파일이 너무 커요", 1000},
      {"redirect to another server",
       signed_by_us(good_manifest, R"({"path": "/rt/a.zip", "status": 302, "headers": [["Location", ")" +
                                       peer_.url_on("localhost", "/rt/a.zip") + "\"]]}"),
       "받는 중에 연결이 끊겼어요. 다시 켜면 이어서 받아요 (다른 서버로 넘기는 응답은 따르지 않아요"},
      {"more bytes than promised",
       signed_by_us("{\"version\": 3, \"url\": " + json_text(url) + ", \"sha256\": " + json_text(sha256_of(good)) +
                        ", \"size\": 1000}",
                    file_rule),
       "받은 파일이 목록의 크기보다 커요"},
      {"digest mismatch",
       [&] {
         std::string m = good_manifest;
         // The searched text is 11 characters long, so this is the position of the first hex
         // digit.
         const auto at = m.find("\"sha256\": \"") + 11;
         // Changes one digit to another valid one. The digest keeps its form and the manifest is
         // signed anew, so the mismatch can only show once the file has arrived.
         m[at] = m[at] == '0' ? '1' : '0';
         serve(m, sign(m, dir_ / "k.sec"), file_rule);
       },
       "받은 파일이 손상됐어요. 다시 받아요"},
      {"link in the archive",
       signed_by_us(manifest_for(linked, 3, url),
                    R"({"path": "/rt/a.zip", "file": )" + json_text(linked.string()) + "}"),
       "압축을 풀지 못했어요: 링크는 받지 않아요"},
      {"a model missing",
       signed_by_us(manifest_for(incomplete, 3, url),
                    R"({"path": "/rt/a.zip", "file": )" + json_text(incomplete.string()) + "}"),
       "받은 파일에 얼굴 추적에 필요한 파일이 없어요"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a clean folder with version 2 installed, so nothing left by the case
    // before can decide the result.
    fs::remove_all(data_);
    install_old_runtime();
    c.serve();
    auto o = options();
    o.max_archive_bytes = c.max_archive;
    apptest::LogCapture log{facecam::kRuntimeLogTarget};
    const auto status = download(o);
    EXPECT_EQ(status.phase, "error");
    ASSERT_TRUE(status.error);
    EXPECT_TRUE(status.error->starts_with(c.error)) << *status.error;
    EXPECT_EQ(status.done, 0u);
    EXPECT_EQ(status.total, 0u);
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    // The log repeats the text of the status after a fixed beginning, so the two must not drift
    // apart.
    EXPECT_EQ(lines.back(), "warn 얼굴 추적 파일을 받지 못했어요: " + *status.error);
    // The installed runtime is untouched and nothing is left half done.
    EXPECT_EQ(slurp(data_ / "facecam/version.txt"), "2");
    EXPECT_EQ(slurp(data_ / "facecam/models/yunet.onnx"), "old");
    EXPECT_FALSE(fs::exists(data_ / "facecam.staging"));
    EXPECT_FALSE(fs::exists(data_ / "facecam.next"));
    EXPECT_FALSE(fs::exists(data_ / "facecam/ort/evil"));
    // A refused redirect is reported like a lost connection, whose message promises to resume
    // later, so this case makes no claim about the partial file.
    if (c.what != "redirect to another server") {
      EXPECT_FALSE(fs::exists(data_ / "facecam-runtime-3.zip.part"));
    }
  }
}

TEST_F(FacecamRuntimeTest, ACutTransferResumesWhereItStopped) {
  ASSERT_TRUE(made_models_.empty()) << made_models_;
  const fs::path a = archive("rt.zip");
  const std::uint64_t size = fs::file_size(a);
  const std::string manifest = manifest_for(a, 4, peer_.url("/rt/4.zip"));
  const std::string sig = sign(manifest, dir_ / "k.sec");
  // Half of the file arrives before the peer closes the connection.
  const std::uint64_t cut = size / 2;
  serve(manifest, sig,
        R"({"path": "/rt/4.zip", "file": )" + json_text(a.string()) + ", \"cut_at\": " + std::to_string(cut) + "}");
  auto status = download(options());
  // Must stop here on any other phase, as the next line reads the error without checking that
  // there is one.
  ASSERT_EQ(status.phase, "error");
  EXPECT_TRUE(status.error->starts_with("받는 중에 연결이 끊겼어요. 다시 켜면 이어서 받아요")) << *status.error;
  const fs::path part = data_ / "facecam-runtime-4.zip.part";
  ASSERT_TRUE(fs::exists(part));
  // What arrived is kept to the last byte; the next request takes its start from this size.
  EXPECT_EQ(fs::file_size(part), cut);
  EXPECT_EQ(slurp(part), slurp(a).substr(0, cut));

  // A part of an older version is never resumed again: it goes. Names that only look like ours
  // are a user's and stay.
  testsupport::write_file(data_, "facecam-runtime-3.zip.part", "old");
  // Each name breaks the pattern in one way: no number, nothing at all, a leading zero, text after
  // the ending, two numbers, a number beyond 32 bits, text in front, a space. Deleting any of them
  // would destroy a user's file.
  const std::vector<std::string> look_alikes = {
      "facecam-runtime-backup.zip.part", "facecam-runtime-.zip.part",    "facecam-runtime-03.zip.part",
      "facecam-runtime-3.zip.part.keep", "facecam-runtime-3-2.zip.part", "facecam-runtime-99999999999.zip.part",
      "xfacecam-runtime-3.zip.part",     "facecam-runtime- 3.zip.part",
  };
  for (const std::string& name : look_alikes) testsupport::write_file(data_, name, "mine");
  serve(manifest, sig, R"({"path": "/rt/4.zip", "file": )" + json_text(a.string()) + "}");
  status = download(options());
  EXPECT_EQ(status.phase, "ready") << status.error.value_or("");
  EXPECT_EQ(slurp(data_ / "facecam/version.txt"), "4");
  // The first download asked for the whole file, so there is a single range. It starts at the
  // first missing byte, which is the number of bytes already held, and is open at the end.
  EXPECT_EQ(ranges_asked(), std::vector<std::string>{"bytes=" + std::to_string(cut) + "-"});
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(data_ / "facecam-runtime-3.zip.part"));
  for (const std::string& name : look_alikes) EXPECT_EQ(slurp(data_ / name), "mine") << name;

  // A server that ignores the range sends the whole file again: the download starts over.
  fs::remove_all(data_);
  fs::create_directories(data_);
  // The first 100 bytes are genuine. If the full answer were appended to them, the file would be
  // 100 bytes too long and fail the size or digest check, so ready proves that it started over.
  testsupport::write_file(data_, "facecam-runtime-4.zip.part", slurp(a).substr(0, 100));
  serve(manifest, sig, R"({"path": "/rt/4.zip", "no_range": true, "file": )" + json_text(a.string()) + "}");
  status = download(options());
  EXPECT_EQ(status.phase, "ready") << status.error.value_or("");
  EXPECT_EQ(slurp(data_ / "facecam/version.txt"), "4");
}

TEST_F(FacecamRuntimeTest, ABusyRuntimeIsStagedAndSwappedLater) {
  ASSERT_TRUE(made_models_.empty()) << made_models_;
  install_old_runtime();
  const fs::path a = archive("rt.zip");
  const std::string manifest = manifest_for(a, 5, peer_.url("/rt/5.zip"));
  serve(manifest, sign(manifest, dir_ / "k.sec"), R"({"path": "/rt/5.zip", "file": )" + json_text(a.string()) + "}");
  auto o = options();
  // Stands for a runtime in use: the new version must not replace the files now.
  o.may_swap = [] { return false; };
  apptest::LogCapture log{facecam::kRuntimeLogTarget};
  const auto status = download(o);
  EXPECT_EQ(status.phase, "ready") << status.error.value_or("");
  // The old version keeps running while the new one waits, complete, in the folder beside it.
  EXPECT_EQ(slurp(data_ / "facecam/version.txt"), "2");
  EXPECT_EQ(slurp(data_ / "facecam.next/version.txt"), "5");
  const auto lines = log.lines();
  // Searched in all lines, because the notice need not be the last one.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "info 얼굴 추적 파일 새 버전은 앱을 다시 켜면 적용돼요 (지금 버전이 사용 중)"),
            lines.end());
  // Does what a later start of the app would do. It takes the data folder, the parent of both the
  // installed and the waiting runtime.
  facecam::runtime_install(data_, true);
  EXPECT_EQ(slurp(data_ / "facecam/version.txt"), "5");
  EXPECT_FALSE(fs::exists(data_ / "facecam.next"));
}

TEST_F(FacecamRuntimeTest, OneWorkerAtATimeAndAFailedStartIsAnError) {
  // The delay holds the first request open, so the second start below meets a worker that is still
  // running.
  peer_.set_rules(R"([{"path": "/plimo/facecam/runtime.json", "delay": 1, "status": 404}])");
  auto o = options();
  ASSERT_TRUE(facecam::runtime_start_download(data_ / "facecam", https_runtime_transport(), o));
  EXPECT_EQ(facecam::runtime_status().phase, "downloading");
  // A refused start returns false and leaves the running download alone; the request count below
  // confirms that no second one began.
  EXPECT_FALSE(facecam::runtime_start_download(data_ / "facecam", https_runtime_transport(), o));
  ASSERT_TRUE(testsupport::wait_until([] { return facecam::runtime_status().phase != "downloading"; }));
  EXPECT_EQ(facecam::runtime_status().error, "목록을 받지 못했어요 (HTTP 404)");
  std::size_t manifest_requests = 0;
  // The comparison counts as 0 or 1, so the sum is the number of requests for the manifest.
  for (const auto& r : peer_.requests()) manifest_requests += r.path == "/plimo/facecam/runtime.json";
  EXPECT_EQ(manifest_requests, 1u);

  // Replaces the creation of the thread with one that fails. The status must then show an error
  // instead of staying at downloading with no worker to finish it.
  o.spawn = [](std::string, std::function<void()>) -> base::Result<base::NamedThread, std::string> {
    return base::unexpected(std::string("Resource temporarily unavailable"));
  };
  EXPECT_FALSE(facecam::runtime_start_download(data_ / "facecam", https_runtime_transport(), o));
  const auto status = facecam::runtime_status();
  EXPECT_EQ(status.phase, "error");
  EXPECT_EQ(status.error, "얼굴 추적 파일 받기를 시작하지 못했어요: Resource temporarily unavailable");
}

// A download that fails is tried again after 1 minute, then 2, 4, ... up to 30 minutes, paced by
// the worker's clock; the status says why and when. A new source is tried at once, an attempt
// that succeeds installs the runtime and ends the worker, and one told to stop retrying ends.
TEST_F(FacecamRuntimeTest, AFailedDownloadIsTriedAgainAfterGrowingPauses) {
  ASSERT_TRUE(made_models_.empty()) << made_models_;
  using std::chrono::seconds;
  peer_.set_rules("[]");  // every request answers 404
  // Time moves only when the test advances it, so pauses of up to 30 minutes pass without real
  // waiting.
  base::ManualClock clock;
  auto o = options();
  // The worker keeps a pointer to this local clock, so the clock has to outlive the worker.
  o.clock = &clock;
  o.retry_first = seconds(60);
  o.retry_max = seconds(30 * 60);
  // Runs on every way out of the test, including a failed ASSERT. It is declared after the clock
  // and is therefore destroyed before it, which gives the worker time to end while the clock still
  // exists.
  struct StopRetrying {
    base::ManualClock& clock;
    ~StopRetrying() {
      // The worker waits on this test's clock: it must end before the clock goes.
      facecam::runtime_download_stop_retrying();
      EXPECT_TRUE(testsupport::wait_until([&] { return clock.waiting() == 0; }, std::chrono::seconds(60)));
      EXPECT_TRUE(
          testsupport::wait_until([] { return !facecam::runtime_status().retry_in; }, std::chrono::seconds(60)));
    }
  } stop_retrying{clock};
  // Counts the requests for one path; the number of manifest requests serves as the number of
  // attempts.
  auto asked = [&](std::string_view path) {
    std::size_t n = 0;
    for (const auto& r : peer_.requests()) n += r.path == path;
    return n;
  };
  const std::string manifest_path = "/plimo/facecam/runtime.json";
  // Waits until the worker waits out a pause of `pause` seconds after `attempts` attempts.
  auto pausing = [&](std::size_t attempts, std::uint64_t pause) {
    return testsupport::wait_until(
        [&] {
          const auto st = facecam::runtime_status();
          // All of these are needed together: the worker must be asleep, have made exactly this
          // many attempts and show the new pause. Checking the sleep alone could catch it still in
          // the pause before.
          return clock.waiting() == 1 && asked(manifest_path) == attempts && st.phase == "error" &&
                 st.retry_in == pause;
        },
        std::chrono::seconds(60));
  };
  ASSERT_TRUE(facecam::runtime_start_download(data_ / "facecam", https_runtime_transport(), o));
  // Each pause doubles the last. After 960 the next would be 1920, which the limit cuts to 1800;
  // the second 1800 shows that it stays there.
  const std::uint64_t pauses[] = {60, 120, 240, 480, 960, 1800, 1800};
  for (std::size_t i = 0; i < std::size(pauses); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(pausing(i + 1, pauses[i])) << facecam::runtime_status().error.value_or("");
    const auto st = facecam::runtime_status();
    EXPECT_EQ(st.error, "목록을 받지 못했어요 (HTTP 404)");
    // A pause of 60 seconds reads as "within 1 minute"; longer ones are given in minutes, so 120
    // becomes "after 2 minutes".
    const std::string when = pauses[i] == 60 ? "1분 안에" : std::to_string(pauses[i] / 60) + "분 뒤에";
    EXPECT_EQ(facecam::runtime_status_text(st),
              "얼굴 추적 파일을 받지 못했어요: 목록을 받지 못했어요 (HTTP 404). " + when + " 다시 받아요");
    // A second short of the pause the worker wakes, finds it early and waits on.
    const unsigned long waits = clock.waits();
    clock.advance(seconds(pauses[i] - 1));
    ASSERT_TRUE(testsupport::wait_until([&] { return clock.waits() > waits && clock.waiting() == 1; }));
    // No new request yet: waking up early must not count as the end of the pause.
    EXPECT_EQ(asked(manifest_path), i + 1);
    EXPECT_EQ(facecam::runtime_status().retry_in, std::optional<std::uint64_t>(1));
    EXPECT_EQ(facecam::runtime_status_text(facecam::runtime_status()),
              "얼굴 추적 파일을 받지 못했어요: 목록을 받지 못했어요 (HTTP 404). 1분 안에 다시 받아요");
    // The missing second ends the pause and starts the next attempt. After the last pause it is
    // held back, so the worker is still asleep when the source changes below.
    if (i + 1 < std::size(pauses)) clock.advance(seconds(1));
  }

  // Another source while it waits: tried at once, and the pauses start over.
  auto elsewhere = o;
  elsewhere.source.manifest_url = peer_.url("/other/runtime.json");
  // False, because a worker already exists; it takes over the new source instead of a second one
  // being started.
  EXPECT_FALSE(facecam::runtime_start_download(data_ / "facecam", https_runtime_transport(), elsewhere));
  ASSERT_TRUE(testsupport::wait_until([&] {
    const auto st = facecam::runtime_status();
    // One request to the new address without any move of the clock, and a pause of 60 instead of
    // 1800, show that the worker was woken and its pauses reset.
    return asked("/other/runtime.json") == 1 && clock.waiting() == 1 && st.retry_in == 60u;
  }));
  // The same source again changes nothing.
  EXPECT_FALSE(facecam::runtime_start_download(data_ / "facecam", https_runtime_transport(), elsewhere));
  // Still the full 60 seconds, since the clock has not moved and the repeated call started no
  // attempt.
  EXPECT_EQ(facecam::runtime_status().retry_in, std::optional<std::uint64_t>(60));

  // The server has the runtime now: the next attempt installs it and the worker ends.
  const fs::path a = archive("rt.zip");
  const std::string manifest = manifest_for(a, 3, peer_.url("/rt/3.zip"));
  const std::string signature = sign(manifest, dir_ / "k.sec");
  // Written out here because serve() publishes under the first address, while the worker now asks
  // the other one.
  peer_.set_rules("[{\"path\": \"/other/runtime.json\", \"body\": " + json_text(manifest) +
                  "}, {\"path\": \"/other/runtime.json.minisig\", \"body\": " + json_text(signature) +
                  "}, {\"path\": \"/rt/3.zip\", \"file\": " + json_text(a.string()) + "}]");
  // Ends the pause exactly, which lets the waiting worker make its next attempt.
  clock.advance(seconds(60));
  ASSERT_TRUE(
      testsupport::wait_until([] { return facecam::runtime_status().phase == "ready"; }, std::chrono::seconds(60)))
      << facecam::runtime_status().error.value_or("");
  EXPECT_EQ(facecam::runtime_status(), (facecam::RuntimeStatus{"ready", 0, 0, std::nullopt, std::nullopt}));
  EXPECT_EQ(slurp(data_ / "facecam/version.txt"), "3");
  // Nobody waits on the clock any more, so the worker did not plan another attempt after its
  // success.
  ASSERT_TRUE(testsupport::wait_until([&] { return clock.waiting() == 0; }));

  // Failing again, then told to stop retrying: the worker ends and the failure stays on display.
  peer_.set_rules("[]");
  fs::remove_all(data_ / "facecam");
  // The peer still remembers the earlier requests, so attempts are counted from here.
  const std::size_t before = asked(manifest_path);
  // True this time: the earlier worker has ended, and a new one begins with the first pause again.
  ASSERT_TRUE(facecam::runtime_start_download(data_ / "facecam", https_runtime_transport(), o));
  ASSERT_TRUE(pausing(before + 1, 60));
  facecam::runtime_download_stop_retrying();
  // Stopping wakes the worker out of its pause without any move of the clock and clears the
  // announced retry.
  ASSERT_TRUE(testsupport::wait_until([&] { return clock.waiting() == 0 && !facecam::runtime_status().retry_in; }));
  EXPECT_EQ(facecam::runtime_status().phase, "error");
  EXPECT_EQ(facecam::runtime_status().error, "목록을 받지 못했어요 (HTTP 404)");
  // The same error as before, now without the sentence that promises another attempt.
  EXPECT_EQ(facecam::runtime_status_text(facecam::runtime_status()),
            "얼굴 추적 파일을 받지 못했어요: 목록을 받지 못했어요 (HTTP 404)");
  // The worker told to stop has ended: it can be joined.
  EXPECT_TRUE(testsupport::wait_until([] { return facecam::runtime_download_reap() == 0; }));
}

TEST(FacecamRuntimeSource, TheSettingsDefaultIsTheBuiltInSource) {
  const core::Settings s = core::settings_default();
  // The defaults are held in two places, the settings and the downloader. This fails when one is
  // changed without the other.
  EXPECT_EQ(s.face.camera.runtime_manifest, facecam::kDefaultManifestUrl);
  EXPECT_EQ(s.face.camera.runtime_key, facecam::kDefaultPublicKey);
  // The end of the address matches the path under which the peer serves the manifest in the tests
  // above.
  EXPECT_TRUE(s.face.camera.runtime_manifest.ends_with("/plimo/facecam/runtime.json"));
  EXPECT_EQ(facecam::minisign_verify("x", "", s.face.camera.runtime_key), "minisign 서명이 아니에요");
}

}  // namespace

// ONNX Runtime keeps a few allocations of its own until the process ends (the environment is
// never released by design); the sanitizer runs must not count them against our code.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
