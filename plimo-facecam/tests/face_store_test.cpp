// The registered-faces store and the refinement model file as their readers and writer see
// them: every reading rule as a table, the private atomic replace, bounded regular-file reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>

#include "plimo/facecam/identity_store.hpp"
#include "plimo/facecam/refine.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::facecam {
namespace {

namespace fs = std::filesystem;

// The 128 values rise in steps of 0.001, from 0.1 to 0.227 for a start of 0.1, so a lost or
// swapped value breaks the equality checks.
std::vector<float> embedding(float start) {
  std::vector<float> e(128);
  for (std::size_t i = 0; i < e.size(); ++i) e[i] = start + 0.001f * static_cast<float>(i);
  return e;
}

// The sample covers what a round trip could damage: a name outside ASCII, ids with gaps and a next
// id above them, galleries of different length, negative values, and thirds that have no exact
// short decimal form.
IdentityStore sample_store() {
  IdentityStore s;
  s.version = 1;
  s.next_id = 7;
  s.people.push_back({3, "민지", 0, {embedding(0.1f), embedding(-0.25f)}});
  s.people.push_back({5, "Joon Ho", 2, {embedding(1.0f / 3.0f)}});
  return s;
}

// The error text of a reader, or "ok".
template <class R>
std::string outcome(const R& r) {
  // The text carries the line and column as well as the message, so the two tables below pin down
  // where a reader stops, not just that it fails.
  return r ? std::string("ok") : r.error().text();
}

class StoreTest : public testsupport::TempDirTest {};

TEST_F(StoreTest, WrittenStoreReadsBackEqualAndStaysPrivate) {
  const fs::path path = dir_ / "data" / "facecam_people.json";  // the folder is made
  const IdentityStore store = sample_store();
  auto st = identity_store_write(path, store);
  ASSERT_TRUE(st) << st.error();
  const std::string text = slurp(path);
  // The start of the file fixes the field order, the lack of spaces, the name as plain UTF-8
  // without escapes, and 0.1 in its short form instead of 0.100000001.
  EXPECT_TRUE(text.starts_with(R"({"version":1,"next_id":7,"people":[{"id":3,"name":"민지","slot":0,"gallery":[[0.1,)"))
      << text.substr(0, 120);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  auto back = identity_store_read_file(path);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, store);
  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  // The file holds face embeddings, so its permission bits must allow reading and writing by the
  // owner and nothing to anyone else.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  // Nothing is left beside it; a second write replaces the first whole.
  IdentityStore smaller = store;
  // Writing a shorter store over a longer one would leave a tail of old text if the file were
  // overwritten in place.
  smaller.people.pop_back();
  ASSERT_TRUE(identity_store_write(path, smaller));
  EXPECT_EQ(*identity_store_read_file(path), smaller);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(path.parent_path())) names.push_back(e.path().filename().string());
  // One name in the listing means that the temporary file is gone after a successful write.
  EXPECT_EQ(names, std::vector<std::string>{"facecam_people.json"});
}

