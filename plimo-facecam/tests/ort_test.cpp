// ONNX Runtime through its C API, loaded from the real library that npm's onnxruntime-node
// ships, running a tiny model that python3-onnx wrote; numpy's outputs are the oracle.
#include "plimo/facecam/ort.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "plimo/base/json_read.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "support/facecam_test_support.hpp"

namespace plimo::facecam {
namespace {

namespace fs = std::filesystem;
using facecamtest::ort_library;

std::vector<float> floats_of(const base::json::Value& v) {
  std::vector<float> out;
  for (const auto& x : *v.if_array()) out.push_back(static_cast<float>(x.as_f64()));
  return out;
}

class OrtTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    lib_ = ort_library();
    if (!lib_) GTEST_SKIP() << "tests/ort has no onnxruntime-node (run scripts/setup)";
    const std::string made = facecamtest::make_models(dir_);
    ASSERT_TRUE(made.empty()) << made;
    auto expected = base::json::parse(slurp(dir_ / "expected.json"));
    ASSERT_TRUE(expected);
    expected_ = std::move(*expected);
  }
  std::optional<fs::path> lib_;
  base::json::Value expected_;
};

TEST_F(OrtTest, RunsTheModelAsNumpyComputesIt) {
  auto ctx = OrtContext::create(*lib_);
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_TRUE(ort_library_loaded());
  auto session = (*ctx)->session_build(dir_ / "dense.onnx");
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ((*ctx)->provider_name(), "CPU");
  EXPECT_EQ(session->input_names(), std::vector<std::string>{"x"});
  EXPECT_EQ(session->output_names(), (std::vector<std::string>{"cls_8", "bbox_8", "idx"}));

  std::vector<float> x = floats_of(*expected_.if_object()->find("x"));
  const std::int64_t shape[] = {2, 4};
  for (int round = 0; round < 3; ++round) {
    auto out = session->run(x, shape);
    ASSERT_TRUE(out) << out.error();
    for (const char* name : {"cls_8", "bbox_8"}) {
      auto got = ort_output_by_name(*out, name);
      ASSERT_TRUE(got) << name << ": " << got.error();
      const std::vector<float> want = floats_of(*expected_.if_object()->find(name));
      ASSERT_EQ(got->size(), want.size()) << name;
      for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR((*got)[i], want[i], 1e-5f) << name << " " << i;
    }
    auto dims = out->shape(0);
    ASSERT_TRUE(dims) << dims.error();
    EXPECT_EQ(*dims, (std::vector<std::int64_t>{2, 3}));
    // An output that is not made of floats is an error, not a misread.
    auto idx = ort_output_by_name(*out, "idx");
    ASSERT_FALSE(idx);
    EXPECT_NE(idx.error().find("not a 32-bit float"), std::string::npos) << idx.error();
    auto missing = ort_output_by_name(*out, "cls_16");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "missing yunet output");
  }
  // A second create gives the same context: one environment per process.
  auto again = OrtContext::create("/nonexistent/libonnxruntime.so.1");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->get(), ctx->get());
}

TEST_F(OrtTest, BadModelsAndInputsGiveErrors) {
  auto ctx = OrtContext::create(*lib_);
  ASSERT_TRUE(ctx) << ctx.error();
  const fs::path missing = dir_ / "nothing.onnx";
  auto none = (*ctx)->session_build(missing);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "model not found: " + missing.string() + " (run scripts/prepare_models.py)");

  for (std::string_view bytes : {std::string_view("this is not an ONNX model"), std::string_view("")}) {
    const fs::path junk = write("junk.onnx", bytes);
    auto bad = (*ctx)->session_build(junk);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("loading " + junk.string() + ": ")) << bad.error();
  }

  auto session = (*ctx)->session_build(dir_ / "dense.onnx");
  ASSERT_TRUE(session) << session.error();
  std::vector<float> x(8, 0.5f);
  const std::int64_t wrong_count[] = {2, 3};
  EXPECT_FALSE(session->run(x, wrong_count));
  std::vector<float> nine(9, 0.5f);
  const std::int64_t wrong_shape[] = {3, 3};
  auto refused = session->run(nine, wrong_shape);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
}

TEST(OrtLoad, BrokenLibrariesGiveClearErrors) {
  struct Case {
    std::string path;
    std::string says;
  };
  const Case cases[] = {
      {"/nonexistent/libonnxruntime.so.1", "No such file"},
      {FACECAM_NO_ENTRY, "OrtGetApiBase"},
      {FACECAM_OLD_ORT, "version 1.2.0 is too old"},
  };
  for (const auto& c : cases) {
    auto r = ort_probe_library(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(r.error().starts_with("failed to load ONNX Runtime from " + c.path + ": ")) << r.error();
    EXPECT_NE(r.error().find(c.says), std::string::npos) << r.error();
  }
  if (auto lib = ort_library()) {
    // The real library cut to half its size: found before the loader maps it (mapped, its
    // missing pages would end the process with SIGBUS).
    testsupport::TempDir tmp;
    const std::string whole = testsupport::slurp(*lib);
    const fs::path half =
        testsupport::write_file(tmp.path, "libonnxruntime.so.1", std::string_view(whole).substr(0, whole.size() / 2));
    auto cut = ort_probe_library(half);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().starts_with("failed to load ONNX Runtime from " + half.string() + ": file is truncated: "))
        << cut.error();
    auto v = ort_probe_library(*lib);
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(*v, "1.30.0");
  }
}

}  // namespace
}  // namespace plimo::facecam