TEST_F(StoreTest, AnOldWiderTemporaryFileIsNarrowedBeforeTheEmbeddingsGoIn) {
  const fs::path path = dir_ / "facecam_people.json";
  // The writer's temporary name contains the process id, so the test can put a file in its way. If
  // that naming changes, this test no longer meets the case it is for.
  const fs::path tmp = dir_ / ("facecam_people." + std::to_string(::getpid()) + ".tmp");
  write(tmp.filename().string(), "left over");
  // The mode is set explicitly because the process's umask may have taken bits away when the file
  // was created. A rename keeps the mode of the file being renamed, so a temporary file left at
  // 0666 would make the finished store readable by others.
  ASSERT_EQ(::chmod(tmp.c_str(), 0666), 0);
  ASSERT_TRUE(identity_store_write(path, sample_store()));
  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

TEST_F(StoreTest, AFailedReplaceKeepsTheOldStoreAndTheTemporaryFile) {
  // A folder at the store's name cannot be replaced by a file.
  const fs::path path = dir_ / "facecam_people.json";
  fs::create_directories(path);
  write("facecam_people.json/keep", "old");
  auto st = identity_store_write(path, sample_store());
  ASSERT_FALSE(st);
  // The prefix tells which step failed: the data was already written when the replace was refused.
  EXPECT_TRUE(st.error().starts_with("Replace state file: ")) << st.error();
  EXPECT_EQ(slurp(path / "keep"), "old");
  const fs::path tmp = dir_ / ("facecam_people." + std::to_string(::getpid()) + ".tmp");
  // The temporary file holds the complete new store after the failure, so neither the old nor the
  // new data is lost.
  EXPECT_EQ(*identity_store_from_json(slurp(tmp)), sample_store());
}

// JSON has no notation for NaN. The writer still succeeds, but a single such value makes the whole
// file unreadable, so embeddings must be checked for finite values before they are stored.
TEST_F(StoreTest, NonFiniteValuesAreWrittenAsNullWhichTheReaderRefuses) {
  IdentityStore s = sample_store();
  s.people[0].gallery[0][5] = std::numeric_limits<float>::quiet_NaN();
  const std::string text = identity_store_to_json(s);
  EXPECT_NE(text.find(",null,"), std::string::npos);
  auto back = identity_store_from_json(text);
  ASSERT_FALSE(back);
  EXPECT_TRUE(back.error().message.starts_with("invalid type: null, expected f32")) << back.error().text();
}

TEST_F(StoreTest, ReadsOnlyBoundedRegularFiles) {
  auto missing = identity_store_read_file(dir_ / "none.json");
  ASSERT_TRUE(missing) << missing.error();
  // A missing file is the normal first start: version 1, next id 1 and no people. This differs
  // from a file that lacks the `next_id` field, which reads as 0.
  EXPECT_EQ(*missing, (IdentityStore{1, 1, {}}));

  const fs::path fifo = dir_ / "fifo.json";
  // A plain open of a FIFO for reading blocks until some process opens it for writing, so a reader
  // without protection against that would hang here and not fail.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto from_fifo = identity_store_read_file(fifo);  // must not wait for a writer
  ASSERT_FALSE(from_fifo);
  EXPECT_TRUE(from_fifo.error().starts_with("Read registered faces: ")) << from_fifo.error();

  // The file is one byte above the limit, the smallest size that has to be refused.
  const fs::path big = dir_ / "big.json";
  { std::ofstream(big) << std::string(kIdentityStoreMaxBytes + 1, ' '); }
  auto too_big = identity_store_read_file(big);
  ASSERT_FALSE(too_big);
  EXPECT_TRUE(too_big.error().starts_with("Read registered faces: ")) << too_big.error();

  auto bad = identity_store_read_file(write("bad.json", R"({"version": 1})"));
  ASSERT_FALSE(bad);
  // Column 14 is the closing brace of the 14-character text, the point where the reader knows that
  // the field is not coming.
  EXPECT_EQ(bad.error(), "Read registered faces: missing field `people` at line 1 column 14");

  const fs::path huge_model = dir_ / "face_refine.json";
  { std::ofstream(huge_model) << ' '; }
  // Growing the file by a resize gives it the size without writing the content.
  fs::resize_file(huge_model, kRefineModelMaxBytes + 1);
  auto model = refine_model_read(huge_model);
  ASSERT_FALSE(model);
  EXPECT_TRUE(model.error().starts_with(huge_model.string() + ": ")) << model.error();
  auto folder = refine_model_read(dir_);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().starts_with(dir_.string() + ": ")) << folder.error();
  // Failures to open or accept the file begin with its full path, as above. Syntax errors begin
  // with the fixed name face_refine.json, even though the file read here is called broken.json.
  auto syntax = refine_model_read(write("broken.json", "{\"feature_version\": 1,"));
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(syntax.error().starts_with("face_refine.json: EOF while parsing a value at line 1")) << syntax.error();
}

TEST(StoreReader, RulesAsATable) {
  // One embedding of 128 ones as JSON text, spliced into the rows that need a full gallery.
  const std::string g = "[" + [] {
    std::string s;
    for (int i = 0; i < 128; ++i) s += (i ? ",1" : "1");
    return s;
  }() + "]";
  struct Case {
    std::string text;
    std::string want;  // "ok" or the error text
  };
  // Objects may have their keys in any order, and unknown keys are skipped. The store and a person
  // may also be written as arrays in field order. Columns count from 1: in the -1 row the value's
  // last digit is column 13, and a wrong `{}` is reported at column 22, just before it opens.
  // 4294967296 is the first integer too large for a u32.
  const Case cases[] = {
      {R"({"version":1,"people":[]})", "ok"},
      {R"(  {"people":[],"version":1}  )", "ok"},
      {R"({"version":1,"next_id":4,"people":[],"extra":{"a":[1,2]}})", "ok"},
      {R"([1,4,[]])", "ok"},
      {R"({"version":1,"people":[[9,"a",1,[)" + g + "]]]}", "ok"},
      {R"({"version":1,"people":[{"id":9,"name":"a","slot":1,"gallery":[)" + g + R"(],"more":true}]})", "ok"},
      {R"({"people":[]})", "missing field `version` at line 1 column 13"},
      {R"({"version":1})", "missing field `people` at line 1 column 13"},
      {R"({"version":1,"version":1,"people":[]})", "duplicate field `version` at line 1 column 22"},
      {R"({"version":-1,"people":[]})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"version":1.0,"people":[]})", "invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
      {R"({"version":4294967296,"people":[]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"version":"1","people":[]})", "invalid type: string \"1\", expected u32 at line 1 column 14"},
      {R"({"version":1,"people":{}})", "invalid type: map, expected a sequence at line 1 column 22"},
      {R"([1])", "invalid length 2, expected struct IdentityStore with 3 elements at line 1 column 3"},
      {R"("store")", "invalid type: string \"store\", expected struct IdentityStore at line 1 column 7"},
      {R"({"version":1,"people":[{"id":1,"name":"a","slot":0}]})", "missing field `gallery` at line 1 column 51"},
      {R"({"version":1,"people":[{"id":1,"name":"a","slot":-2,"gallery":[]}]})",
       "invalid value: integer `-2`, expected u64 at line 1 column 51"},
      {R"({"version":1,"people":[{"id":1,"name":"a","slot":0,"gallery":[[1,"x"]]}]})",
       "invalid type: string \"x\", expected f32 at line 1 column 68"},
      {R"({"version":1,"people":[]} x)", "trailing characters at line 1 column 27"},
      {R"({"version":1,"people":[],})", "trailing comma at line 1 column 26"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(identity_store_from_json(c.text)), c.want) << c.text;
  }
  // An integer embedding value reads as that float; a missing next id as 0.
  auto s = identity_store_from_json(R"({"version":1,"people":[[9,"a",1,[)" + g + "]]]}");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->next_id, 0u);
  EXPECT_EQ(s->people.at(0).gallery.at(0).at(127), 1.0f);
}

// Gives `depth` opening brackets followed by as many closing ones, which is valid JSON nested
// exactly that deep.
std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

TEST(RefineReader, RulesAsATable) {
  struct Case {
    std::string text;
    std::string want;
  };
  // "ok" means that the JSON has the right structure, not that the network is usable: the first
  // row has no layers at all. In the last two rows the outer object is a level itself, so 126
  // brackets make 127 levels and pass, while 127 make 128 and fail. The failing bracket is the
  // last opening one, at column 65 + 127 = 192. The unknown or unused parts of a file therefore
  // count towards the limit too.
  const Case cases[] = {
      {R"({"feature_version":1,"in_mean":[1],"in_std":[2],"layers":[]})", "ok"},
      {R"({"layers":[],"in_std":[],"in_mean":[],"feature_version":1,"info":{"by":"x"},"check":null,"zzz":0})", "ok"},
      {R"({"feature_version":1,"in_mean":[],"in_std":[],"layers":[{"w":[[1]],"b":[0],"act":"relu","k":1}],"check":{"x":[],"y":[]}})",
       "ok"},
      {R"([1,[],[],[[[[1,2]],[0],"relu"]]])", "ok"},
      {R"([1,[],[],[],null,[[],[]]])", "ok"},
      {R"([1,[],[]])", "invalid length 3, expected struct ModelFile with 6 elements at line 1 column 9"},
      {R"([1,[],[],[],null,null,7])", "trailing characters at line 1 column 23"},
      {R"({"feature_version":1,"in_mean":[],"in_std":[]})", "missing field `layers` at line 1 column 46"},
      {R"({"feature_version":1,"in_mean":[],"in_mean":[],"in_std":[],"layers":[]})",
       "duplicate field `in_mean` at line 1 column 43"},
      {R"({"feature_version":1,"in_mean":[null],"in_std":[],"layers":[]})",
       "invalid type: null, expected f32 at line 1 column 36"},
      {R"({"feature_version":1,"in_mean":{},"in_std":[],"layers":[]})",
       "invalid type: map, expected a sequence at line 1 column 31"},
      {R"({"feature_version":1,"in_mean":[],"in_std":[],"layers":[{"w":[],"b":[]}]})",
       "missing field `act` at line 1 column 71"},
      {R"({"feature_version":1,"in_mean":[],"in_std":[],"layers":[5]})",
       "invalid type: integer `5`, expected struct Layer at line 1 column 57"},
      {R"({"feature_version":1,"in_mean":[],"in_std":[],"layers":[],"check":{"x":[]}})",
       "missing field `y` at line 1 column 74"},
      {R"({"feature_version":1,"in_mean":[],"in_std":[],"layers":[],"check":7})",
       "invalid type: integer `7`, expected struct Check at line 1 column 67"},
      {R"({"feature_version":1,"in_mean":[],"in_std":[],"layers":[{"w":[],"b":[],"act":3}]})",
       "invalid type: integer `3`, expected a string at line 1 column 78"},
      {R"({"feature_version":-1,"in_mean":[],"in_std":[],"layers":[]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 21"},
      {R"({"feature_version":1,"in_mean":[],"in_std":[],"layers":[],"info":)" + nested(126) + "}", "ok"},
      {R"({"feature_version":1,"in_mean":[],"in_std":[],"layers":[],"info":)" + nested(127) + "}",
       "recursion limit exceeded at line 1 column 192"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(refine_model_from_json(c.text)), c.want) << c.text.substr(0, 100);
  }
  // The two lists differ in length and are still read as they stand. An integer becomes a float,
  // an absent `check` stays empty, and `info` is kept as JSON.
  auto m =
      refine_model_from_json(R"({"feature_version":1,"in_mean":[1, 2.5],"in_std":[3],"layers":[],"info":{"a":[1]}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->in_mean, (std::vector<float>{1.0f, 2.5f}));
  EXPECT_FALSE(m->check.has_value());
  EXPECT_TRUE(m->info.is_object());
}

// A valid model file: 490 -> 52, all zeros (it gives the unrefined values back).
std::string zero_model_json() {
  std::string row490 = "[";
  for (int i = 0; i < 490; ++i) row490 += i ? ",0" : "0";
  row490 += "]";
  // The deviations are ones, the exception among the zeros, so that scaling by them changes
  // nothing.
  std::string ones490 = "[";
  for (int i = 0; i < 490; ++i) ones490 += i ? ",1" : "1";
  ones490 += "]";
  std::string s = R"({"feature_version":1,"in_mean":)" + row490 + R"(,"in_std":)" + ones490 + R"(,"layers":[{"w":[)";
  for (int r = 0; r < 52; ++r) s += (r ? "," : "") + row490;
  s += R"(],"b":[)";
  for (int r = 0; r < 52; ++r) s += r ? ",0" : "0";
  return s + R"(],"act":"linear"}]})";
}

// The path is shared by the whole process and has a generation number that goes up when the path
// changes. The reloader takes no path of its own: its polls follow the shared one and return a
// value just when there is a new state to take over.
TEST_F(StoreTest, RefinePathGenerationsAndReloads) {
  const fs::path model = dir_ / "facemodel" / "face_refine.json";
  auto gen = [] { return facecam_refine_path().generation; };
  facecam_refine_set_path(model);
  const std::uint64_t g0 = gen();
  EXPECT_GT(g0, 0u);
  EXPECT_EQ(facecam_refine_path().path, std::optional<fs::path>(model));
  facecam_refine_set_path(dir_ / "facemodel" / "." / ".." / "facemodel" / "face_refine.json");
  EXPECT_EQ(gen(), g0 + 1) << "another spelling is another path";
  facecam_refine_set_path(model);
  // Paths are compared by components, without resolving dots or links. The doubled slash gives the
  // same components, so this call adds nothing, and the total is g0 + 2: one for the dotted
  // spelling and one for the way back.
  facecam_refine_set_path(dir_.string() + "/facemodel//face_refine.json");  // the same components
  EXPECT_EQ(gen(), g0 + 2);

  // The loop loads on its first poll: no file, no model and no error.
  RefineReloader loop;
  // The time is passed in as seconds, so the test moves through the intervals without sleeping.
  auto first = loop.poll(100.0);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->model.has_value());
  EXPECT_TRUE(first->error.empty());
  // An empty result means "keep what you have", which differs from a result without a model,
  // meaning "drop it".
  EXPECT_FALSE(loop.poll(100.5).has_value());
  // The file appears: seen at the next re-check, 2 s after the last one.
  write("facemodel/face_refine.json", zero_model_json());
  // The file times are set by hand, two hours back here and one hour back for the broken file, so
  // the change is visible however coarse the file system's clock is.
  fs::last_write_time(model, fs::file_time_type::clock::now() - std::chrono::hours(2));
  EXPECT_FALSE(loop.poll(101.9).has_value());
  // Exactly 2 s after the poll at 100.0 is enough. The polls at 100.5 and 101.9 came too early and
  // did not push the next check back.
  auto loaded = loop.poll(102.0);
  ASSERT_TRUE(loaded.has_value());
  ASSERT_TRUE(loaded->model.has_value()) << loaded->error;
  EXPECT_FALSE(loop.poll(104.5).has_value()) << "an unchanged file is not read again";
  // Replaced by a broken file: its error, and no model.
  write("facemodel/face_refine.json", "{\"feature_version\": 1,");
  fs::last_write_time(model, fs::file_time_type::clock::now() - std::chrono::hours(1));
  // The last check was at 104.5, so 106.6 is past the interval again. A broken file drops the
  // model that was loaded before, so an old network does not go on running unnoticed.
  auto broken = loop.poll(106.6);
  ASSERT_TRUE(broken.has_value());
  EXPECT_FALSE(broken->model.has_value());
  EXPECT_TRUE(broken->error.starts_with("face_refine.json: ")) << broken->error;
  // Refinement turned off: the next poll drops the model at once.
  facecam_refine_set_path(std::nullopt);
  const std::uint64_t off = gen();
  facecam_refine_set_path(std::nullopt);
  // Setting the same state twice, here no path at all, keeps the generation and so causes no
  // needless reload.
  EXPECT_EQ(gen(), off);
  // Just 0.1 s have passed since the last check: a new generation is acted on at once, and the 2 s
  // interval applies to changes of the file alone.
  auto none = loop.poll(106.7);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->model.has_value());
  EXPECT_TRUE(none->error.empty());
  // A folder at the path is no model file: no model, no error.
  fs::remove(model);
  fs::create_directories(model);
  facecam_refine_set_path(model);
  // Setting the path again gave a new generation, so this poll does not wait for the interval
  // either.
  auto folder = loop.poll(106.8);
  ASSERT_TRUE(folder.has_value());
  EXPECT_FALSE(folder->model.has_value());
  EXPECT_TRUE(folder->error.empty());
}

}  // namespace
}  // namespace plimo::facecam
